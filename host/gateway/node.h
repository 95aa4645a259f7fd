// SPDX-License-Identifier: Apache-2.0
// One controller of the plant on the gateway: its runtime controller (with
// a private copy of the driver), its link with hysteresis, the values it
// publishes and the set requests it carries out. The communication thread
// is the runtime's; everything else here runs on the gateway's main thread.
#ifndef TARVIK_GATEWAY_NODE_H
#define TARVIK_GATEWAY_NODE_H

#include "link_state.h"
#include "plant.h"

#include "bridge.h"
#include "payloads.h"

#include <tarvik/runtime/runtime.h>

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvik::gateway {

struct NodeSettings {
    QString prefix = QStringLiteral("tarvik");
    int heartbeatMs = 60000;
    size_t maxPendingWrites = 256;
    size_t maxOutbox = 4096;  // results waiting for the broker
};

// One line to the log, naming the controller.
using LogFn = std::function<void(const QString &controller, const QString &text)>;

class Node {
public:
    Node(ControllerSpec spec, NodeSettings settings, bridge::Outlet &out, LogFn log);
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Loads the private driver copy and sets the controller up; not started.
    bool open(const std::shared_ptr<tarvik::runtime::Driver> &driver, QString *error);
    void start(int64_t nowMs);
    // Stops the communication thread; open sets get their result now.
    void stop(int64_t nowMs);

    const ControllerSpec &spec() const { return spec_; }
    const QString &name() const { return spec_.name; }
    QString topic() const { return s_.prefix + '/' + spec_.name; }
    tarvik::runtime::Controller *controller() const { return ctl_.get(); }

    // A set request for this controller (its topic starts with topic()).
    void onSet(const bridge::Incoming &in, int64_t nowMs);
    // A new broker session: everything is due again.
    void republish();
    // True when an exchange finished since the last tick.
    bool busy() const { return exchanges_.load() != seenExchanges_; }
    // Publishes what changed; `full` also looks at values that had no
    // exchange (ageing, heartbeats).
    // At most `budget` values go out in one tick; a round cut short goes
    // on in the next, so that every controller gets its turn at the broker.
    void tick(int64_t nowMs, bool full, size_t budget = SIZE_MAX);
    // The link says "removed", and nothing else of this controller goes out.
    void publishRemoved(int64_t nowMs);

    struct LinkView {
        LinkPhase phase = LinkPhase::starting;
        int64_t sinceMs = 0;
        std::string cause;
        int64_t downForMs = 0;
    };
    LinkView link() const;
    // Also told every exchange, on the communication thread (the web
    // server's round-trip histogram); set before start().
    void setExchangeObserver(std::function<void(const tarvik::runtime::Exchange &)> f) { observer_ = std::move(f); }
    // This controller's part of <prefix>/metrics.
    QJsonObject metrics(int64_t nowMs);

private:
    std::function<void(const tarvik::runtime::Exchange &)> observer_;
    struct Published {
        bool any = false, again = false;
        std::string json, raw;  // the value as published
        tarvik::runtime::Quality quality = tarvik::runtime::Quality::neverRead;
        int64_t atMs = 0;
    };
    struct OpenSet {
        uint64_t seq = 0, ticket = 0;
        size_t var = 0;
        int units = 0;
        QJsonValue id;
        QByteArray correlation;
    };

    void onExchange(const tarvik::runtime::Exchange &x);
    QString varTopic(size_t i) const;
    bool valueDue(size_t i, const tarvik::runtime::Value &v, int64_t nowMs) const;
    void publishValues(int64_t nowMs, size_t budget);
    QByteArray payload(size_t i, const tarvik::runtime::Value &v, const Published &p) const;
    static QByteArray linkPayload(const LinkView &l);
    void publishLink(const LinkView &l);
    void logLink(const LinkView &l);
    QString refuseReason(int index, const bridge::Incoming &in, int station, const QString &name) const;
    void queueResult(const QString &base, const bridge::WriteResult &r, const QByteArray &correlation, int64_t nowMs);
    void collectWrites(int64_t nowMs, bool closing);
    void flushResults();
    bool send(const QString &topic, const QByteArray &payload, bool retain, const QByteArray &corr = {});

    ControllerSpec spec_;
    NodeSettings s_;
    bridge::Outlet &out_;
    LogFn log_;
    std::unique_ptr<tarvik::runtime::Controller> ctl_;
    QHash<QString, int> byTopic_;  // "<station>/<name>" -> variable
    int64_t startedMs_ = 0;

    // Fed by the communication thread.
    mutable std::mutex linkMutex_;
    LinkState link_;
    std::atomic<uint64_t> exchanges_{0};

    // Main thread.
    uint64_t seenExchanges_ = 0;
    std::vector<Published> published_;
    size_t nextValue_ = 0;
    bool roundOpen_ = false;  // the last round was cut short
    bool linkDue_ = true, removed_ = false;
    LinkView linkPublished_, logged_;
    std::vector<OpenSet> open_;
    struct Result {
        QString topic;
        QByteArray payload, correlation;
    };
    std::deque<Result> outbox_;
    uint64_t seq_ = 0, sentAtMetrics_ = 0;
    int64_t metricsAtMs_ = 0;
    bridge::BridgeCounters counters_;
};

}  // namespace tarvik::gateway

#endif
