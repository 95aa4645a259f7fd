// SPDX-License-Identifier: Apache-2.0
// What the bridge learns from the loop's result records about each
// station's link. Fed on the communication thread, read on the bridge's;
// the caller holds a lock around both.
#ifndef TARVIK_HOST_BRIDGE_LINK_TRACKER_H
#define TARVIK_HOST_BRIDGE_LINK_TRACKER_H

#include "payloads.h"

#include <tarvik/runtime/runtime.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::host::bridge {

class LinkTracker {
public:
    explicit LinkTracker(std::vector<int> stations, int64_t nowMs);
    // `connectError`: the loop's last connect failure, for the cause.
    void onExchange(const tarvik::runtime::Exchange &x, int64_t nowMs, const std::string &connectError);
    struct State {
        int station = 0;
        Link link = Link::reconnecting;
        int64_t sinceMs = 0;
        QString cause = QStringLiteral("starting");
    };
    const std::vector<State> &states() const { return states_; }

private:
    void set(State &s, Link l, int64_t nowMs, const QString &cause);
    std::vector<State> states_;
};

}  // namespace tarvik::host::bridge

#endif
