// SPDX-License-Identifier: Apache-2.0
// tarvik-gateway as a process between real mosquitto brokers and
// simulators (in-process, and one as a process to stop with SIGSTOP),
// checked by a subscriber of its own.
#include "broker_test.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace sim = tarvik::sim;
using rig::Message;
using namespace std::chrono_literals;

namespace {

constexpr int kSetpoint = 10;

// counter and wave move by themselves (machine mode); setpoint is written.
QString controllerJson(const QString &name, int port, const QString &extraVariables = QString()) {
    return QStringLiteral(R"({"name": "%1", "port": %2, "variables": [
        {"name": "counter", "type": 6, "address": "0"},
        {"name": "wave", "type": 6, "address": "1", "format": "uint16", "scale": 0.1, "unit": "bar"},
        {"name": "lamps", "type": 0, "address": "0", "count": 4},
        {"name": "limit", "type": 6, "address": "11"},
        {"name": "setpoint", "type": 6, "address": "10", "format": "int16", "unit": "rpm", "writable": true}%3]})")
        .arg(name).arg(port).arg(extraVariables);
}

// A "controller" that answers every connection with an endless stream of
// bytes, as far as the socket takes them.
class Flooder {
public:
    Flooder() : fd_(rig::listenOnLoopback(8, &port_)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Flooder() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void run() {
        std::vector<int> peers;
        const std::string junk(65536, '\x5a');
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) peers.push_back(accept(fd_, nullptr, nullptr));
            for (int &s : peers)
                if (s >= 0 && send(s, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN)
                    close(s), s = -1;
            std::this_thread::sleep_for(1ms);
        }
        for (int s : peers)
            if (s >= 0) close(s);
    }
    int port_ = 0, fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class GatewayE2E : public rig::BrokerTest {
protected:
    sim::Simulator &addSim(const sim::Faults &faults = {}) {
        sim::Options o;
        o.machineMode = true;
        o.faults = faults;
        sims.push_back(std::make_unique<sim::Simulator>(o));
        std::string error;
        EXPECT_TRUE(sims.back()->start(&error)) << error;
        return *sims.back();
    }

    void writePlant(const QStringList &controllers, const QString &extra = QString()) {
        QFile f(path("plant.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral(R"({"prefix": "tarvik", %1 "defaults": {"pollIntervalMs": 200, "timeoutMs": 300},
            "controllers": [%2]})").arg(extra, controllers.join(',')).toUtf8());
    }

    bool startGateway(rig::Child &gw, int brokerPort, const QString &config, const std::string &log) {
        return gw.start({TARVIK_GATEWAY_PATH, "--config", config.toStdString(), "--broker",
                         "127.0.0.1:" + std::to_string(brokerPort)},
                        path(QString::fromStdString(log)).toStdString());
    }

    std::string logOf(const char *name) const { return fileText(name).toStdString(); }
    bool waitGood(const QString &topic, int timeoutMs, size_t from = 0) {
        return waitJson(topic, [](const QJsonObject &o) { return o["quality"] == "good"; }, timeoutMs, nullptr, from);
    }
    bool waitLink(const QString &controller, const char *state, int timeoutMs, size_t from = 0) {
        return waitJson("tarvik/" + controller + "/link", [&](const QJsonObject &o) { return o["state"] == state; },
                        timeoutMs, nullptr, from);
    }

    // Messages on `topic` that arrived between two times.
    std::vector<Message> between(const QString &topic, rig::Clock::time_point a, rig::Clock::time_point b) const {
        std::vector<Message> out;
        for (const Message &m : sub->messages())
            if (m.topic == topic && m.at >= a && m.at <= b) out.push_back(m);
        return out;
    }

    // A set and its result, by the id it carries.
    QJsonObject set(const QString &varTopic, const QByteArray &payload, const QString &id) {
        const size_t from = sub->count();
        sub->publish(varTopic + "/set", payload);
        Message m;
        if (!waitJson(varTopic + "/result", [&](const QJsonObject &o) { return o["id"] == id; }, 5000, &m, from))
            return {};
        return m.json();
    }

    // Sets and their results, each on its own controller (the first
    // simulators), and refusals with their reason.
    void expectSetsAndResults(const QStringList &controllers) {
        for (int i = 0; i < controllers.size(); ++i) {
            const QString &n = controllers[i];
            const QJsonObject r = set("tarvik/" + n + "/0/setpoint",
                                      QStringLiteral(R"({"value": %1, "id": "%2"})").arg(100 + i).arg(n).toUtf8(), n);
            EXPECT_EQ(r["outcome"], "written") << n.toStdString();
            EXPECT_EQ(sims[size_t(i)]->registers().word(0, 2, kSetpoint), 100 + i);
        }
        const QString n = controllers[0];
        EXPECT_TRUE(set("tarvik/" + n + "/0/limit", R"({"value": 1, "id": "a"})", "a")["reason"].toString().contains("not writable"));
        EXPECT_TRUE(set("tarvik/" + n + "/0/nosuch", R"({"value": 1, "id": "b"})", "b")["reason"].toString().contains("no variable"));
        EXPECT_EQ(set("tarvik/" + n + "/0/setpoint", R"({"value": 40000, "id": "c"})", "c")["outcome"], "refused");
    }

    // Discovery: one entity per variable, on topics the gateway publishes.
    void expectDiscovery(const QString &controller) {
        const std::map<QString, QString> kinds{{"counter", "sensor"}, {"wave", "sensor"}, {"lamps", "sensor"},
                                               {"limit", "sensor"}, {"setpoint", "number"}};
        for (const auto &[var, kind] : kinds) {
            Message m;
            const QString topic = "homeassistant/" + kind + "/tarvik_" + controller + "/0_" + var + "/config";
            ASSERT_TRUE(sub->waitFor([&](const Message &x) { return x.topic == topic; }, 3000, &m)) << topic.toStdString();
            const QJsonObject c = m.json();
            EXPECT_EQ(c["state_topic"], "tarvik/" + controller + "/0/" + var);
            for (const QJsonValue &a : c["availability"].toArray())
                EXPECT_TRUE(sub->waitFor([&](const Message &x) { return x.topic == a.toObject()["topic"].toString(); }, 100))
                    << a.toObject()["topic"].toString().toStdString();
        }
    }

    std::vector<std::unique_ptr<sim::Simulator>> sims;
};

}  // namespace

namespace {

// A tarvik-sim process, to be stopped with SIGSTOP; its port from its
// "listening on" line.
int startSimProcess(rig::Child &child, const std::string &log) {
    if (!child.start({TARVIK_SIM_PATH, "--machine", "--port", "0"}, log)) return 0;
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(20ms)) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const size_t at = text.find("listening on 127.0.0.1:");
        if (at != std::string::npos) return std::atoi(text.c_str() + at + 23);
    }
    return 0;
}

}  // namespace

// Healthy controllers beside one that drops replies, one that floods bytes
// and one stopped with SIGSTOP: values, links, sets and results per
// controller, and the healthy ones keep their rate throughout.
TEST_F(GatewayE2E, ControllersAreServedApartAndOneDoesNotHoldUpTheOthers) {
    sim::Faults flaky;
    flaky.dropShare = 0.3;
    const QStringList healthy{"p1", "p2", "p3"};
    QStringList controllers;
    for (const QString &n : healthy) controllers << controllerJson(n, addSim().port());
    controllers << controllerJson("flaky", addSim(flaky).port());
    rig::Child stopped;
    const int stoppedPort = startSimProcess(stopped, path("sim.log").toStdString());
    ASSERT_GT(stoppedPort, 0);
    controllers << controllerJson("stopped", stoppedPort);
    Flooder flood;
    controllers << controllerJson("flood", flood.port());
    writePlant(controllers, R"("homeAssistant": true,)");
    rig::Child gw;
    ASSERT_TRUE(startGateway(gw, broker->port(), path("plant.json"), "gw.log"));

    for (const QString &n : healthy + QStringList{"flaky", "stopped"})
        ASSERT_TRUE(waitGood("tarvik/" + n + "/0/counter", 5000)) << n.toStdString() << "\n" << logOf("gw.log");
    Message wave, lamps;
    ASSERT_TRUE(sub->waitFor([](const Message &m) { return m.topic == "tarvik/p1/0/wave"; }, 2000, &wave));
    ASSERT_TRUE(sub->waitFor([](const Message &m) { return m.topic == "tarvik/p1/0/lamps"; }, 2000, &lamps));
    EXPECT_TRUE(wave.json()["value"].isDouble());
    EXPECT_EQ(wave.json()["unit"], "bar");
    EXPECT_TRUE(lamps.json()["value"].toArray().at(0).isBool());

    expectSetsAndResults(healthy);

    // One controller stops answering: its link goes down, the others' values keep coming.
    const size_t mark = sub->count();
    ::kill(stopped.pid(), SIGSTOP);
    const auto t0 = rig::Clock::now();
    EXPECT_TRUE(waitLink("stopped", "offline", 8000, mark)) << logOf("gw.log");
    std::this_thread::sleep_until(t0 + 4s);
    for (const QString &n : healthy)
        EXPECT_GE(between("tarvik/" + n + "/0/counter", t0 + 1s, t0 + 4s).size(), 11u) << n.toStdString();
    ::kill(stopped.pid(), SIGCONT);
    EXPECT_TRUE(waitLink("stopped", "online", 8000, mark)) << logOf("gw.log");

    // The flaky link held; the flooding one never came up.
    int flakyDowns = 0;
    for (const Message &m : sub->messages())
        if (m.topic == "tarvik/flaky/link" && m.json()["state"] != "online") ++flakyDowns;
    EXPECT_EQ(flakyDowns, 0);
    for (const Message &m : sub->messages())
        if (m.topic == "tarvik/flood/link") EXPECT_NE(m.json()["state"], "online");
    Message metrics;
    ASSERT_TRUE(sub->waitFor([](const Message &m) { return m.topic == "tarvik/metrics"; }, 6000, &metrics));
    for (const char *n : {"p1", "p2", "p3", "flaky", "stopped", "flood"})
        EXPECT_TRUE(metrics.json()["controllers"].toObject().contains(n)) << n;
    EXPECT_NE(logOf("gw.log").find("stopped: link online again after"), std::string::npos) << logOf("gw.log");
    expectDiscovery("p1");
}

// SIGHUP: a removed controller's link says so and its entities go, an added
// one starts, a changed one restarts, and an unchanged one's values keep
// their pace through it. A bad file is refused and nothing stops.
TEST_F(GatewayE2E, ReloadTouchesOnlyWhatChanged) {
    const int a = addSim().port(), b = addSim().port(), c = addSim().port(), d = addSim().port();
    writePlant({controllerJson("a", a), controllerJson("b", b), controllerJson("c", c)}, R"("homeAssistant": true,)");
    rig::Child gw;
    ASSERT_TRUE(startGateway(gw, broker->port(), path("plant.json"), "gw.log"));
    for (const char *n : {"a", "b", "c"}) ASSERT_TRUE(waitGood(QStringLiteral("tarvik/%1/0/counter").arg(n), 5000)) << n;
    std::this_thread::sleep_for(500ms);

    const QString extra = R"(, {"name": "extra", "type": 6, "address": "20"})";
    writePlant({controllerJson("a", a), controllerJson("b", b, extra), controllerJson("d", d)}, R"("homeAssistant": true,)");
    const size_t mark = sub->count();
    const auto t0 = rig::Clock::now();
    ::kill(gw.pid(), SIGHUP);
    EXPECT_TRUE(waitLink("c", "removed", 3000, mark)) << logOf("gw.log");
    EXPECT_TRUE(waitGood("tarvik/d/0/counter", 5000, mark));
    EXPECT_TRUE(waitGood("tarvik/b/0/extra", 5000, mark));
    EXPECT_TRUE(sub->waitFor([](const Message &m) {
        return m.topic == "homeassistant/sensor/tarvik_c/0_counter/config" && m.payload.isEmpty();
    }, 3000, nullptr, mark));
    std::this_thread::sleep_until(t0 + 2s);
    const auto kept = between("tarvik/a/0/counter", t0 - 1s, t0 + 2s);
    ASSERT_GE(kept.size(), 10u);
    for (size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i].at - kept[i - 1].at, 700ms) << "a gap in a's values";
    EXPECT_NE(logOf("gw.log").find("reloaded: 1 added, 1 removed, 1 changed, 1 unchanged"), std::string::npos)
        << logOf("gw.log");

    writePlant({controllerJson("a", a).replace("\"type\": 0", "\"type\": 9")});
    ::kill(gw.pid(), SIGHUP);
    std::this_thread::sleep_for(500ms);
    const size_t later = sub->count();
    EXPECT_TRUE(waitGood("tarvik/d/0/counter", 2000, later));
    EXPECT_NE(logOf("gw.log").find("reload refused, the running configuration is kept"), std::string::npos);
    EXPECT_NE(logOf("gw.log").find("variables[2].type: must be an integer 0..7"), std::string::npos) << logOf("gw.log");
}

// A restart publishes nothing for a variable before its first good read:
// no retained "never read" over the last good value.
TEST_F(GatewayE2E, RestartPublishesNoBlip) {
    writePlant({controllerJson("a", addSim().port())});
    rig::Child gw;
    ASSERT_TRUE(startGateway(gw, broker->port(), path("plant.json"), "gw1.log"));
    ASSERT_TRUE(waitGood("tarvik/a/0/setpoint", 5000));
    gw.kill(SIGTERM);
    const size_t mark = sub->count();
    ASSERT_TRUE(startGateway(gw, broker->port(), path("plant.json"), "gw2.log"));
    ASSERT_TRUE(waitGood("tarvik/a/0/setpoint", 5000, mark));
    std::this_thread::sleep_for(1s);
    const auto all = sub->messages();
    for (size_t i = mark; i < all.size(); ++i) {
        if (!all[i].topic.startsWith("tarvik/a/")) continue;
        const QJsonObject o = all[i].json();
        if (all[i].topic.endsWith("/link")) EXPECT_EQ(o["state"], "online");
        else EXPECT_EQ(o["quality"], "good") << all[i].topic.toStdString() << " " << all[i].payload.constData();
    }
}

// Two brokers bridged to each other, a gateway on each with its own
// controllers and prefix: a subscriber on one sees both, and a set
// published there reaches the other gateway's controller and comes back.
TEST_F(GatewayE2E, BridgedBrokersServeOnePlant) {
    QTemporaryDir otherDir;
    rig::Broker other(otherDir.path().toStdString());
    ASSERT_TRUE(other.start("connection to-first\naddress 127.0.0.1:" + std::to_string(broker->port()) +
                            "\ntopic plant/# both 1\ncleansession true\n"));
    const int a = addSim().port(), b = addSim().port();
    auto plantFile = [&](const QString &name, const QString &prefix, const QString &ctl) {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral(R"({"prefix": "%1", "defaults": {"pollIntervalMs": 200}, "controllers": [%2]})")
                    .arg(prefix, ctl).toUtf8());
        return path(name);
    };
    rig::Child gwA, gwB;
    ASSERT_TRUE(startGateway(gwA, broker->port(), plantFile("a.json", "plant/hall1", controllerJson("a1", a)), "a.log"));
    ASSERT_TRUE(startGateway(gwB, other.port(), plantFile("b.json", "plant/hall2", controllerJson("b1", b)), "b.log"));
    EXPECT_TRUE(waitGood("plant/hall1/a1/0/counter", 8000));
    EXPECT_TRUE(waitGood("plant/hall2/b1/0/counter", 8000)) << logOf("b.log");
    const QJsonObject r = set("plant/hall2/b1/0/setpoint", R"({"value": 77, "id": "far"})", "far");
    EXPECT_EQ(r["outcome"], "written");
    EXPECT_EQ(sims[1]->registers().word(0, 2, kSetpoint), 77);
    other.stop();
}

// Per-variable rates: the fast variable on every cyclic pass, two slow
// groups on their own interval; the requests a second are the blocks over
// their intervals.
TEST_F(GatewayE2E, PerVariableRatesCostTheirBlocks) {
    sim::Simulator &s = addSim();
    writePlant({QStringLiteral(R"({"name": "r", "port": %1, "variables": [
        {"name": "fast", "type": 6, "address": "0"},
        {"name": "slowA", "type": 6, "address": "100", "pollIntervalMs": 1000},
        {"name": "slowB", "type": 6, "address": "101", "pollIntervalMs": 1000},
        {"name": "slowC", "type": 6, "address": "300", "count": 2, "pollIntervalMs": 500}]})").arg(s.port())});
    rig::Child gw;
    ASSERT_TRUE(startGateway(gw, broker->port(), path("plant.json"), "gw.log"));
    for (const char *v : {"fast", "slowA", "slowB", "slowC"}) ASSERT_TRUE(waitGood(QStringLiteral("tarvik/r/0/%1").arg(v), 5000)) << v;
    std::this_thread::sleep_for(500ms);
    const uint64_t before = s.stats().requests;
    std::this_thread::sleep_for(8s);
    // One cyclic block every 200 ms, slowA and slowB in one block a second,
    // slowC's block twice a second: 5 + 1 + 2 = 8 a second.
    const double rate = double(s.stats().requests - before) / 8.0;
    EXPECT_NEAR(rate, 8.0, 0.8);
}

// What a GET on the loopback answers, headers and body; "" if nothing
// (HTTP/1.0: the server closes when done).
std::string httpGet(int port, const char *target) {
    const int fd = rig::connectToLoopback(port);
    std::string out;
    if (fd >= 0) {
        const timeval bound{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        const std::string req =
            std::string("GET ") + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
        close(fd);
    }
    return out;
}

// --simulate: the demo plant of three simulated controllers, no
// configuration, its panel where --http-listen puts it; a second gateway
// on that port is refused, told how to choose another.
TEST_F(GatewayE2E, SimulateRunsTheDemoPlant) {
    const int panel = rig::freePort();
    const std::string brokerAt = "127.0.0.1:" + std::to_string(broker->port());
    const std::string panelAt = "127.0.0.1:" + std::to_string(panel);
    const std::vector<std::string> argv{TARVIK_GATEWAY_PATH, "--simulate", "--broker", brokerAt,
                                        "--http-listen", panelAt};
    rig::Child gw;
    ASSERT_TRUE(gw.start(argv, path("gw.log").toStdString()));
    for (const char *n : {"press", "oven", "packer"}) {
        EXPECT_TRUE(waitGood(QStringLiteral("tarvik/%1/0/counter").arg(n), 5000)) << n << "\n" << logOf("gw.log");
        EXPECT_TRUE(waitLink(n, "online", 2000)) << n;
    }
    EXPECT_EQ(set("tarvik/oven/0/setpoint", R"({"value": 1200, "id": "demo"})", "demo")["outcome"], "written");
    const std::string controllers = httpGet(panel, "/api/controllers");
    EXPECT_NE(controllers.find("\"packer\""), std::string::npos) << controllers;

    rig::Child second;
    ASSERT_TRUE(second.start(argv, path("second.log").toStdString()));
    EXPECT_EQ(second.exitStatus(10000), 1);
    const std::string said = logOf("second.log");
    EXPECT_NE(said.find(panelAt + ": Address already in use: the port is taken; choose another with --http-listen"),
              std::string::npos)
        << said;
}
