// SPDX-License-Identifier: Apache-2.0
// The live variable table of the watch command.
#ifndef TARVIK_HOST_DISPLAY_H
#define TARVIK_HOST_DISPLAY_H

#include "runtime.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tarvik::host {

class WatchView {
public:
    // `ansi`: redraw in place; else print a block of plain lines per
    // refresh. `controllerValue`, when set, gives a second value column read
    // from the controller's side (the simulator), to show writes arriving.
    WatchView(Runtime &runtime, bool ansi, FILE *out,
              std::function<QString(const VariableConfig &)> controllerValue = {});

    void render(double elapsedSec, const std::vector<std::string> &notes);

private:
    std::vector<std::string> header(double elapsedSec);

    Runtime &runtime_;
    bool ansi_;
    FILE *out_;
    std::function<QString(const VariableConfig &)> controllerValue_;
    uint64_t lastSent_ = 0;
    double lastElapsed_ = 0;
    bool first_ = true;
};

std::string statusCountsLine(const LoopCounters &c);

}  // namespace tarvik::host

#endif
