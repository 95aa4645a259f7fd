// SPDX-License-Identifier: Apache-2.0
#include "link_tracker.h"

#include <algorithm>

namespace tarvik::host::bridge {

namespace rt = tarvik::runtime;

namespace {
QString statusText(int s) { return QStringLiteral("status %1 (%2)").arg(s).arg(QString::fromStdString(rt::statusName(s))); }
}  // namespace

LinkTracker::LinkTracker(std::vector<int> stations, int64_t nowMs) {
    std::sort(stations.begin(), stations.end());
    stations.erase(std::unique(stations.begin(), stations.end()), stations.end());
    for (int s : stations) states_.push_back({s, Link::reconnecting, nowMs, QStringLiteral("starting")});
}

void LinkTracker::set(State &s, Link l, int64_t nowMs, const QString &cause) {
    if (s.link == l) {
        // Still down, but for a reason now known or changed ("starting"
        // while the controller refuses every connect would mislead).
        if (l != Link::online && !cause.isEmpty()) s.cause = cause;
        return;
    }
    s.link = l;
    s.sinceMs = nowMs;
    s.cause = cause;
}

void LinkTracker::onExchange(const rt::Exchange &x, int64_t nowMs, const std::string &connectError) {
    auto it = std::find_if(states_.begin(), states_.end(), [&](const State &s) { return s.station == x.station; });
    if (it == states_.end()) return;
    if (!x.sent) {
        set(*it, Link::reconnecting, nowMs, QString::fromStdString(connectError.empty() ? x.note : connectError));
    } else if (rt::isGoodStatus(x.status)) {
        set(*it, Link::online, nowMs, QString());
    } else if (rt::isFailureStatus(x.status)) {
        QString why = statusText(x.status);
        if (!x.note.empty()) why = QString::fromStdString(x.note) + ", " + why;
        // A lost connection is being reopened; anything else is silence.
        set(*it, x.note == "connection lost" ? Link::reconnecting : Link::offline, nowMs, why);
    }
}

}  // namespace tarvik::host::bridge
