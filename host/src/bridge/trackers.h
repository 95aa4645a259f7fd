// SPDX-License-Identifier: Apache-2.0
// What the bridge learns from the loop's result records: each variable's
// quality, each station's link, and what became of each write. Fed on the
// communication thread, read on the bridge's; the caller holds one lock
// around both.
#ifndef TARVIK_HOST_BRIDGE_TRACKERS_H
#define TARVIK_HOST_BRIDGE_TRACKERS_H

#include "comm_loop.h"
#include "config.h"
#include "payloads.h"

#include <QtCore/QJsonValue>

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace tarvik::host::bridge {

// The words a variable occupies: area 0..3, station, first and last word.
struct WordRange {
    int area = 0, station = 0, first = 0, last = -1;
};
// `start` as the driver converts the address (a bit number for bit types).
WordRange wordRange(const HostConfig &cfg, const VariableConfig &v, int start);

class QualityTracker {
public:
    QualityTracker(std::vector<WordRange> ranges, int staleAfterMs);
    void onExchange(const ExchangeEvent &ev, int64_t nowMs);
    // Quality of variable i; "write pending" is the caller's to add.
    QString quality(int i, int64_t nowMs) const;
    int64_t goodAtMs(int i) const { return vars_[size_t(i)].goodAt; }

private:
    struct Times {
        int64_t goodAt = 0, failedAt = 0;
    };
    const std::vector<int> &varsOf(const VarItem &block);

    std::vector<WordRange> ranges_;
    std::vector<Times> vars_;
    int staleAfterMs_;
    // Read blocks seen so far, by area, station, start and count, with the
    // variables they touch; a rebuilt list only adds keys.
    std::map<std::tuple<int, int, int, int>, std::vector<int>> blocks_;
};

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
