// SPDX-License-Identifier: Apache-2.0
// The watch screen as lines, fitted to the terminal: no line wider than the
// window (a wrapped line would push the table down), and a table taller
// than the window cut with a count of what is not shown.
#ifndef TARVIK_HOST_SCREEN_H
#define TARVIK_HOST_SCREEN_H

#include <tarvik/runtime/runtime.h>

#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvik::host {

struct ScreenSize {
    int rows = 0, cols = 0;  // 0: no limit (not a terminal)
};

// The terminal's size, or {0, 0} when `fd` is no terminal.
ScreenSize terminalSize(int fd);

// header, then the table, then the notes. When everything does not fit,
// the notes shrink to their latest lines first (at least one, when there
// are any), then the table is cut with a line "... N more variables".
std::vector<std::string> fitScreen(const std::vector<std::string> &header, const std::vector<std::string> &table,
                                   const std::vector<std::string> &notes, ScreenSize size);
// The same for a table of `tableRows` rows of which only the first ones are
// given: as many as can be shown (the screen's rows), so a screen over many
// variables formats only what it shows.
std::vector<std::string> fitScreen(const std::vector<std::string> &header, const std::vector<std::string> &table,
                                   size_t tableRows, const std::vector<std::string> &notes, ScreenSize size);

// Status codes with their names and how often each came:
// "1 good: 120; 41 no reply, kind 0: 3", or "-".
std::string namedStatusCounts(const std::map<int, uint64_t> &counts);

// The table's heading and one row per variable: name, type, address,
// station, value, unit or bit order, quality with age (and the simulator's
// value when `controller` is given).
std::string tableHeading(bool controller);
std::string tableRow(const tarvik::runtime::Config &cfg, const tarvik::runtime::Variable &v,
                     const tarvik::runtime::Value &value, const QString *controller);

}  // namespace tarvik::host

#endif
