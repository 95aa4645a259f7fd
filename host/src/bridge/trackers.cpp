// SPDX-License-Identifier: Apache-2.0
#include "trackers.h"

#include <algorithm>

namespace tarvik::host::bridge {

namespace {
bool goodStatus(int s) { return s == tarvik::StatusCode::good || s == tarvik::StatusCode::foreignGood; }
QString statusText(int s) { return QStringLiteral("status %1 (%2)").arg(s).arg(QString::fromStdString(statusName(s))); }
}  // namespace

LinkTracker::LinkTracker(std::vector<int> stations, int64_t nowMs) {
    std::sort(stations.begin(), stations.end());
    stations.erase(std::unique(stations.begin(), stations.end()), stations.end());
    for (int s : stations) states_.push_back({s, Link::reconnecting, nowMs, QStringLiteral("starting")});
}

void LinkTracker::set(State &s, Link l, int64_t nowMs, const QString &cause) {
    if (s.link == l) return;
    s.link = l;
    s.sinceMs = nowMs;
    s.cause = cause;
}

void LinkTracker::onExchange(const ExchangeEvent &ev, int64_t nowMs, const std::string &connectError) {
    auto it = std::find_if(states_.begin(), states_.end(), [&](const State &s) { return s.station == ev.item.station; });
    if (it == states_.end()) return;
    if (!ev.sent) {
        set(*it, Link::reconnecting, nowMs, QString::fromStdString(connectError.empty() ? ev.note : connectError));
    } else if (goodStatus(ev.status)) {
        set(*it, Link::online, nowMs, QString());
    } else if (isFailureStatus(ev.status)) {
        QString why = statusText(ev.status);
        if (!ev.note.empty()) why = QString::fromStdString(ev.note) + ", " + why;
        set(*it, ev.outcome == Outcome::connectionLost ? Link::reconnecting : Link::offline, nowMs, why);
    }
}

void WriteTracker::markQueued(int requestId) {
    auto it = pending_.find(requestId);
    if (it != pending_.end()) it->second.queued = true;
}

void WriteTracker::finish(std::map<int, PendingWrite>::iterator it, const QString &reason) {
    const PendingWrite &w = it->second;
    WriteResult r;
    r.seq = w.seq;
    r.id = w.id;
    r.units = w.units;
    r.unitsWritten = std::min(w.done, w.units);
    r.outcome = w.done >= w.units ? WriteOutcome::written : w.done > 0 ? WriteOutcome::partlyWritten : WriteOutcome::dropped;
    if (r.outcome != WriteOutcome::written) r.reason = reason;
    finished_.push_back({w, r});
    pending_.erase(it);
}

void WriteTracker::dropQueued(int station, const QString &cause) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        if (it->second.queued && (!multiStation_ || it->second.station == station))
            finish(it, QStringLiteral("dropped by an abandonment: ") + cause);
        it = next;
    }
}

void WriteTracker::replaceOlder(const PendingWrite &done) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        if (it->second.var == done.var && it->second.seq < done.seq) {
            PendingWrite w = it->second;
            pending_.erase(it);
            WriteResult r{WriteOutcome::replaced, w.seq, w.id, QStringLiteral("replaced by write %1").arg(done.seq), 0, w.units};
            finished_.push_back({w, r});
        }
        it = next;
    }
}

void WriteTracker::onExchange(const ExchangeEvent &ev) {
    if (ev.status == tarvik::StatusCode::retrying) return;
    bool failed = isFailureStatus(ev.status);
    auto it = ev.item.isWrite ? pending_.find(ev.item.requestId) : pending_.end();
    if (it != pending_.end()) {
        if (!failed) it->second.done += std::max(1, ev.item.count);
        if (failed || it->second.done >= it->second.units) {
            PendingWrite w = it->second;
            finish(it, QStringLiteral("abandoned: ") + statusText(ev.status));
            if (!failed) replaceOlder(w);
        }
    }
    if (failed) dropQueued(ev.item.station, statusText(ev.status));
}

void WriteTracker::expire(int64_t nowMs, int timeoutMs) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        if (nowMs - it->second.startedMs > timeoutMs)
            finish(it, QStringLiteral("no outcome within %1 s").arg(timeoutMs / 1000.0));
        it = next;
    }
}

bool WriteTracker::pendingFor(int var) const {
    return std::any_of(pending_.begin(), pending_.end(), [&](const auto &p) { return p.second.var == var; });
}

std::vector<FinishedWrite> WriteTracker::takeFinished() {
    std::vector<FinishedWrite> out;
    out.swap(finished_);
    return out;
}

}  // namespace tarvik::host::bridge
