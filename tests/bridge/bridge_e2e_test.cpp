// SPDX-License-Identifier: Apache-2.0
// tarvik-host bridge as a process, between a real mosquitto broker and
// in-process simulators, checked by a subscriber of its own.
#include "broker_test.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QJsonArray>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

namespace sim = tarvik::sim;
using rig::Message;

namespace {

constexpr int kSpeed = 100, kLimit = 101, kRecipe = 110, kTemp = 120, kLampsBit = 200 * 16;

std::string configFor(int port, int timeoutMs) {
    return R"({"host": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "timeoutMs": )" +
           std::to_string(timeoutMs) + R"(, "retryLimit": 1, "pollIntervalMs": 20, "frameFormat": "A",
  "variables": [
    {"name": "speed", "type": 6, "address": "100", "writable": true},
    {"name": "limit", "type": 6, "address": "101"},
    {"name": "recipe", "type": 6, "address": "110", "count": 3, "display": "signed", "writable": true},
    {"name": "lamps", "type": 2, "address": "2000", "count": 4, "writable": true},
    {"name": "temp", "type": 6, "address": "120", "format": "float32", "writable": true}]})";
}

// One controller (a simulator) and the bridge that serves it.
struct Plant {
    QString prefix;
    uint16_t port = 0;
    std::unique_ptr<sim::Simulator> sim;
    rig::Child bridge;
    std::vector<std::string> argv;  // to start the bridge again
    std::string log;
    sim::RegisterStore &regs() { return sim->registers(); }
    int bridgePid() const { return bridge.pid(); }
};

class BridgeE2E : public rig::BrokerTest {
protected:
    bool startSim(Plant &p) {
        sim::Options o;
        o.port = p.port;  // 0 the first time; the same port on a restart
        p.sim = std::make_unique<sim::Simulator>(o);
        std::string error;
        if (!p.sim->start(&error)) return ADD_FAILURE() << "simulator: " << error, false;
        p.port = p.sim->port();
        return true;
    }

    // A simulator and its bridge; `args` go to the bridge, `brokerPort`
    // chooses a listener other than the plain one.
    Plant &addPlant(const QString &prefix, int timeoutMs = 100, std::vector<std::string> args = {},
                    int brokerPort = 0) {
        plants.push_back(std::make_unique<Plant>());
        Plant &p = *plants.back();
        p.prefix = prefix;
        startSim(p);
        std::ofstream(path(logName(p) + ".json").toStdString()) << configFor(p.port, timeoutMs);
        std::vector<std::string> argv{TARVIK_HOST_PATH, "bridge", "--config", path(logName(p) + ".json").toStdString(),
                                      "--driver", TARVIK_DRIVER_PATH, "--broker",
                                      "127.0.0.1:" + std::to_string(brokerPort ? brokerPort : broker->port()),
                                      "--prefix", prefix.toStdString(), "--stale-after", "800", "--metrics-interval",
                                      "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        p.argv = argv;
        p.log = path(logName(p) + ".log").toStdString();
        p.bridge.start(p.argv, p.log);
        return p;
    }
    static QString logName(const Plant &p) { return QString(p.prefix).replace('/', '-'); }
    QByteArray logOf(const Plant &p) const { return fileText(logName(p) + ".log"); }
    bool online(const Plant &p, int timeoutMs) {
        return sub->waitFor([&](const Message &m) { return m.topic == p.prefix + "/status" && m.payload == "online"; },
                            timeoutMs);
    }

    bool waitValue(const Plant &p, const char *name, const QJsonValue &value, const char *quality = "good",
                   size_t from = 0) {
        QString topic = p.prefix + "/0/" + name;
        return waitJson(topic, [&](const QJsonObject &o) { return o["value"] == value && o["quality"] == quality; },
                        5000, nullptr, from);
    }
    QJsonObject result(const Plant &p, const char *name, const QByteArray &payload, const QByteArray &corr = {}) {
        size_t from = sub->count();
        EXPECT_TRUE(sub->publish(p.prefix + "/0/" + name + "/set", payload, corr));
        Message m;
        if (!sub->waitFor([&](const Message &x) { return x.topic == p.prefix + "/0/" + name + "/result"; }, 5000, &m,
                          from))
            return ADD_FAILURE() << "no result for " << name << " " << payload.constData(), QJsonObject();
        if (!corr.isEmpty()) EXPECT_EQ(m.correlation, corr);
        return m.json();
    }
    void bridgeReady(const Plant &p) {
        ASSERT_TRUE(waitJson(p.prefix + "/0/link", [](const QJsonObject &o) { return o["state"] == "online"; }))
            << "log: " << logOf(p).constData();
        ASSERT_TRUE(sub->waitFor([&](const Message &m) { return m.topic == p.prefix + "/status" && m.payload == "online"; },
                                 5000));
    }

    void TearDown() override {
        for (auto &p : plants) p->bridge.kill(SIGTERM);
    }

    std::vector<std::unique_ptr<Plant>> plants;
};

TEST_F(BridgeE2E, ValuesFollowTheSimulatorAndSetsReachIt) {
    Plant &p = addPlant("tarvik");
    bridgeReady(p);
    p.regs().setWord(0, 2, kSpeed, 1234);
    EXPECT_TRUE(waitValue(p, "speed", 1234));
    p.regs().setWord(0, 2, kSpeed, 1235);
    EXPECT_TRUE(waitValue(p, "speed", 1235));
    p.regs().setWord(0, 2, kRecipe + 1, 0xFFFE);
    EXPECT_TRUE(waitValue(p, "recipe", QJsonArray{0, -2, 0}));

    QJsonObject r = result(p, "speed", R"({"value": 777, "id": "req-1"})", "corr-1");
    EXPECT_EQ(r["outcome"], "written");
    EXPECT_EQ(r["id"], "req-1");
    EXPECT_EQ(p.regs().word(0, 2, kSpeed), 777);
    EXPECT_TRUE(waitValue(p, "speed", 777));

    EXPECT_EQ(result(p, "recipe", "[1, -2, 3]")["outcome"], "written");
    EXPECT_EQ(p.regs().word(0, 2, kRecipe), 1);
    EXPECT_EQ(p.regs().word(0, 2, kRecipe + 1), 0xFFFE);
    EXPECT_EQ(p.regs().word(0, 2, kRecipe + 2), 3);

    r = result(p, "lamps", "[true, false, true, true]");
    EXPECT_EQ(r["outcome"], "written");
    EXPECT_EQ(r["written"], 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.regs().bit(0, 2, kLampsBit + i), i != 1) << "bit " << i;
    // Sequence numbers tell results apart where there is no correlation data.
    EXPECT_GT(r["seq"].toDouble(), 2);

    // A float over two registers, the lower one first: 21.5 is 0x41AC0000.
    p.regs().setWord(0, 2, kTemp + 1, 0x41AC);
    EXPECT_TRUE(waitValue(p, "temp", 21.5));
    EXPECT_EQ(result(p, "temp", "3.25")["outcome"], "written");
    EXPECT_EQ(p.regs().word(0, 2, kTemp), 0);
    EXPECT_EQ(p.regs().word(0, 2, kTemp + 1), 0x4050);
}

TEST_F(BridgeE2E, RefusedAndMalformedSetsChangeNothing) {
    // A retained set would be carried out again on every reconnect.
    ASSERT_TRUE(sub->publish("tarvik/0/speed/set", "999", {}, true));
    Plant &p = addPlant("tarvik");
    p.regs().setWord(0, 2, kSpeed, 50);
    p.regs().setWord(0, 2, kLimit, 60);
    bridgeReady(p);
    EXPECT_TRUE(waitJson("tarvik/0/speed/result", [](const QJsonObject &o) {
        return o["outcome"] == "refused" && o["reason"].toString().contains("retained");
    }));
    // Published retained while the bridge is subscribed: the broker passes
    // it on live, without the flag unless the subscription keeps it.
    size_t live = sub->count();
    ASSERT_TRUE(sub->publish("tarvik/0/speed/set", R"({"value": 998, "id": "live"})", {}, true));
    EXPECT_TRUE(waitJson("tarvik/0/speed/result", [](const QJsonObject &o) {
        return o["id"] == "live" && o["outcome"] == "refused" && o["reason"].toString().contains("retained");
    }, 5000, nullptr, live));
    struct Case {
        const char *var;
        QByteArray payload;
        const char *reason;
    } cases[] = {
        {"limit", "5", "not writable"},
        {"nosuch", "5", "no variable nosuch"},
        {"speed", "abc", "not one JSON value"},
        {"speed", "1, 2", "not one JSON value"},
        {"speed", "70000", "integer 0..65535"},
        {"speed", "-5", "int16 takes negative numbers"},
        {"speed", "1.5", "integer"},
        {"speed", R"({"valu": 1})", "unknown field"},
        {"speed", R"({"id": 1})", "no \"value\""},
        {"recipe", "[1, 2, 3, 4]", "1..3 values"},
        {"recipe", "[40000]", "integer -32768..32767"},
        {"lamps", "2", "a bit takes"},
        {"temp", "true", "takes a number"},
        {"temp", R"("warm")", "float32"},
        {"speed", QByteArray(70000, '1'), "longer than 64 KiB"},
    };
    for (const Case &c : cases) {
        QJsonObject r = result(p, c.var, c.payload);
        EXPECT_EQ(r["outcome"], "refused") << c.var << " " << c.payload.constData();
        EXPECT_TRUE(r["reason"].toString().contains(c.reason)) << qPrintable(r["reason"].toString());
    }
    // Larger than the bridge takes at all: the broker drops it, and the
    // bridge goes on answering.
    ASSERT_TRUE(sub->publish("tarvik/0/speed/set", QByteArray(200000, '1')));
    EXPECT_EQ(result(p, "limit", "5")["outcome"], "refused");
    // A name whose result topic would pass MQTT's 65535 bytes gets no
    // answer, and holds up none of the answers after it.
    ASSERT_TRUE(sub->publish("tarvik/0/" + QString(65520, 'x') + "/set", "5"));
    EXPECT_EQ(result(p, "limit", "5")["outcome"], "refused");
    int tooLong = 0;
    for (const Message &m : sub->messages())
        tooLong += m.topic == "tarvik/0/speed/result" && m.payload.contains("longer than 64 KiB");
    EXPECT_EQ(tooLong, 1);
    EXPECT_EQ(p.regs().word(0, 2, kSpeed), 50);
    EXPECT_EQ(p.regs().word(0, 2, kLimit), 60);
    EXPECT_EQ(p.regs().word(0, 2, kRecipe), 0);
    EXPECT_TRUE(waitJson("tarvik/metrics", [](const QJsonObject &o) { return o["setsRefused"].toInt() >= 11; }));
}

// The peak resident memory of a process, in bytes.
long peakBytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    return -1;
}

// MQTT 3.1.1 has no maximum packet size to announce, so the broker hands
// a huge set on (unless its message_size_limit says otherwise); the bridge
// lets go of it on arrival instead of copying it on the way to a refusal.
TEST_F(BridgeE2E, AHugeSetUnderMqtt311IsRefusedWithoutCopies) {
    Plant &p = addPlant("big", 100, {"--mqtt-version", "3.1.1"});
    bridgeReady(p);
    const long before = peakBytes(p.bridgePid());
    const int huge = 64 << 20;
    size_t from = sub->count();
    ASSERT_TRUE(sub->publish("big/0/speed/set", QByteArray(huge, '1')));
    Message m;
    ASSERT_TRUE(sub->waitFor([](const Message &x) { return x.topic == "big/0/speed/result"; }, 20000, &m, from));
    EXPECT_TRUE(m.json()["reason"].toString().contains("longer than 64 KiB")) << m.payload.constData();
    // The client library holds it twice (the packet and the message it
    // hands over); the bridge adds no copy of its own.
    EXPECT_LT(peakBytes(p.bridgePid()) - before, huge * 5 / 2);
}

bool waitUntil(const std::function<bool()> &cond, int timeoutMs) {
    auto end = rig::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (rig::Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

TEST_F(BridgeE2E, BrokerRestartRepublishesAndKeepsTheOutcomeOfAWriteInFlight) {
    Plant &p = addPlant("tarvik", 3000);
    bridgeReady(p);
    ASSERT_TRUE(waitValue(p, "limit", 0));
    // A write whose reply takes 1.5 s is on the wire when the broker goes.
    sim::Faults slow;
    slow.delayMs = 1500;
    p.sim->setFaults(slow);
    ASSERT_TRUE(sub->publish("tarvik/0/speed/set", R"({"value": 4321, "id": "in-flight"})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    broker->stop();
    sub.reset();
    p.regs().setWord(0, 2, kLimit, 99);
    EXPECT_TRUE(waitUntil([&] { return p.regs().word(0, 2, kSpeed) == 4321; }, 5000));
    p.sim->setFaults(sim::Faults{});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The bridge is held while the broker comes back and the subscriber
    // subscribes, so what the bridge sends on return cannot pass unseen.
    ::kill(p.bridgePid(), SIGSTOP);
    ASSERT_TRUE(broker->start());
    sub = std::make_unique<rig::Subscriber>(broker->port(), "#");
    ASSERT_TRUE(waitUntil([&] { return sub->publish("probe", "1") && sub->count() > 0; }, 5000));
    ::kill(p.bridgePid(), SIGCONT);

    Message m;
    EXPECT_TRUE(sub->waitFor([](const Message &x) { return x.topic == "tarvik/0/speed/result"; }, 10000, &m));
    EXPECT_EQ(m.json()["outcome"], "written");
    EXPECT_EQ(m.json()["id"], "in-flight");
    // The broker kept nothing: values, link and status come again.
    EXPECT_TRUE(waitValue(p, "limit", 99));
    EXPECT_TRUE(waitValue(p, "speed", 4321));
    EXPECT_TRUE(sub->waitFor([](const Message &x) { return x.topic == "tarvik/status" && x.payload == "online"; }, 5000));
    EXPECT_TRUE(waitJson("tarvik/0/link", [](const QJsonObject &o) { return o["state"] == "online"; }));
    EXPECT_TRUE(waitJson("tarvik/metrics", [](const QJsonObject &o) { return o["brokerReconnects"].toInt() >= 1; }));
}

TEST_F(BridgeE2E, ControllerStopAndRestartNeverShowAnOldValueAsGood) {
    Plant &p = addPlant("tarvik");
    p.regs().setWord(0, 2, kSpeed, 10);
    bridgeReady(p);
    ASSERT_TRUE(waitValue(p, "speed", 10));
    size_t from = sub->count();
    p.sim.reset();
    auto stoppedAt = rig::Clock::now();
    EXPECT_TRUE(waitJson("tarvik/0/link", [](const QJsonObject &o) { return o["state"] != "online"; }, 5000, nullptr,
                         from));
    EXPECT_TRUE(waitValue(p, "speed", 10, "stale", from));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    size_t restartAt = sub->count();
    ASSERT_TRUE(startSim(p));
    p.regs().setWord(0, 2, kSpeed, 11);
    EXPECT_TRUE(waitValue(p, "speed", 11, "good", restartAt));
    EXPECT_TRUE(waitJson("tarvik/0/link", [](const QJsonObject &o) { return o["state"] == "online"; }, 5000, nullptr,
                         restartAt));
    // Once the stale age has passed, nothing said "good" until the restart.
    auto msgs = sub->messages();
    for (size_t i = from; i < restartAt; ++i)
        if (msgs[i].at > stoppedAt + std::chrono::milliseconds(1000) && msgs[i].topic.startsWith("tarvik/0/"))
            EXPECT_NE(msgs[i].json()["quality"], "good") << qPrintable(msgs[i].topic) << " " << msgs[i].payload.constData();
    Message link;
    ASSERT_TRUE(waitJson("tarvik/0/link", [](const QJsonObject &o) { return o["state"] != "online"; }, 100, &link, from));
    EXPECT_FALSE(link.json()["cause"].toString().isEmpty());
}

TEST_F(BridgeE2E, ThreeBridgesIntoOneBrokerUnderTheirOwnPrefixes) {
    // The middle one speaks MQTT 3.1.1: no correlation data, the id in the
    // payload comes back instead.
    addPlant("plant/cell-a");
    addPlant("plant/cell-b", 100, {"--mqtt-version", "3.1.1"});
    addPlant("plant/cell-c");
    for (int i = 0; i < 3; ++i) {
        bridgeReady(*plants[size_t(i)]);
        plants[size_t(i)]->regs().setWord(0, 2, kSpeed, uint16_t(1000 + i));
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(waitValue(*plants[size_t(i)], "speed", 1000 + i)) << i;
    QJsonObject r = result(*plants[1], "speed", R"({"value": 5, "id": 31})");
    EXPECT_EQ(r["outcome"], "written");
    EXPECT_EQ(r["id"], 31);
    EXPECT_EQ(plants[0]->regs().word(0, 2, kSpeed), 1000);
    EXPECT_EQ(plants[1]->regs().word(0, 2, kSpeed), 5);
    EXPECT_EQ(plants[2]->regs().word(0, 2, kSpeed), 1002);
    // A bridge that dies without a word: the broker's last will says so,
    // and only for its own prefix.
    size_t from = sub->count();
    plants[2]->bridge.kill(SIGKILL);
    EXPECT_TRUE(sub->waitFor([](const Message &m) { return m.topic == "plant/cell-c/status" && m.payload == "offline"; },
                             5000, nullptr, from));
    for (const Message &m : sub->messages())
        if (m.topic == "plant/cell-a/status" || m.topic == "plant/cell-b/status") EXPECT_EQ(m.payload, "online");
}

TEST_F(BridgeE2E, PasswordFromTheEnvironmentOrAFileNeverFromTheCommandLineNorInTheLog) {
    const std::string secret = "s3cret-Pw", pwFile = path("passwords").toStdString();
    ASSERT_EQ(system(("mosquitto_passwd -b -c " + pwFile + " bridgeuser " + secret + " 2>/dev/null").c_str()), 0);
    const int guarded = rig::freePort();
    broker->stop();
    ASSERT_TRUE(broker->start("listener " + std::to_string(guarded) +
                              " 127.0.0.1\nallow_anonymous false\npassword_file " + pwFile + "\n"));
    sub = std::make_unique<rig::Subscriber>(broker->port(), "#");
    std::ofstream(path("secret").toStdString()) << secret << "\n";
    QFile::setPermissions(path("secret"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    setenv("TARVIK_TEST_BROKER_PW", secret.c_str(), 1);
    setenv("TARVIK_TEST_WRONG_PW", "not-it", 1);
    Plant &env = addPlant("by-env", 100, {"--username", "bridgeuser", "--password-env", "TARVIK_TEST_BROKER_PW"}, guarded);
    Plant &file = addPlant("by-file", 100, {"--username", "bridgeuser", "--password-file", path("secret").toStdString()},
                           guarded);
    Plant &wrong = addPlant("wrong", 100, {"--username", "bridgeuser", "--password-env", "TARVIK_TEST_WRONG_PW"}, guarded);
    Plant &argv = addPlant("argv", 100, {"--username", "bridgeuser", "--password", secret}, guarded);
    EXPECT_TRUE(online(env, 5000));
    EXPECT_TRUE(online(file, 5000));
    EXPECT_EQ(argv.bridge.exitStatus(5000), 2);
    EXPECT_TRUE(logOf(argv).contains("never taken on the command line")) << logOf(argv).constData();
    EXPECT_FALSE(online(wrong, 1500));
    EXPECT_TRUE(logOf(wrong).contains("refused")) << logOf(wrong).constData();
    for (const Plant *p : {&env, &file, &wrong, &argv})
        EXPECT_FALSE(logOf(*p).contains(secret.c_str())) << logName(*p).toStdString();
}

TEST_F(BridgeE2E, TlsWithTheBrokersCaAndAClientCertificate) {
    const std::string d = path("").toStdString();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::ofstream(d + "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::string make = "cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.crt -days 2 -subj /CN=ca" +
        " && openssl req -x509" + ec + "-keyout other.key -out other.crt -days 2 -subj /CN=other" +
        " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=127.0.0.1" +
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
        " -extfile san.ext && openssl req" + ec + "-keyout client.key -out client.csr -subj /CN=bridge" +
        " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2";
    if (system((make + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "openssl cannot make certificates here";
    const int tls = rig::freePort();
    broker->stop();
    ASSERT_TRUE(broker->start("listener " + std::to_string(tls) + " 127.0.0.1\nallow_anonymous true\ncafile " + d +
                              "ca.crt\ncertfile " + d + "server.crt\nkeyfile " + d +
                              "server.key\nrequire_certificate true\n"));
    sub = std::make_unique<rig::Subscriber>(broker->port(), "#");
    Plant &good = addPlant("tls", 100, {"--tls-ca", d + "ca.crt", "--tls-cert", d + "client.crt", "--tls-key",
                                        d + "client.key"}, tls);
    std::ofstream(d + "junk.crt") << "not a certificate\n";
    const std::vector<std::string> pair{"--tls-cert", d + "client.crt", "--tls-key", d + "client.key"};
    auto with = [&](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Each failure says which check failed, once, not once per attempt.
    const struct {
        const char *prefix;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"no-cert", {"--tls-ca", d + "ca.crt"}, "the broker wants a client certificate"},
        {"plain", {}, "a TLS listener? give --tls-ca"},
        {"wrong-ca", with({"--tls-ca", d + "other.crt"}, pair), "does not check out against --tls-ca"},
        {"junk-ca", with({"--tls-ca", d + "junk.crt"}, pair), "junk.crt: no CA certificate in it"},
        {"mismatch", {"--tls-ca", d + "ca.crt", "--tls-cert", d + "client.crt", "--tls-key", d + "server.key"},
         "do not belong together"},
    };
    std::vector<Plant *> failing;
    for (const auto &c : cases) failing.push_back(&addPlant(c.prefix, 100, c.args, tls));
    EXPECT_TRUE(online(good, 5000)) << logOf(good).constData();
    // The wrong name: the certificate is for 127.0.0.1, not for localhost.
    Plant &named = addPlant("wrong-name", 100, with({"--tls-ca", d + "ca.crt"}, pair), 0);
    named.bridge.kill(SIGTERM);
    named.argv[std::find(named.argv.begin(), named.argv.end(), "--broker") - named.argv.begin() + 1] =
        "localhost:" + std::to_string(tls);
    named.bridge.start(named.argv, named.log);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (size_t i = 0; i < failing.size(); ++i) {
        QByteArray log = logOf(*failing[i]);
        EXPECT_TRUE(log.contains(cases[i].says)) << cases[i].prefix << ": " << log.constData();
        EXPECT_EQ(log.count("no connection"), 1) << log.constData();
        EXPECT_FALSE(log.contains("A TLS error occurred")) << log.constData();
    }
    EXPECT_TRUE(logOf(named).contains("is not for localhost (wrong name")) << logOf(named).constData();
}

// A flood of sets at QoS 1: the bridge reads no more than it can answer
// and the broker holds the rest, so every set the bridge takes gets its
// result, a well-behaved client's too. With a big enough queue the broker
// drops nothing; with mosquitto's default (1000 a client) what the bridge
// never saw is among what the broker counts as dropped.
TEST_F(BridgeE2E, AFloodOfSetsIsHeldBackNotDropped) {
    for (const bool bigQueue : {true, false}) {
        SCOPED_TRACE(bigQueue ? "max_queued_messages 100000" : "default queue");
        for (auto &p : plants) p->bridge.kill(SIGTERM);
        plants.clear();
        broker->stop();
        ASSERT_TRUE(broker->start(bigQueue ? "sys_interval 1\nmax_queued_messages 100000\n" : "sys_interval 1\n"));
        sub = std::make_unique<rig::Subscriber>(broker->port(), "tarvik/+");  // status and metrics
        rig::Subscriber results(broker->port(), "tarvik/0/+/result"), dropped(broker->port(), "$SYS/broker/publish/messages/dropped");
        Plant &p = addPlant("tarvik");
        ASSERT_TRUE(online(p, 5000));
        rig::Subscriber flood(broker->port(), "none");
        ASSERT_TRUE(waitUntil([&] { return flood.publish("probe", "1") && results.publish("probe", "1"); }, 5000));
        constexpr int kFlood = 15000;
        for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(flood.publish("tarvik/0/recipe/set", "[1, 2, 3]"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const char *id : {"calm-1", "calm-2", "calm-3"})
            ASSERT_TRUE(results.publish("tarvik/0/speed/set", QByteArray(R"({"value": 7, "id": ")") + id + "\"}"));
        const auto calmSent = rig::Clock::now();
        // Sent and acknowledged by the broker: from here on it is the broker's.
        ASSERT_TRUE(waitUntil([&] { return flood.outstanding() == 0 && results.outstanding() == 0; }, 30000));
        double calmSeconds = -1;
        if (bigQueue) {
            for (const char *id : {"calm-1", "calm-2", "calm-3"})
                EXPECT_TRUE(results.waitFor([&](const Message &m) { return m.json()["id"] == id; }, 60000)) << id;
            calmSeconds = std::chrono::duration<double>(rig::Clock::now() - calmSent).count();
        }
        // Settled: the metrics' count of sets stands still and matches the results.
        Message m;
        int sets = -1;
        for (int i = 0; i < 60; ++i) {
            if (!sub->waitFor([](const Message &x) { return x.topic == "tarvik/metrics"; }, 3000, &m, sub->count()))
                continue;
            const int now = m.json()["sets"].toInt();
            if (now == sets && (!bigQueue || results.count() >= size_t(now))) break;
            sets = now;
        }
        EXPECT_EQ(m.json()["setsDroppedUnread"].toInt(), 0) << m.payload.constData();
        EXPECT_EQ(m.json()["resultsDropped"].toInt(), 0) << m.payload.constData();
        // With the default queue the broker may drop results on their way
        // to this test's subscriber too, so only the big queue counts them.
        if (bigQueue) EXPECT_EQ(results.count(), size_t(sets)) << m.payload.constData();
        // $SYS comes retained and then every second: the newest counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_GT(dropped.count(), 0u);
        const Message d = dropped.messages().back();
        std::printf("     (%s: the bridge took and answered %d of %d sets, the well-behaved ones after %.1f s; "
                    "the broker counts %s dropped; %s)\n",
                    bigQueue ? "queue of 100000" : "default queue", sets, kFlood + 3, calmSeconds,
                    d.payload.constData(), m.payload.constData());
        if (bigQueue) EXPECT_GE(sets, kFlood + 3);  // QoS 1: at least once
        else EXPECT_GE(d.payload.toInt(), kFlood + 3 - sets);
    }
}

// A broker that stops answering (stopped, not gone: the connection stays
// open) is found by the keep-alive, and the log says so.
TEST_F(BridgeE2E, AKeepAliveLossIsNamed) {
    Plant &p = addPlant("quiet", 100, {"--keepalive", "5"});
    bridgeReady(p);
    ::kill(broker->pid(), SIGSTOP);
    EXPECT_TRUE(waitUntil([&] { return logOf(p).contains("keep-alive of 5 s"); }, 20000)) << logOf(p).constData();
    ::kill(broker->pid(), SIGCONT);
    EXPECT_FALSE(logOf(p).contains("Unknown error")) << logOf(p).constData();
}

TEST_F(BridgeE2E, APersistentSessionKeepsTheSetsSentWhileTheBridgeWasAway) {
    Plant &p = addPlant("keep", 100, {"--persistent-session"});
    p.regs().setWord(0, 2, kSpeed, 1);
    bridgeReady(p);
    p.bridge.kill(SIGKILL);
    ASSERT_TRUE(sub->waitFor([](const Message &m) { return m.topic == "keep/status" && m.payload == "offline"; }, 5000));
    ASSERT_TRUE(sub->publish("keep/0/speed/set", R"({"value": 321, "id": "while-away"})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(p.regs().word(0, 2, kSpeed), 1);
    p.bridge.start(p.argv, p.log);
    EXPECT_TRUE(waitJson("keep/0/speed/result", [](const QJsonObject &o) {
        return o["outcome"] == "written" && o["id"] == "while-away";
    }));
    EXPECT_EQ(p.regs().word(0, 2, kSpeed), 321);
}

// Two bridges started with one client id take the session from each other
// in turn: each log tells every loss, not "connected" over and over.
TEST_F(BridgeE2E, EveryLossOfTheBrokerIsLogged) {
    Plant &first = addPlant("twin-a", 100, {"--client-id", "twin"});
    ASSERT_TRUE(online(first, 5000));
    Plant &second = addPlant("twin-b", 100, {"--client-id", "twin"});
    EXPECT_TRUE(waitUntil([&] { return logOf(first).count("connection lost") >= 2; }, 10000)) << logOf(first).constData();
    for (const Plant *p : {&first, &second}) {
        QByteArray log = logOf(*p);
        EXPECT_GE(log.count("connection lost"), log.count("connected to") - 1) << log.constData();
    }
}

TEST_F(BridgeE2E, BrokerAndControllerDownTogether) {
    Plant &p = addPlant("tarvik");
    p.regs().setWord(0, 2, kSpeed, 10);
    bridgeReady(p);
    ASSERT_TRUE(waitValue(p, "speed", 10));
    broker->stop();
    sub.reset();
    p.sim.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The broker first: the bridge comes back to it with the machine still gone.
    ASSERT_TRUE(broker->start());
    sub = std::make_unique<rig::Subscriber>(broker->port(), "#");
    EXPECT_TRUE(waitValue(p, "speed", 10, "stale"));
    EXPECT_TRUE(waitJson("tarvik/0/link", [](const QJsonObject &o) { return o["state"] != "online"; }));
    ASSERT_TRUE(startSim(p));
    p.regs().setWord(0, 2, kSpeed, 11);
    EXPECT_TRUE(waitValue(p, "speed", 11));
    EXPECT_TRUE(waitJson("tarvik/0/link", [](const QJsonObject &o) { return o["state"] == "online"; }));
    for (const Message &m : sub->messages())
        if (m.topic == "tarvik/0/speed" && m.json()["quality"] == "good") EXPECT_NE(m.json()["value"], 10);
}

TEST(BridgeCommandLine, BadSettingsAreRefusedWithTheReason) {
    QTemporaryDir dir;
    const std::string log = dir.filePath("out.log").toStdString();
    // A configuration whose one variable has this name (JSON text).
    auto named = [&](const std::string &file, const std::string &name) {
        const std::string path = dir.filePath(QString::fromStdString(file)).toStdString();
        std::ofstream(path) << R"({"variables": [{"name": ")" << name << R"(", "type": 6, "address": "0"}]})";
        return path;
    };
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--prefix", "a/+"}, "topic levels"},
        {{"--prefix", "a//b"}, "topic levels"},
        {{"--broker", "host:99999"}, "expected HOST"},
        {{"--mqtt-version", "4"}, "3.1.1 or 5"},
        {{"--keepalive", "1"}, "keepalive"},
        {{"--tls-cert", "c.pem"}, "go together"},
        {{"--tls-cert", "c.pem", "--tls-key", "k.pem"}, "needs --tls-ca"},
        {{"--password-env", "TARVIK_TEST_UNSET_VAR", "--username", "u"}, "is not set"},
        {{"--password-file", "/nonexistent/pw", "--username", "u"}, "/nonexistent/pw"},
        {{"--password-env", "HOME"}, "needs --username"},
        {{"--password", "hunter2"}, "never taken on the command line"},
        {{"--heartbeat", "0"}, "heartbeat"},
        {{"stray"}, "takes no arguments"},
        {{"--tls-ca", "/nonexistent/ca.crt"}, "--tls-ca /nonexistent/ca.crt: "},
        {{"--tls-ca", named("ca.pem", "x"), "--tls-cert", named("c.pem", "x"), "--tls-key", named("k.pem", "x")},
         "k.pem: readable by every user"},
        {{"--tls-ca", "/dev/zero"}, "--tls-ca /dev/zero: not a regular file"},
        {{"--prefix", "$SYS/plant"}, "may not start with $"},
        // Its value would land on the controller link's topic.
        {{"--config", named("link.json", "link")}, "\"link\" is the topic"},
        {{"--config", named("set.json", "set")}, "\"set\" is the topic"},
        {{"--config", named("result.json", "result")}, "\"result\" is the topic"},
        {{"--config", named("status.json", "status")}, "\"status\" is the topic"},
        {{"--config", named("metrics.json", "metrics")}, "\"metrics\" is the topic"},
        // Not text a broker takes in a topic: a control character, and a NUL
        // that would cut the topic short.
        {{"--config", named("tab.json", "a\\tb")}, "cannot be a topic level"},
        {{"--config", named("nul.json", "a\\u0000b")}, "cannot be a topic level"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{TARVIK_HOST_PATH, "bridge", "--simulate", "--driver", TARVIK_DRIVER_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ofstream(log, std::ios::trunc).close();
        rig::Child host;
        ASSERT_TRUE(host.start(argv, log));
        EXPECT_EQ(host.exitStatus(5000), 2) << c.says;
        std::ifstream in(log);
        std::string out((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    }
}

}  // namespace

namespace {

// A broker address whose accept queue is full: the kernel drops the SYNs,
// so a connect to it blocks for as long as the kernel retries (minutes).
struct BlackHole {
    int listener = -1, port = 0;
    std::vector<int> queued;
    BlackHole() {
        listener = rig::listenOnLoopback(0, &port);
        for (int i = 0; i < 4; ++i) queued.push_back(rig::connectToLoopback(port, true));
    }
    ~BlackHole() {
        for (int fd : queued) close(fd);
        close(listener);
    }
    // Connections waiting for an answer to their SYN, ours among them.
    int connecting() const {
        std::ifstream tcp("/proc/net/tcp");
        std::string line, local, remote, state;
        char port4[8];
        snprintf(port4, sizeof port4, ":%04X", port);
        int n = 0;
        for (std::getline(tcp, line); std::getline(tcp, line);) {
            std::istringstream(line) >> local >> local >> remote >> state;
            n += remote.size() > 5 && remote.compare(remote.size() - 5, 5, port4) == 0 && state == "02";
        }
        return n;
    }
};

TEST(BridgeCommandLine, SigtermEndsTheBridgeWhileItsBrokerConnectHangs) {
    QTemporaryDir dir;
    BlackHole hole;
    const int before = hole.connecting();
    rig::Child host;
    ASSERT_TRUE(host.start({TARVIK_HOST_PATH, "bridge", "--simulate", "--driver", TARVIK_DRIVER_PATH, "--broker",
                            "127.0.0.1:" + std::to_string(hole.port)},
                           dir.filePath("out.log").toStdString()));
    // Stopped while the connect waits, not before the bridge is up: the
    // count of half-open connections shows the bridge's SYN, but the probes'
    // own may settle meanwhile (seen under valgrind), so after a bound the
    // signal goes anyway; the black hole keeps the connect hanging for minutes.
    auto end = rig::Clock::now() + std::chrono::seconds(5);
    while (hole.connecting() <= before && rig::Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.exitStatus(10000), 0);
}

}  // namespace
