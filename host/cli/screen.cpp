// SPDX-License-Identifier: Apache-2.0
#include "screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace tarvik::host {

// Lays out the watch screen as plain lines of text and leaves printing to the caller. The window
// size asked of the terminal bounds fitScreen, which shares the rows among header, table and notes
// and cuts the lines it emits to the width. The heading and the table rows are formatted apart but
// with the same column widths, so the two must change together.
ScreenSize terminalSize(int fd) {
    winsize ws{};
    if (!isatty(fd) || ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
    return {ws.ws_row, ws.ws_col};
}

namespace {

std::string cut(const std::string &line, int cols) {
    return cols > 0 && int(line.size()) > cols ? line.substr(0, size_t(cols)) : line;
}

}  // namespace

std::vector<std::string> fitScreen(const std::vector<std::string> &header, const std::vector<std::string> &table,
                                   const std::vector<std::string> &notes, ScreenSize size) {
    return fitScreen(header, table, table.size(), notes, size);
}

std::vector<std::string> fitScreen(const std::vector<std::string> &header, const std::vector<std::string> &table,
                                   size_t tableRows, const std::vector<std::string> &notes, ScreenSize size) {
    // With no row limit SIZE_MAX lets everything fit. A window of one row gives 0 here, and then
    // not even a header line comes out.
    size_t rows = size.rows > 0 ? size_t(size.rows) - 1 : SIZE_MAX;  // the cursor rests on the last row
    size_t room = rows > header.size() ? rows - header.size() : 0;
    size_t noteCount = std::min(notes.size(), room > tableRows ? room - tableRows : 0);
    // A table that takes all the room still gives up one row to the latest note, unless 2 rows or
    // fewer are left below the header.
    if (noteCount == 0 && !notes.empty() && room > 2) noteCount = 1;
    size_t tableRoom = room - std::min(room, noteCount);
    std::vector<std::string> out;
    for (const auto &h : header)
        if (out.size() < rows) out.push_back(cut(h, size.cols));
    if (tableRows <= tableRoom) {
        for (size_t i = 0; i < tableRows && i < table.size(); ++i) out.push_back(cut(table[i], size.cols));
    } else if (tableRoom > 0) {
        // The last row of the table's room is kept for the count. A window of 10 rows with 2
        // header lines has room 7; with 20 variables and a note tableRoom is 6, so 5 rows show and
        // 20 - 6 + 1 = 15 are counted.
        for (size_t i = 0; i + 1 < tableRoom && i < table.size(); ++i) out.push_back(cut(table[i], size.cols));
        out.push_back(cut("... " + std::to_string(tableRows - tableRoom + 1) + " more variables", size.cols));
    }
    for (size_t i = notes.size() - noteCount; i < notes.size(); ++i) out.push_back(cut(notes[i], size.cols));
    return out;
}

std::string namedStatusCounts(const std::map<int, uint64_t> &counts) {
    std::string s;
    for (const auto &[code, n] : counts)
        s += (s.empty() ? "" : "; ") + std::to_string(code) + " " + tarvik::runtime::statusName(code) + ": " + std::to_string(n);
    return s.empty() ? "-" : s;
}

std::string tableHeading(bool controller) {
    QString s = QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                    .arg("name", -14).arg("type", -4).arg("address", -8).arg("st", -3)
                    .arg("value", -24).arg("unit", -12).arg("quality", -21);
    // The last column's padding is kept only when the controller column follows and has to line
    // up.
    return (controller ? s + " controller" : s.trimmed()).toStdString();
}

std::string tableRow(const tarvik::runtime::Config &cfg, const tarvik::runtime::Variable &v,
                     const tarvik::runtime::Value &value, const QString *controller) {
    auto q = [](const std::string &s) { return QString::fromStdString(s); };
    QString s = QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                    .arg(q(v.name), -14).arg(v.regType, -4).arg(q(v.address), -8).arg(cfg.stationOf(v), -3)
                    .arg(q(value.text), -24).arg(q(value.unit), -12).arg(q(tarvik::runtime::qualityText(value)), -21);
    return (controller ? s + ' ' + *controller : s.trimmed()).toStdString();
}

}  // namespace tarvik::host
