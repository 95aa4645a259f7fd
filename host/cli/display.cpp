// SPDX-License-Identifier: Apache-2.0
#include "display.h"

#include "screen.h"

#include <algorithm>

namespace tarvik::host {

// With names, so no one needs a legend for "41".
std::string statusCountsLine(const tarvik::runtime::Counters &c) { return namedStatusCounts(c.statusCounts); }

WatchView::WatchView(const tarvik::runtime::Controller &controller, bool ansi, FILE *out,
                     std::function<QString(size_t)> controllerValue)
    : controller_(controller), ansi_(ansi), out_(out), controllerValue_(std::move(controllerValue)) {}

std::vector<std::string> WatchView::header(double elapsed) {
    const tarvik::runtime::Settings cfg = controller_.config().settings();
    const tarvik::runtime::Counters c = controller_.counters();
    // Frames sent, not exchanges: while nothing can be sent the rate is 0.
    double dt = elapsed - lastElapsed_;
    double rate = dt > 0 ? double(c.sent - lastSent_) / dt : 0;
    lastSent_ = c.sent;
    lastElapsed_ = elapsed;
    char line[300];
    snprintf(line, sizeof line,
             "%s:%d %s format %s  t=%.1fs  %.0f req/s  %s  connections %llu of %llu attempts  duplicates %llu",
             cfg.host.c_str(), cfg.port, cfg.transport == tarvik::runtime::Transport::udp ? "udp" : "tcp",
             cfg.frameFormat ? "B" : "A", elapsed, rate, c.cycleDone ? "cycle done" : "cycling",
             (unsigned long long)c.connects, (unsigned long long)(c.connects + c.connectFailures),
             (unsigned long long)c.duplicates);
    std::vector<std::string> lines{line, "status counts: " + statusCountsLine(c)};
    if (c.failuresInARow > 0 && !c.lastCause.empty()) lines.push_back("last error: " + c.lastCause);
    // Passes longer than half of maxAgeMs widen the stale bound: say so, and how to shorten them.
    const int64_t staleAfterMs = controller_.staleAfterMs();
    if (staleAfterMs > cfg.maxAgeMs) {
        snprintf(line, sizeof line,
                 "a pass takes %.1fs: values turn stale after %.1fs (twice the pass, above maxAgeMs %.1fs); "
                 "a higher maxRate or maxBlockWords shortens it",
                 double(controller_.lastPassMs()) / 1000, double(staleAfterMs) / 1000,
                 double(cfg.maxAgeMs) / 1000);
        lines.push_back(line);
    }
    lines.push_back(tableHeading(bool(controllerValue_)));
    return lines;
}

void WatchView::render(double elapsed, const std::vector<std::string> &notes) {
    std::vector<std::string> head = header(elapsed), table;
    ScreenSize size = ansi_ ? terminalSize(fileno(out_)) : ScreenSize{};
    const size_t count = controller_.variableCount();
    // A terminal shows its rows at most: only those are formatted.
    const size_t shown = size.rows > 0 ? std::min(count, size_t(size.rows)) : count;
    for (size_t i = 0; i < shown; ++i) {
        QString controller = controllerValue_ ? controllerValue_(i) : QString();
        table.push_back(tableRow(controller_.config(), controller_.variable(i), controller_.value(i),
                                 controllerValue_ ? &controller : nullptr));
    }
    // In place: home the cursor and clear each line as it is rewritten, so
    // the table does not flicker.
    const char *eol = ansi_ ? "\x1b[K\n" : "\n";
    if (ansi_) fputs(first_ ? "\x1b[2J\x1b[H" : "\x1b[H", out_);
    first_ = false;
    for (const auto &line : fitScreen(head, table, count, notes, size)) fprintf(out_, "%s%s", line.c_str(), eol);
    if (ansi_) fputs("\x1b[J", out_);
    else fputs("\n", out_);
    fflush(out_);
}

}  // namespace tarvik::host
