// SPDX-License-Identifier: Apache-2.0
// What the bridge learns from the loop's result records: each station's
// link and what became of each write. Fed on the communication thread, read
// on the bridge's; the caller holds one lock around both.
#ifndef TARVIK_HOST_BRIDGE_TRACKERS_H
#define TARVIK_HOST_BRIDGE_TRACKERS_H

#include "comm_loop.h"
#include "config.h"
#include "payloads.h"

#include <QtCore/QJsonValue>

#include <cstdint>
#include <map>
#include <vector>

namespace tarvik::host::bridge {

class LinkTracker {
public:
    explicit LinkTracker(std::vector<int> stations, int64_t nowMs);
    // `connectError`: the loop's last connect failure, for the cause.
    void onExchange(const ExchangeEvent &ev, int64_t nowMs, const std::string &connectError);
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

struct PendingWrite {
    uint64_t seq = 0;
    int requestId = 0;
    int var = 0, station = 0;
    int units = 0, done = 0;
    bool queued = false;  // SetRegisterData has been called
    int64_t startedMs = 0;
    QJsonValue id{QJsonValue::Undefined};
    QByteArray correlation;
};

struct FinishedWrite {
    PendingWrite write;
    WriteResult result;
};

class WriteTracker {
public:
    WriteTracker(bool multiStation, size_t maxPending) : multiStation_(multiStation), maxPending_(maxPending) {}
    bool full() const { return pending_.size() >= maxPending_; }
    void add(const PendingWrite &w) { pending_[w.requestId] = w; }
    void markQueued(int requestId);
    void remove(int requestId) { pending_.erase(requestId); }
    void onExchange(const ExchangeEvent &ev);
    // Writes without an outcome after timeoutMs are reported dropped: the
    // driver may have merged them into a newer write or refused them from a
    // full list, and neither gives a result record.
    void expire(int64_t nowMs, int timeoutMs);
    bool pendingFor(int var) const;
    std::vector<FinishedWrite> takeFinished();

private:
    void finish(std::map<int, PendingWrite>::iterator it, const QString &reason);
    void dropQueued(int station, const QString &cause);
    void replaceOlder(const PendingWrite &done);

    bool multiStation_;
    size_t maxPending_;
    std::map<int, PendingWrite> pending_;  // by requestId
    std::vector<FinishedWrite> finished_;
};

}  // namespace tarvik::host::bridge

#endif
