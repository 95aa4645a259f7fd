// SPDX-License-Identifier: Apache-2.0
#include "display.h"

#include "values.h"

namespace tarvik::host {

std::string statusCountsLine(const LoopCounters &c) {
    std::string s;
    for (const auto &[code, n] : c.statusCounts)
        s += (s.empty() ? "" : "  ") + std::to_string(code) + ":" + std::to_string(n);
    return s.empty() ? "-" : s;
}

WatchView::WatchView(Runtime &runtime, bool ansi, FILE *out,
                     std::function<QString(const VariableConfig &)> controllerValue)
    : runtime_(runtime), ansi_(ansi), out_(out), controllerValue_(std::move(controllerValue)) {}

void WatchView::render(double elapsed, const std::vector<std::string> &notes) {
    const HostConfig &cfg = runtime_.config();
    LoopCounters c = runtime_.loop().counters();
    double dt = elapsed - lastElapsed_;
    double rate = dt > 0 ? double(c.exchanges - lastExchanges_) / dt : 0;
    lastExchanges_ = c.exchanges;
    lastElapsed_ = elapsed;

    // In place: home the cursor and clear each line as it is rewritten, so
    // the table does not flicker.
    const char *eol = ansi_ ? "\x1b[K\n" : "\n";
    if (ansi_) fputs(first_ ? "\x1b[2J\x1b[H" : "\x1b[H", out_);
    first_ = false;
    fprintf(out_, "%s:%d %s format %s  t=%.1fs  %.0f req/s  %s  reconnects %llu%s", qPrintable(cfg.host), cfg.port,
            cfg.transport == TransportKind::udp ? "udp" : "tcp", cfg.frameFormat ? "B" : "A", elapsed, rate,
            c.cycleDone ? "cycle done" : "cycling", (unsigned long long)(c.connects ? c.connects - 1 : 0), eol);
    fprintf(out_, "status counts: %s%s", statusCountsLine(c).c_str(), eol);
    if (c.failuresInARow > 0 && !c.lastCause.empty()) fprintf(out_, "last error: %s%s", c.lastCause.c_str(), eol);
    fprintf(out_, "%-14s %-4s %-8s %-3s %-24s%s%s", "name", "type", "address", "st", "value",
            controllerValue_ ? " controller" : "", eol);
    for (const auto &v : cfg.variables) {
        QString value = runtime_.formatted(v);
        fprintf(out_, "%-14s %-4d %-8s %-3d %-24s", qPrintable(v.name), v.regType, qPrintable(v.address),
                cfg.stationOf(v), qPrintable(value));
        if (controllerValue_) fprintf(out_, " %s", qPrintable(controllerValue_(v)));
        fputs(eol, out_);
    }
    for (const auto &n : notes) fprintf(out_, "%s%s", n.c_str(), eol);
    if (ansi_) fputs("\x1b[J", out_);
    else fputs("\n", out_);
    fflush(out_);
}

}  // namespace tarvik::host
