// SPDX-License-Identifier: Apache-2.0
// The seam between the web server and whoever owns the controllers (the
// gateway, or `tarvik-host serve` with one): a list of named controllers of
// the runtime's public API, each with its link state as its owner judges it.
// The owner keeps each Controller alive while the server holds the list.
#ifndef TARVIK_WEB_CONTROLLERS_H
#define TARVIK_WEB_CONTROLLERS_H

#include <tarvik/runtime/runtime.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tarvik::web {

struct LinkState {
    bool up = false;
    std::string text;   // "online", "offline", "reconnecting", ...
    std::string cause;  // why it is not up; "" when up
    int64_t sinceMs = -1;  // ms since the epoch (UTC); -1: not known
};

struct ControllerEntry {
    std::string name;  // unique; used in URLs and metric labels
    tarvik::runtime::Controller *controller = nullptr;
    // May be empty: the link is then read off the controller's counters.
    std::function<LinkState()> link;
};

// The link from the counters alone: up while the last exchange brought a
// reply, with the last cause otherwise.
LinkState linkFromCounters(const tarvik::runtime::Counters &c);
LinkState linkOf(const ControllerEntry &e);

}  // namespace tarvik::web

#endif
