// SPDX-License-Identifier: Apache-2.0
// The gateway: every controller of a plant in one process, each on its own
// private copy of the driver and its own communication thread, one broker
// connection for all, and a reload that touches only what changed.
#ifndef TARVIK_GATEWAY_GATEWAY_H
#define TARVIK_GATEWAY_GATEWAY_H

#include "discovery.h"
#include "node.h"
#include "plant.h"
#include "web_panel.h"

#include "mqtt_client.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvik::gateway {

class Gateway : public bridge::Outlet {
public:
    explicit Gateway(LogFn log);
    ~Gateway() override;
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Opens every controller, connects to the broker and starts them all.
    bool start(Plant plant, int64_t nowMs, QString *error);
    // A new configuration: removed controllers stop (their link says so),
    // added ones start, changed ones restart, the others run on untouched.
    // A configuration whose controllers cannot be opened is refused whole
    // and the running one kept.
    bool reload(Plant next, int64_t nowMs, QString *error);
    // Main thread, every few milliseconds: sets, values, links, metrics.
    void tick(int64_t nowMs);
    void stop(int64_t nowMs);

    const Plant &plant() const { return plant_; }
    const std::vector<std::unique_ptr<Node>> &nodes() const { return nodes_; }
    bool brokerConnected() const { return client_ && client_->connected(); }

    struct Changes {
        QStringList added, removed, changed, kept;
    };
    const Changes &lastChanges() const { return changes_; }

private:
    bool connected() const override { return brokerConnected(); }
    bool publish(const QString &topic, const QByteArray &payload, bool retain, const QByteArray &corr) override;

    bool startClient(QString *error);
    void stopClient();
    std::unique_ptr<Node> openNode(const Plant &plant, const ControllerSpec &spec, QString *error);
    void onMessage(const bridge::Incoming &in);
    void routeSets(int64_t nowMs);
    void onSession();
    void removeDiscovery(const ControllerSpec &spec, const ControllerSpec *next);
    void flushDiscovery();
    std::vector<DiscoveryMessage> discoveryOf(const ControllerSpec &spec) const;
    void publishMetrics(int64_t nowMs);
    NodeSettings nodeSettings(const Plant &p) const;
    bool openChanged(const Plant &next, std::vector<std::unique_ptr<Node>> *fresh, QString *error);
    void retire(const Plant &next, const std::vector<std::unique_ptr<Node>> &fresh, int64_t nowMs);

    LogFn log_;
    Plant plant_;
    std::unique_ptr<bridge::MqttClient> client_;
    std::vector<std::unique_ptr<Node>> nodes_;
    WebPanel web_;  // after nodes_: destroyed first, so it never shows a node that is gone
    Changes changes_;

    // Set requests from the network thread.
    std::mutex inboxMutex_;
    std::deque<bridge::Incoming> inbox_;
    uint64_t inboxDropped_ = 0;
    static constexpr size_t kMaxInbox = 4096;
    std::atomic<bool> session_{false};

    // Main thread.
    // Discovery goes out as the in-flight bound lets it: the controllers
    // due (by name) with a cursor into each, and the topics to clear.
    std::deque<QString> discoveryDue_;
    size_t discoveryAt_ = 0;
    std::deque<QString> discoveryClear_;
    bool statusDue_ = false;
    int64_t fullAtMs_ = 0, metricsAtMs_ = 0;
    size_t nextNode_ = 0;
};

}  // namespace tarvik::gateway

#endif
