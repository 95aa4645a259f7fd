// SPDX-License-Identifier: Apache-2.0
// The bridge between the host loop and a broker: what to publish when, and
// what a "set" request becomes. It talks to the broker and the driver
// through two small interfaces, so it runs in tests without either.
#ifndef TARVIK_HOST_BRIDGE_BRIDGE_H
#define TARVIK_HOST_BRIDGE_BRIDGE_H

#include "link_tracker.h"
#include "mqtt_client.h"
#include "payloads.h"

#include <tarvik/runtime/runtime.h>

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QPair>

#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tarvik::host::bridge {

class Outlet {
public:
    virtual ~Outlet() = default;
    virtual bool connected() const = 0;
    virtual bool publish(const QString &topic, const QByteArray &payload, bool retain,
                         const QByteArray &correlation) = 0;
};

// The controller side, by variable index: writes followed to their
// outcome, and each variable's value with its quality. RuntimeController
// is the runtime's; tests put a script in its place.
class Controller {
public:
    virtual ~Controller() = default;
    // Whether the write text fits the variable; false with the reason.
    virtual bool checkWrite(size_t index, const std::string &text, std::string *error) const = 0;
    // Queues a write and returns its ticket; 0 with *error when refused.
    virtual uint64_t queueWrite(size_t index, const std::string &text, std::string *error) = 0;
    virtual tarvik::runtime::WriteOutcome writeOutcome(uint64_t ticket,
                                                       std::vector<tarvik::runtime::UnitState> *units) const = 0;
    virtual tarvik::runtime::Value value(size_t index) const = 0;
    // The variables whose value or quality may have changed since `cursor`
    // (what the last call returned), as the runtime's journal tells; *all
    // when it cannot say. The default cannot: every tick looks at every
    // variable.
    virtual uint64_t changes(uint64_t cursor, std::vector<size_t> *out, bool *all) const {
        (void)cursor;
        (void)out;
        *all = true;
        return 0;
    }
    // The age past which a good value shows stale.
    virtual int64_t staleAfterMs() const { return 0; }
    // The variables whose last good read lies in [sinceMs, beforeMs) into
    // *out, and in *next the earliest at or after beforeMs (INT64_MAX:
    // none): what aged into stale, without sampling each. False when it
    // cannot say (the default): then the bridge samples every good value.
    virtual bool readGoodBetween(int64_t sinceMs, int64_t beforeMs, std::vector<size_t> *out, int64_t *next) const {
        (void)sinceMs;
        (void)beforeMs;
        (void)out;
        (void)next;
        return false;
    }
    // The last pass over the cyclic blocks, start to start; 0 before one.
    virtual int64_t lastPassMs() const { return 0; }
};

// A controller of the runtime, as the bridge asks it.
class RuntimeController : public Controller {
public:
    explicit RuntimeController(tarvik::runtime::Controller &c) : c_(c) {}
    bool checkWrite(size_t index, const std::string &text, std::string *error) const override {
        return c_.checkWrite(index, text, error);
    }
    uint64_t queueWrite(size_t index, const std::string &text, std::string *error) override;
    tarvik::runtime::WriteOutcome writeOutcome(uint64_t ticket,
                                               std::vector<tarvik::runtime::UnitState> *units) const override {
        return c_.writeOutcome(ticket, units);
    }
    tarvik::runtime::Value value(size_t index) const override { return c_.value(index); }
    uint64_t changes(uint64_t cursor, std::vector<size_t> *out, bool *all) const override {
        return c_.changes(cursor, out, all);
    }
    int64_t staleAfterMs() const override { return c_.staleAfterMs(); }
    bool readGoodBetween(int64_t sinceMs, int64_t beforeMs, std::vector<size_t> *out, int64_t *next) const override {
        *next = c_.readGoodBetween(sinceMs, beforeMs, out);
        return true;
    }
    int64_t lastPassMs() const override { return c_.lastPassMs(); }

private:
    tarvik::runtime::Controller &c_;
};

struct BridgeSettings {
    QString prefix = QStringLiteral("tarvik");
    int heartbeatMs = 60000;  // re-publish an unchanged value this often
    int metricsMs = 5000;
    size_t maxPendingWrites = 256;
    // Set requests waiting for the bridge thread: at this many the network
    // thread stops reading from the broker (see busy()).
    size_t maxInbox = 1024;
    size_t maxOutbox = 4096;  // results waiting for the broker
};

struct BridgeCounters {
    uint64_t published = 0, publishFailed = 0;
    uint64_t sets = 0, refused = 0, written = 0, notWritten = 0;
    uint64_t inboxDropped = 0, outboxDropped = 0;
};

class Bridge {
public:
    Bridge(const tarvik::runtime::Config &cfg, BridgeSettings settings, Outlet &out, Controller &ctl, int64_t nowMs);

    // Communication thread, after every exchange (the exchange hook).
    void onExchange(const tarvik::runtime::Exchange &x, int64_t nowMs, const std::string &connectError);
    // Network thread.
    void onBrokerConnected() { republish_ = true; }
    void onMessage(const Incoming &in);
    // Network thread: enough sets are waiting; read no more from the broker
    // for now, so that it holds the rest (its queue for this client, and
    // its own limits beyond) instead of the bridge dropping them.
    bool busy() const { return waiting_ >= s_.maxInbox; }
    // Bridge thread: publishes what changed, handles queued sets.
    void tick(int64_t nowMs, const tarvik::runtime::Counters &loop, uint64_t brokerReconnects);

    // Bridge thread, once the loop has stopped: the writes still open will
    // not be confirmed; each gets its result now rather than never.
    void closeOpenSets(int64_t nowMs);

    QString setPattern() const { return s_.prefix + QStringLiteral("/+/+/set"); }
    QString statusTopic() const { return s_.prefix + QStringLiteral("/status"); }
    BridgeCounters counters() const;

private:
    struct Published {
        bool any = false;
        bool again = false;  // due on a new broker session, until sent
        std::vector<int> raw;
        std::string json;
        tarvik::runtime::Quality quality = tarvik::runtime::Quality::neverRead;
        int64_t atMs = 0;
    };
    struct PublishedLink {
        LinkTracker::State state;
        bool due = true;  // not yet sent, or due on a new broker session
    };
    struct Result {
        QString topic;
        QByteArray payload, correlation;
    };
    // A set request handed to the runtime, until its write is final.
    struct OpenSet {
        uint64_t seq = 0, ticket = 0;
        size_t var = 0;
        QJsonValue id;
        QByteArray correlation;
    };

    void handleSet(const Incoming &in, int64_t nowMs);
    QString refuseReason(int index, int station, const QString &name) const;
    void queueResult(const QString &varTopic, const WriteResult &r, const QByteArray &correlation, int64_t nowMs);
    void collectWrites(int64_t nowMs);
    WriteResult resultOf(const OpenSet &o, tarvik::runtime::WriteOutcome *outcome = nullptr) const;
    void publishAllAgain();
    void publishValues(int64_t nowMs);
    // The variables a round looks at: all of them when anything may have
    // changed, else those held back, touched, due a heartbeat, or that may
    // have aged into stale; so an idle tick costs nothing per variable.
    std::vector<size_t> dueValues(int64_t nowMs);
    void ageing(int64_t nowMs, std::vector<size_t> *due);
    void published(size_t i, const VarSample &s, int64_t nowMs);
    bool valueDue(size_t i, const VarSample &s, int64_t nowMs) const;
    VarSample sample(size_t i) const;
    void publishLinks();
    void publishMetrics(int64_t nowMs, const tarvik::runtime::Counters &loop, uint64_t brokerReconnects);
    void addPassMetrics(QJsonObject &o);
    void flushResults();
    bool send(const QString &topic, const QByteArray &payload, bool retain, const QByteArray &corr = {});

    std::vector<tarvik::runtime::Variable> vars_;
    std::vector<QString> topics_;  // <prefix>/<station>/<name>, by variable
    int writeMode_, maxAgeMs_;
    BridgeSettings s_;
    Outlet &out_;
    Controller &ctl_;

    // Fed by the communication thread, read by the bridge thread.
    mutable std::mutex trackMutex_;
    LinkTracker links_;

    // Set requests from the network thread.
    std::mutex inboxMutex_;
    std::deque<Incoming> inbox_;
    std::atomic<size_t> waiting_{0};  // inbox_.size()
    size_t inboxBytes_ = 0;           // their payloads
    static constexpr size_t kMaxInboxBytes = 32 << 20;
    std::atomic<bool> republish_{false};

    // Bridge thread only.
    std::vector<Published> published_;
    size_t nextValue_ = 0;  // where the last round of values was cut short
    uint64_t changesCursor_ = 0;
    bool lookAtAll_ = true;        // the next round looks at every variable
    std::vector<size_t> held_;     // cut short by the in-flight bound, in order
    std::deque<std::pair<int64_t, size_t>> heartbeats_;  // {atMs, variable}, oldest first
    std::vector<uint8_t> picked_;  // by variable, while a round is gathered
    int64_t nextAgeingMs_ = INT64_MAX;  // a good value may turn stale by then
    int64_t agedBefore_ = 0;            // reads before this were looked at as aged
    int64_t agedBound_ = -1;            // the stale bound of that look
    QHash<QPair<int, QString>, int> byStationAndName_;
    std::vector<PublishedLink> linksPublished_;
    std::deque<Result> outbox_;
    std::vector<OpenSet> open_;
    uint64_t seq_ = 0;
    int64_t metricsAt_ = 0;
    uint64_t metricsSent_ = 0;
    mutable std::mutex countersMutex_;
    BridgeCounters counters_;
};

}  // namespace tarvik::host::bridge

#endif
