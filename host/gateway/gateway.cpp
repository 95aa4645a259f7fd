// SPDX-License-Identifier: Apache-2.0
#include "gateway.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>

#include <algorithm>

namespace tarvik::gateway {

namespace {

// A full look at every value (ageing, heartbeats) this often; between, only
// controllers that had an exchange are looked at.
constexpr int64_t kFullEveryMs = 500;

bool sameBroker(const MqttOptions &a, const MqttOptions &b) {
    return a.enabled == b.enabled && a.host == b.host && a.port == b.port && a.version == b.version &&
           a.clientId == b.clientId && a.keepAliveS == b.keepAliveS && a.persistentSession == b.persistentSession &&
           a.username == b.username && a.passwordFile == b.passwordFile && a.passwordEnv == b.passwordEnv &&
           a.caFile == b.caFile && a.certFile == b.certFile && a.keyFile == b.keyFile;
}

}  // namespace

Gateway::Gateway(LogFn log) : log_(std::move(log)) {}

Gateway::~Gateway() { stop(0); }

NodeSettings Gateway::nodeSettings(const Plant &p) const {
    NodeSettings s;
    s.prefix = p.prefix;
    s.heartbeatMs = p.mqtt.heartbeatS * 1000;
    return s;
}

bool Gateway::publish(const QString &topic, const QByteArray &payload, bool retain, const QByteArray &corr) {
    return client_ && client_->publish(topic, payload, retain, corr);
}

std::unique_ptr<Node> Gateway::openNode(const Plant &plant, const ControllerSpec &spec, QString *error) {
    std::string why;
    auto driver = tarvik::runtime::Driver::load(plant.driver.toStdString(), true, &why);
    auto node = std::make_unique<Node>(spec, nodeSettings(plant), *this, log_);
    if (!driver || !node->open(driver, error)) {
        if (!driver) *error = QString::fromStdString(why);
        *error = QStringLiteral("controller \"%1\": %2").arg(spec.name, *error);
        return nullptr;
    }
    return node;
}

bool Gateway::startClient(QString *error) {
    if (!plant_.mqtt.enabled) return true;
    const MqttOptions &o = plant_.mqtt;
    bridge::MqttSettings m;
    m.host = o.host;
    m.port = o.port;
    m.version = o.version;
    m.clientId = o.clientId;
    m.keepAliveS = o.keepAliveS;
    m.cleanSession = !o.persistentSession;
    m.username = o.username;
    m.caFile = o.caFile;
    m.certFile = o.certFile;
    m.keyFile = o.keyFile;
    m.willTopic = plant_.prefix + "/status";
    if (!bridge::loadPassword(o.passwordFile, o.passwordEnv, &m.password, error) || !bridge::checkSettings(m, error))
        return false;
    client_ = std::make_unique<bridge::MqttClient>(m);
    client_->onConnect([this] {
        client_->subscribe(plant_.prefix + "/+/+/+/set");
        session_ = true;
    });
    client_->onMessage([this](const bridge::Incoming &in) { onMessage(in); });
    if (client_->start(error)) return true;
    client_.reset();
    return false;
}

void Gateway::stopClient() {
    if (!client_) return;
    client_->stop();  // "offline" on the status topic
    client_.reset();
}

bool Gateway::start(Plant plant, int64_t nowMs, QString *error) {
    plant_ = std::move(plant);
    std::vector<std::unique_ptr<Node>> opened;
    for (const ControllerSpec &c : plant_.controllers) {
        auto node = openNode(plant_, c, error);
        if (!node) return false;
        opened.push_back(std::move(node));
    }
    if (!web_.start(plant_.http, opened, error) || !startClient(error)) return false;
    nodes_ = std::move(opened);
    for (auto &n : nodes_) n->start(nowMs);
    fullAtMs_ = metricsAtMs_ = nowMs;
    log_(QString(), QStringLiteral("%1 controllers started").arg(nodes_.size()));
    return true;
}

void Gateway::stop(int64_t nowMs) {
    web_.stop();  // before the controllers it shows go
    for (auto &n : nodes_) n->stop(nowMs);
    stopClient();
    nodes_.clear();
}

void Gateway::onMessage(const bridge::Incoming &in) {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    // A flood beyond the bound is dropped unseen and counted, rather than
    // memory growing without bound.
    if (inbox_.size() >= kMaxInbox) return void(++inboxDropped_);
    inbox_.push_back(in);
}

void Gateway::routeSets(int64_t nowMs) {
    std::deque<bridge::Incoming> sets;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        sets.swap(inbox_);
    }
    const QString head = plant_.prefix + '/';
    for (const bridge::Incoming &in : sets) {
        if (!in.topic.startsWith(head)) continue;
        const QString controller = in.topic.mid(head.size()).section('/', 0, 0);
        auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto &n) { return n->name() == controller; });
        if (it != nodes_.end()) (*it)->onSet(in, nowMs);
    }
}

// A new broker session: the broker may have lost every retained message (a
// restart without persistence), so the status, the links, the values and
// the discovery all go out again.
void Gateway::onSession() {
    statusDue_ = true;
    for (auto &n : nodes_) n->republish();
    if (!plant_.homeAssistant) return;
    discoveryDue_.clear();
    discoveryAt_ = 0;
    for (auto &n : nodes_) discoveryDue_.push_back(n->name());
}

void Gateway::tick(int64_t nowMs) {
    if (session_.exchange(false)) onSession();
    if (statusDue_ && brokerConnected()) statusDue_ = !publish(plant_.prefix + "/status", "online", true, {});
    routeSets(nowMs);
    const bool full = nowMs - fullAtMs_ >= kFullEveryMs;
    if (full) fullAtMs_ = nowMs;
    // Each tick starts at another controller, so one that floods cannot
    // keep the broker's in-flight bound to itself.
    const size_t n = nodes_.size();
    // A share of the broker's in-flight allowance each, so that at start
    // every controller's first values go out early, not one after another.
    const size_t budget = n ? std::max<size_t>(16, size_t(bridge::MqttClient::kMaxOutstanding) / n) : 0;
    for (size_t k = 0; k < n; ++k) nodes_[(nextNode_ + k) % n]->tick(nowMs, full, budget);
    if (n) nextNode_ = (nextNode_ + 1) % n;
    if (brokerConnected()) flushDiscovery();
    if (nowMs - metricsAtMs_ >= plant_.mqtt.metricsS * 1000) publishMetrics(nowMs);
}

std::vector<DiscoveryMessage> Gateway::discoveryOf(const ControllerSpec &spec) const {
    std::vector<DiscoveryMessage> out;
    const DiscoveryTopics t{plant_.discoveryPrefix, plant_.prefix, spec.name};
    for (const auto &v : spec.config.variables()) out.push_back(discoveryMessage(t, v, spec.config.stationOf(v)));
    return out;
}

void Gateway::flushDiscovery() {
    while (!discoveryClear_.empty()) {
        if (!publish(discoveryClear_.front(), QByteArray(), true, {})) return;
        discoveryClear_.pop_front();
    }
    while (!discoveryDue_.empty()) {
        const ControllerSpec *spec = plant_.find(discoveryDue_.front());
        const std::vector<DiscoveryMessage> all = spec ? discoveryOf(*spec) : std::vector<DiscoveryMessage>();
        for (; discoveryAt_ < all.size(); ++discoveryAt_)
            if (!publish(all[discoveryAt_].topic, all[discoveryAt_].payload, true, {})) return;
        discoveryDue_.pop_front();
        discoveryAt_ = 0;
    }
}

// The config topics of `spec` that `next` (its new form, or none) no
// longer has are cleared: an empty retained message deletes the entity.
void Gateway::removeDiscovery(const ControllerSpec &spec, const ControllerSpec *next) {
    if (!plant_.homeAssistant) return;
    QSet<QString> keep;
    if (next)
        for (const auto &m : discoveryOf(*next)) keep.insert(m.topic);
    for (const auto &m : discoveryOf(spec))
        if (!keep.contains(m.topic)) discoveryClear_.push_back(m.topic);
}

void Gateway::publishMetrics(int64_t nowMs) {
    metricsAtMs_ = nowMs;
    QJsonObject controllers;
    for (auto &n : nodes_) controllers.insert(n->name(), n->metrics(nowMs));
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        dropped = inboxDropped_;
    }
    const QJsonObject o{{"ts", bridge::isoTime(nowMs)},
                        {"controllers", controllers},
                        {"brokerReconnects", double(client_ ? client_->reconnects() : 0)},
                        {"setsDroppedUnread", double(dropped)}};
    if (brokerConnected()) publish(plant_.prefix + "/metrics", QJsonDocument(o).toJson(QJsonDocument::Compact), false, {});
}

// Opens a node for every controller of `next` that is new or changed (the
// others get none): all before anything running is touched, so that a
// refusal leaves the running configuration as it was.
bool Gateway::openChanged(const Plant &next, std::vector<std::unique_ptr<Node>> *fresh, QString *error) {
    const bool moved = next.prefix != plant_.prefix || next.driver != plant_.driver ||
                       next.mqtt.heartbeatS != plant_.mqtt.heartbeatS;
    for (const ControllerSpec &spec : next.controllers) {
        const ControllerSpec *was = plant_.find(spec.name);
        if (was && !moved && was->fingerprint == spec.fingerprint) {
            fresh->push_back(nullptr);
            changes_.kept << spec.name;
            continue;
        }
        auto node = openNode(next, spec, error);
        if (!node) return false;
        (was ? changes_.changed : changes_.added) << spec.name;
        fresh->push_back(std::move(node));
    }
    return true;
}

// Stops what `next` drops or replaces; a dropped controller's link says
// "removed" and its discovery entities are deleted.
void Gateway::retire(const Plant &next, const std::vector<std::unique_ptr<Node>> &fresh, int64_t nowMs) {
    for (auto &n : nodes_) {
        const auto it = std::find_if(next.controllers.begin(), next.controllers.end(),
                                     [&](const ControllerSpec &c) { return c.name == n->name(); });
        if (it == next.controllers.end()) {
            changes_.removed << n->name();
            n->stop(nowMs);
            n->publishRemoved(nowMs);
            removeDiscovery(n->spec(), nullptr);
        } else if (fresh[size_t(it - next.controllers.begin())]) {
            n->stop(nowMs);
            removeDiscovery(n->spec(), &*it);
        }
    }
}

bool Gateway::reload(Plant next, int64_t nowMs, QString *error) {
    changes_ = Changes();
    std::vector<std::unique_ptr<Node>> fresh;
    if (!openChanged(next, &fresh, error)) return false;
    const bool brokerChanged = !sameBroker(plant_.mqtt, next.mqtt) || next.prefix != plant_.prefix;
    if (!next.homeAssistant)
        for (auto &n : nodes_) removeDiscovery(n->spec(), nullptr);
    retire(next, fresh, nowMs);
    if (brokerChanged) flushDiscovery(), stopClient();
    std::vector<std::unique_ptr<Node>> kept;
    for (size_t i = 0; i < next.controllers.size(); ++i) {
        if (!fresh[i]) {
            auto it = std::find_if(nodes_.begin(), nodes_.end(),
                                   [&](const auto &n) { return n && n->name() == next.controllers[i].name; });
            kept.push_back(std::move(*it));
            continue;
        }
        web_.observe(*fresh[i]);
        fresh[i]->start(nowMs);
        if (next.homeAssistant && !brokerChanged) discoveryDue_.push_back(next.controllers[i].name);
        kept.push_back(std::move(fresh[i]));
    }
    const bool haOn = next.homeAssistant && !plant_.homeAssistant;
    web_.update(kept);  // the panel lets go of the old nodes first
    if (next.http.listen != plant_.http.listen || next.http.enabled != plant_.http.enabled)
        log_(QString(), QStringLiteral("http: a changed listener takes effect at the next start"));
    nodes_ = std::move(kept);  // the old nodes left here stop as they go
    plant_ = std::move(next);
    if (haOn && !brokerChanged)
        for (auto &n : nodes_) discoveryDue_.push_back(n->name());
    if (brokerChanged && !startClient(error)) log_(QString(), "broker: " + *error);
    return true;
}

}  // namespace tarvik::gateway
