// SPDX-License-Identifier: Apache-2.0
// The live variable table of the watch command.
#ifndef TARVIK_HOST_DISPLAY_H
#define TARVIK_HOST_DISPLAY_H

#include <tarvik/runtime/runtime.h>

#include <QtCore/QString>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tarvik::host {

class WatchView {
public:
    // `ansi`: redraw in place; else print a block of plain lines per
    // refresh. `controllerValue`, when set, gives a second value column read
    // from the controller's side (the simulator), to show writes arriving;
    // it is given the variable's index.
    WatchView(const tarvik::runtime::Controller &controller, bool ansi, FILE *out,
              std::function<QString(size_t)> controllerValue = {});

    void render(double elapsedSec, const std::vector<std::string> &notes);

private:
    std::vector<std::string> header(double elapsedSec);

    const tarvik::runtime::Controller &controller_;
    bool ansi_;
    FILE *out_;
    std::function<QString(size_t)> controllerValue_;
    uint64_t lastSent_ = 0;
    double lastElapsed_ = 0;
    bool first_ = true;
};

std::string statusCountsLine(const tarvik::runtime::Counters &c);

}  // namespace tarvik::host

#endif
