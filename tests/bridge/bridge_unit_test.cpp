// SPDX-License-Identifier: Apache-2.0
// The bridge's parts without a broker or a driver: payloads, the trackers
// fed with exchanges, and what the bridge publishes when.
#include "bridge.h"
#include "link_tracker.h"
#include "mqtt_client.h"
#include "payloads.h"

#include <tarvik/runtime/runtime.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <iterator>
#include <map>

using namespace tarvik::host::bridge;
namespace rt = tarvik::runtime;

namespace {

rt::Variable var(const char *name, int type, const char *address, int count = 1, const char *display = "") {
    rt::Variable v;
    v.name = name;
    v.regType = type;
    v.address = address;
    v.count = count;
    v.display = display;
    v.writable = true;
    return v;
}

rt::Variable wide(const char *format, int count) {
    rt::Variable v = var("n", 6, "0", count);
    v.format = format;
    return v;
}

QJsonObject json(const QByteArray &b) { return QJsonDocument::fromJson(b).object(); }

// A set payload becomes the runtime's write text; what the text means is
// the runtime's to judge (checkWrite), what the JSON means is the bridge's.
TEST(BridgePayloads, SetPayloadsBecomeWriteText) {
    struct Case {
        rt::Variable v;
        QByteArray payload;
        const char *text;
    } cases[] = {
        {var("w", 6, "0"), "7", "7"},
        {var("w", 6, "0"), "65535", "65535"},
        {var("w", 6, "0"), R"({"value": 258, "id": 9})", "258"},
        {var("w", 6, "0"), R"("0x10")", "0x10"},  // the host's write syntax
        {var("r", 6, "0", 3, "signed"), "[1, -2]", "1,-2"},
        {var("b", 0, "0", 4), "[true, 0, 1, false]", "1,0,1,0"},
        {var("b", 0, "0"), "true", "1"},
        // Integers as written: Qt's double would round 12345678901234567
        // and its shortest text for 1000000 is "1e+06".
        {wide("int32", 2), "1000000", "1000000"},
        {wide("int64", 4), "1e11", "100000000000"},
        {wide("int64", 4), "12345678901234567", "12345678901234567"},
        {wide("uint64", 4), R"({"id": 5, "value": 18446744073709551615})", "18446744073709551615"},
        {wide("int64", 4), "-9007199254740993", "-9007199254740993"},
        {wide("int32", 2), "-2.0e0", "-2"},
        {wide("int32", 2), "1.5", "1.5"},  // the runtime refuses it, naming the format
        {wide("int64", 8), "[9007199254740993, -1]", "9007199254740993,-1"},
        {wide("float32", 2), R"("21.5")", "21.5"},
    };
    for (const Case &c : cases) {
        SetRequest r;
        QString error;
        ASSERT_TRUE(parseSetPayload(c.v, c.payload, &r, &error)) << c.payload.constData() << ": " << qPrintable(error);
        EXPECT_EQ(r.text, c.text) << c.payload.constData();
    }
    SetRequest r;
    QString error;
    ASSERT_TRUE(parseSetPayload(var("w", 6, "0"), R"({"value": 1, "id": "x"})", &r, &error));
    EXPECT_EQ(r.id, QJsonValue("x"));
    ASSERT_TRUE(parseSetPayload(var("w", 6, "0"), "1", &r, &error));
    EXPECT_TRUE(r.id.isUndefined());
}

TEST(BridgePayloads, SetPayloadsRefusedWithTheReason) {
    struct Case {
        rt::Variable v;
        QByteArray payload;
        const char *reason;
    } cases[] = {
        // As on the command line: a negative number is no unsigned word's value.
        {var("w", 6, "0"), "-5", "a word takes an integer 0..65535; int16 takes negative numbers"},
        {var("w", 6, "0"), "70000", "a word takes an integer 0..65535"},
        {var("r", 6, "0", 3, "signed"), "[40000]", "a word takes an integer -32768..32767"},
        {var("r", 6, "0", 3), "[1, 2, 3, 4]", "r takes 1..3 values"},
        {var("b", 0, "0"), "2", "a bit takes true, false, 0 or 1"},
        {wide("int32", 2), R"({"value": 1, "value": 2})", "\"value\" given twice"},
        {wide("float32", 2), "true", "n takes a number, a string or an array of them"},
        {var("w", 6, "0"), R"({"valu": 1})", "unknown field \"valu\""},
        {var("w", 6, "0"), "1, 2", "payload is not one JSON value"},
    };
    for (const Case &c : cases) {
        SetRequest r;
        QString error;
        EXPECT_FALSE(parseSetPayload(c.v, c.payload, &r, &error)) << c.payload.constData();
        EXPECT_TRUE(error.startsWith(c.reason)) << c.payload.constData() << ": " << qPrintable(error);
    }
}

TEST(BridgePayloads, PrefixesOverlapLevelByLevel) {
    struct Case {
        const char *a, *b;
        bool overlap;
    } cases[] = {
        {"p", "p", true},         {"p", "p/0", true},      {"plant/a", "plant/a/b/c", true},
        {"p", "p0", false},       {"plant/a", "plant/b", false}, {"a/p", "p", false},
        {"plant/a", "plant", true},
    };
    for (const Case &c : cases) EXPECT_EQ(topicPrefixesOverlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
    for (const char *w : {"set", "result", "link", "status", "metrics"}) EXPECT_TRUE(reservedTopicWord(w)) << w;
    EXPECT_FALSE(reservedTopicWord("settings"));
}

TEST(BridgePayloads, SetTopics) {
    struct Case {
        const char *topic;
        bool ok;
        int station;
    } cases[] = {
        {"p/q/3/speed/set", true, 3},   {"p/q/0/speed/set", true, 0},   {"p/q/256/speed/set", false, 0},
        {"p/q/03/speed/set", false, 0}, {"p/q/x/speed/set", false, 0},  {"p/q/3/speed/get", false, 0},
        {"p/q/3/a/b/set", false, 0},    {"other/3/speed/set", false, 0}, {"p/q/-1/speed/set", false, 0},
    };
    for (const Case &c : cases) {
        int station = -1;
        QString name;
        EXPECT_EQ(parseSetTopic("p/q", c.topic, &station, &name), c.ok) << c.topic;
        if (c.ok) { EXPECT_EQ(station, c.station) << c.topic; }
        if (c.ok) { EXPECT_EQ(name, "speed"); }
    }
    int station = 0;
    QString name;
    const QString longest = "p/q/3/" + QString(65535 - 13, 'x');  // its result topic: 65535 bytes
    EXPECT_TRUE(parseSetTopic("p/q", longest + "/set", &station, &name));
    EXPECT_FALSE(parseSetTopic("p/q", longest + "x/set", &station, &name));
    EXPECT_TRUE(prefixOk("plant/cell-a"));
    for (const char *bad : {"", "a//b", "a/+", "#", "a/", "$SYS/plant", "a\tb"}) EXPECT_FALSE(prefixOk(bad)) << bad;
}

// The value payload is written by hand (it goes out for every change):
// byte for byte what Qt's writer makes of the same object.
TEST(BridgePayloads, ValuePayloadsAreQtsCompactJson) {
    auto sample = [](rt::Quality q, int64_t at, std::vector<int> raw, std::string value) {
        rt::Value v;
        v.quality = q;
        v.timestampMs = at;
        v.known = at > 0 || q == rt::Quality::writePending;
        v.raw = std::move(raw);
        v.json = std::move(value);
        return sampleOf(v);
    };
    const VarSample samples[] = {
        sample(rt::Quality::neverRead, -1, {0}, "null"),
        sample(rt::Quality::writePending, -1, {7}, "7"),  // written, never read: no value yet
        sample(rt::Quality::good, 1798620619123, {65534}, "-2"),
        sample(rt::Quality::stale, 1798620619123, {1, 0, 1}, "[true,false,true]"),
        sample(rt::Quality::good, 1798620619001, {0x4641, 0x0022}, R"("AF\"\u0001")"),
        sample(rt::Quality::failed, 1798620619001, {0, 0x41ac}, "21.5"),
    };
    for (const VarSample &s : samples) {
        const bool has = s.goodAtMs > 0;
        QJsonArray raw;
        for (int u : s.raw) raw.append(u);
        const QJsonValue value = QJsonDocument::fromJson("[" + QByteArray::fromStdString(s.json) + "]").array().at(0);
        const QJsonObject o{{"value", value},
                            {"raw", raw},
                            {"quality", rt::qualityName(s.quality)},
                            {"ts", has ? QJsonValue(isoTime(s.goodAtMs)) : QJsonValue()}};
        EXPECT_EQ(valuePayload(s), QJsonDocument(o).toJson(QJsonDocument::Compact)) << s.json;
        if (!has) {
            EXPECT_TRUE(s.raw.empty() && s.json == "null");
        }
    }
    EXPECT_EQ(valuePayload(samples[2]), R"({"quality":"good","raw":[65534],"ts":"2026-12-30T08:50:19.123Z","value":-2})");
    double d = 0;
    EXPECT_TRUE(scalarOf("21.5", &d) && d == 21.5);
    for (const char *no : {"null", "true", "[1,2]", "\"12\""}) EXPECT_FALSE(scalarOf(no, &d)) << no;
}

struct Sent {
    QString topic;
    QByteArray payload;
    bool retain;
    QByteArray correlation;
};

struct FakeOutlet : Outlet {
    bool up = true;
    int budget = -1;  // publishes taken before the in-flight bound refuses; -1: no bound
    std::vector<Sent> sent;
    bool connected() const override { return up; }
    bool publish(const QString &t, const QByteArray &p, bool retain, const QByteArray &c) override {
        if (!up || budget == 0) return false;
        if (budget > 0) --budget;
        sent.push_back({t, p, retain, c});
        return true;
    }
    size_t count(const QString &topic) const {
        return size_t(std::count_if(sent.begin(), sent.end(), [&](const Sent &s) { return s.topic == topic; }));
    }
    std::vector<Sent> take(const QString &topic) {
        std::vector<Sent> out;
        for (const Sent &s : sent)
            if (s.topic == topic) out.push_back(s);
        sent.clear();
        return out;
    }
};

// The runtime's side: the value with the quality it derived, and writes
// whose outcome the test decides.
struct FakeController : Controller {
    rt::Value now;
    struct Write {
        rt::WriteOutcome outcome;
        std::vector<rt::UnitState> units;
    };
    std::map<uint64_t, Write> writes;
    // The runtime's own refusal of a text, as checkWrite gives it.
    bool checkWrite(size_t, const std::string &text, std::string *error) const override {
        if (text != "warm") return true;
        return *error = "\"warm\": float32 takes a number", false;
    }
    uint64_t queueWrite(size_t, const std::string &text, std::string *) override {
        const uint64_t ticket = writes.size() + 1;
        writes[ticket].outcome.state = rt::WriteState::pending;
        writes[ticket].units.assign(size_t(std::count(text.begin(), text.end(), ',') + 1), rt::UnitState::pending);
        return ticket;
    }
    rt::WriteOutcome writeOutcome(uint64_t ticket, std::vector<rt::UnitState> *units) const override {
        auto it = writes.find(ticket);
        if (units) *units = it == writes.end() ? std::vector<rt::UnitState>() : it->second.units;
        return it == writes.end() ? rt::WriteOutcome() : it->second.outcome;
    }
    rt::Value value(size_t) const override { return now; }
    int64_t staleAfterMs() const override { return bound; }
    int64_t lastPassMs() const override { return pass; }
    int64_t pass = 0, bound = 0;
    void settle(uint64_t ticket, rt::WriteState state, std::vector<rt::UnitState> units, const char *text = "") {
        writes[ticket].outcome.state = state;
        writes[ticket].outcome.final = state != rt::WriteState::pending;
        writes[ticket].outcome.text = text;
        writes[ticket].units = std::move(units);
    }
    void set(int w, int64_t at) {
        now.raw = {w};
        now.json = std::to_string(w);
        now.quality = rt::Quality::good;
        now.timestampMs = at;
        now.known = true;
    }
};

rt::Config configOf(const char *json) {
    rt::Config cfg;
    std::string error;
    EXPECT_TRUE(rt::Config::fromJson(json, &cfg, &error)) << error;
    return cfg;
}

struct BridgeFixture : ::testing::Test {
    BridgeFixture() {
        settings.prefix = "p";
        settings.heartbeatMs = 10000;
        bridge = std::make_unique<Bridge>(cfg, settings, out, ctl, 0);
    }
    void tick(int64_t at, const rt::Counters &loop = {}) { bridge->tick(at, loop, 0); }

    rt::Config cfg = configOf(R"({"port": 1, "variables": [
        {"name": "temp", "type": 6, "address": "0", "writable": true, "deadband": 5},
        {"name": "fixed", "type": 6, "address": "1"}]})");
    BridgeSettings settings;
    FakeOutlet out;
    FakeController ctl;
    std::unique_ptr<Bridge> bridge;
};

TEST(BridgeLink, EachStationsLinkFromItsOwnRecords) {
    LinkTracker links({2, 1, 2}, 0);
    ASSERT_EQ(links.states().size(), 2u);
    auto ev = [](int station, bool sent, int status, const char *note) {
        rt::Exchange x;
        x.station = station;
        x.sent = sent;
        x.status = status;
        x.note = note;
        return x;
    };
    struct Step {
        rt::Exchange ev;
        int64_t at;
        Link one, two;
        const char *cause;  // of the station that changed; "" for none
    } steps[] = {
        {ev(1, true, 1, ""), 10, Link::online, Link::reconnecting, ""},
        {ev(2, false, 44, "not connected"), 20, Link::online, Link::reconnecting, "refused"},
        {ev(2, true, 100, ""), 30, Link::online, Link::online, ""},  // good with an older tag
        {ev(1, true, 0, "timeout"), 40, Link::online, Link::online, ""},  // retrying
        {ev(1, true, 44, "timeout"), 50, Link::offline, Link::online, "timeout, status 44"},
        {ev(2, true, 44, "connection lost"), 60, Link::offline, Link::reconnecting, "connection lost"},
        {ev(1, false, 44, "not connected"), 70, Link::reconnecting, Link::reconnecting, "refused"},
    };
    for (const Step &s : steps) {
        links.onExchange(s.ev, s.at, "connect to 127.0.0.1:9: connection refused");
        const auto &st = links.states();
        EXPECT_EQ(st[0].station, 1);
        EXPECT_EQ(st[0].link, s.one) << "at " << s.at;
        EXPECT_EQ(st[1].link, s.two) << "at " << s.at;
        const auto &changed = st[s.ev.station == 1 ? 0 : 1];
        // A station still down takes the newest cause, its time stays.
        EXPECT_TRUE(changed.cause.contains(s.cause)) << "at " << s.at << ": " << qPrintable(changed.cause);
    }
    EXPECT_EQ(links.states()[1].sinceMs, 60);  // unchanged by the later record of station 1
}

TEST_F(BridgeFixture, PublishesChangesBeyondTheDeadbandHeartbeatsAndAllAgainOnReconnect) {
    tick(1);
    auto sent = out.take("p/0/temp");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json(sent[0].payload)["quality"], "never read");
    EXPECT_TRUE(sent[0].retain);
    ctl.set(100, 10);
    tick(10);
    ASSERT_EQ(out.take("p/0/temp").size(), 1u);
    struct Step {
        int value;
        int64_t at;
        size_t published;
    } steps[] = {{103, 20, 0}, {96, 30, 0}, {106, 40, 1}, {106, 50, 0}, {106, 10041, 1}};
    for (const Step &s : steps) {
        ctl.set(s.value, s.at);
        tick(s.at);
        EXPECT_EQ(out.take("p/0/temp").size(), s.published) << s.value << " at " << s.at;
    }
    bridge->onBrokerConnected();
    tick(10050);
    ASSERT_EQ(out.sent.size(), 4u);  // status, two values, one link
    EXPECT_EQ(out.sent[0].topic, "p/status");
    EXPECT_EQ(out.sent[0].payload, "online");
}

// The broker's in-flight bound can refuse part of a round of publishing;
// what was refused must still go out once the broker takes messages again,
// at the start and after a reconnect alike.
TEST_F(BridgeFixture, WhatTheInFlightBoundHeldBackGoesOutLater) {
    const QStringList topics{"p/status", "p/0/temp", "p/0/fixed", "p/0/link"};
    ctl.set(100, 1);
    out.budget = 1;
    tick(1);
    out.budget = -1;
    tick(2);
    for (const QString &t : topics.mid(1)) EXPECT_EQ(out.count(t), 1u) << "at the start: " << qPrintable(t);
    out.sent.clear();
    bridge->onBrokerConnected();
    out.budget = 2;  // "online" and one value
    tick(3);
    out.budget = -1;
    tick(4);
    for (const QString &t : topics) EXPECT_EQ(out.count(t), 1u) << "after a reconnect: " << qPrintable(t);
}

// A broker slower than the changes: each round is cut short by the
// in-flight bound, and the next one goes on where it stopped, so no
// variable keeps an old value on the broker while the first ones change.
TEST_F(BridgeFixture, ARoundCutShortGoesOnWhereItStopped) {
    ctl.set(0, 1);
    tick(1);
    out.sent.clear();
    for (int i = 1; i <= 4; ++i) {
        ctl.set(100 * i, 1 + i);
        out.budget = 1;
        tick(1 + i);
    }
    EXPECT_EQ(out.count("p/0/temp"), 2u);
    EXPECT_EQ(out.count("p/0/fixed"), 2u);
}

// With the runtime's journal a round looks only at what may have changed:
// an idle tick samples nothing; a touched variable goes out, an unchanged
// one at its heartbeat, and good values that age into stale without a read
// at the moment they may.
struct JournalController : FakeController {
    mutable std::vector<size_t> touched;
    mutable int samples = 0;
    uint64_t changes(uint64_t cursor, std::vector<size_t> *out, bool *all) const override {
        *all = cursor == 0;
        out->insert(out->end(), touched.begin(), touched.end());
        touched.clear();
        return cursor + 1;
    }
    int64_t staleAfterMs() const override { return 1000; }
    rt::Value value(size_t i) const override { return ++samples, FakeController::value(i); }
};

TEST(BridgeJournal, ARoundLooksOnlyAtWhatMayHaveChanged) {
    const rt::Config cfg = configOf(R"({"port": 1, "variables": [
        {"name": "a", "type": 6, "address": "0"}, {"name": "b", "type": 6, "address": "1"}]})");
    BridgeSettings settings;
    settings.prefix = "p";
    settings.heartbeatMs = 10000;
    FakeOutlet out;
    JournalController ctl;
    ctl.set(1, 0);
    Bridge bridge(cfg, settings, out, ctl, 0);
    struct Step {
        int64_t at;
        std::vector<size_t> touched;
        rt::Quality quality;
        int samples;
        size_t a, b;  // published
    } steps[] = {
        {1, {}, rt::Quality::good, 2, 1, 1},       // the first round: everything
        {2, {}, rt::Quality::good, 0, 0, 0},       // idle
        {3, {0}, rt::Quality::good, 1, 0, 0},      // touched, unchanged
        {900, {}, rt::Quality::good, 0, 0, 0},
        {1002, {}, rt::Quality::stale, 2, 1, 1},   // b's read at 0 and a's at 0 are past the bound
        {5000, {}, rt::Quality::stale, 0, 0, 0},
        {11002, {}, rt::Quality::stale, 2, 1, 1},  // heartbeats
    };
    for (const Step &s : steps) {
        ctl.touched = s.touched;
        ctl.now.quality = s.quality;
        ctl.samples = 0;
        bridge.tick(s.at, {}, 0);
        EXPECT_EQ(ctl.samples, s.samples) << "at " << s.at;
        EXPECT_EQ(out.count("p/0/a"), s.a) << "at " << s.at;
        EXPECT_EQ(out.count("p/0/b"), s.b) << "at " << s.at;
        out.sent.clear();
    }
}

// With the runtime's read times, the ageing moment looks only at the values
// whose last good read passed the bound, both ways when the bound grows.
struct ReadTimesController : JournalController {
    std::vector<int64_t> readAt{0, 0};  // by variable: a, b
    int64_t clock = 0;
    mutable std::vector<size_t> sampled;
    bool readGoodBetween(int64_t since, int64_t before, std::vector<size_t> *out, int64_t *next) const override {
        *next = INT64_MAX;
        for (size_t i = 0; i < readAt.size(); ++i)
            if (readAt[i] >= before) *next = std::min(*next, readAt[i]);
            else if (readAt[i] >= since) out->push_back(i);
        return true;
    }
    int64_t staleAfterMs() const override { return bound; }
    rt::Value value(size_t i) const override {
        sampled.push_back(i);
        rt::Value v = FakeController::value(i);
        v.timestampMs = readAt[i];
        v.quality = clock - v.timestampMs > bound ? rt::Quality::stale : rt::Quality::good;
        return v;
    }
};

TEST(BridgeJournal, TheAgeingMomentLooksOnlyAtWhatAged) {
    const rt::Config cfg = configOf(R"({"port": 1, "variables": [
        {"name": "a", "type": 6, "address": "0"}, {"name": "b", "type": 6, "address": "1"}]})");
    BridgeSettings settings;
    settings.prefix = "p";
    FakeOutlet out;
    ReadTimesController ctl;
    ctl.set(1, 0);
    Bridge bridge(cfg, settings, out, ctl, 0);
    struct Step {
        int64_t at, readA, bound;
        std::vector<size_t> sampled;
        const char *b;  // b's quality published, "" for none
    } steps[] = {
        {1, 0, 1000, {0, 1}, "good"},  // the first round: everything
        {500, 400, 1000, {}, ""},      // a read again, unchanged: nothing journalled
        {1002, 400, 1000, {1}, "stale"},
        {1300, 1200, 1000, {}, ""},
        {1402, 1200, 1000, {}, ""},  // a's first read would have aged now, but it was read again
        {2000, 1200, 5000, {1}, "good"},  // the bound grew past b's age
        {2500, 1200, 5000, {}, ""},
    };
    for (const Step &s : steps) {
        ctl.clock = s.at;
        ctl.readAt[0] = s.readA;
        ctl.bound = s.bound;
        ctl.sampled.clear();
        bridge.tick(s.at, {}, 0);
        EXPECT_EQ(ctl.sampled, s.sampled) << "at " << s.at;
        const std::vector<Sent> b = out.take("p/0/b");
        EXPECT_EQ(b.size(), *s.b ? 1u : 0u) << "at " << s.at;
        if (!b.empty()) {
            EXPECT_TRUE(b[0].payload.contains(s.b)) << "at " << s.at;
        }
    }
}

// Stopping ends the loop with writes still open: each requester hears that
// its write was not confirmed instead of waiting for ever.
TEST_F(BridgeFixture, StoppingAnswersTheWritesStillOpen) {
    tick(1);
    out.sent.clear();
    bridge->onMessage({"p/0/temp/set", R"({"value": 42, "id": "last"})", "c-9"});
    tick(2);
    ASSERT_EQ(ctl.writes.size(), 1u);
    bridge->closeOpenSets(3);
    auto sent = out.take("p/0/temp/result");
    ASSERT_EQ(sent.size(), 1u);
    QJsonObject o = json(sent[0].payload);
    EXPECT_EQ(o["outcome"], "dropped");
    EXPECT_EQ(o["id"], "last");
    EXPECT_TRUE(o["reason"].toString().contains("stopped")) << qPrintable(o["reason"].toString());
    EXPECT_EQ(sent[0].correlation, "c-9");
    tick(4);
    EXPECT_TRUE(out.take("p/0/temp/result").empty());
}

// Without MQTT 5 correlation data the id is all a requester can match a
// result by, so every refusal echoes it, whatever the refusal's reason.
TEST_F(BridgeFixture, RefusalsEchoTheRequestsId) {
    tick(1);
    out.sent.clear();
    bridge->onMessage({"p/0/fixed/set", R"({"value": 1, "id": "not-writable"})", {}});
    bridge->onMessage({"p/0/nosuch/set", R"({"value": 1, "id": 7})", {}});
    bridge->onMessage({"p/0/temp/set", R"({"value": 1, "id": ["retained"]})", {}, true});
    bridge->onMessage({"p/0/temp/set", R"({"value": 1.5, "id": "bad value"})", {}});
    bridge->onMessage({"p/0/fixed/set", "1", {}});
    bridge->onMessage({"p/0/temp/set", R"({"value": "warm", "id": "checked"})", {}});
    tick(2);
    const QJsonValue ids[] = {"not-writable", 7, QJsonArray{"retained"}, "bad value", QJsonValue::Undefined, "checked"};
    ASSERT_EQ(out.sent.size(), std::size(ids));
    for (size_t i = 0; i < out.sent.size(); ++i) {
        QJsonObject o = json(out.sent[i].payload);
        EXPECT_EQ(o["outcome"], "refused") << i;
        EXPECT_EQ(o.value("id"), ids[i]) << i << ": " << out.sent[i].payload.constData();
    }
    // The runtime's refusal of the text is the reason, as it gives it.
    EXPECT_EQ(json(out.sent.back().payload)["reason"], "\"warm\": float32 takes a number");
    EXPECT_TRUE(ctl.writes.empty());
}

// Frames sent, not exchanges: while the controller cannot be reached the
// loop still finishes requests as "not sent", and the rate is 0.
TEST_F(BridgeFixture, MetricsCountRequestsSentToTheController) {
    rt::Counters loop;
    loop.exchanges = 50;
    tick(5000, loop);
    loop.exchanges = 150;
    loop.sent = 25;
    loop.duplicates = 3;
    tick(10000, loop);
    auto sent = out.take("p/metrics");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json(sent[0].payload)["requestRate"], 0);
    EXPECT_EQ(json(sent[1].payload)["requestRate"], 5);
    EXPECT_EQ(json(sent[1].payload)["requests"], 150);  // every exchange, as read --json counts
    EXPECT_EQ(json(sent[1].payload)["controllerDuplicates"], 3);
}

// The metrics carry the pass and the bound; only a pass that widens the
// bound past maxAgeMs (10 s here) brings the note saying what to change.
TEST_F(BridgeFixture, MetricsSayWhenThePassWidensTheStaleBound) {
    struct Case {
        int64_t pass, bound, shown;
        const char *note;
    } cases[] = {{0, 0, 10000, nullptr},
                 {4000, 10000, 10000, nullptr},
                 {23400, 46800, 46800, "a pass takes 23.4s: values turn stale after 46.8s (twice the pass, above maxAgeMs 10.0s)"}};
    int64_t at = 0;
    for (const Case &c : cases) {
        ctl.pass = c.pass;
        ctl.bound = c.bound;
        tick(at += 5000);
        auto sent = out.take("p/metrics");
        ASSERT_EQ(sent.size(), 1u) << c.pass;
        QJsonObject m = json(sent[0].payload);
        EXPECT_EQ(m["passMs"].toDouble(), double(c.pass));
        EXPECT_EQ(m["staleAfterMs"].toDouble(), double(c.shown)) << c.pass;
        if (!c.note) {
            EXPECT_FALSE(m.contains("passNote")) << c.pass;
        } else {
            EXPECT_TRUE(m["passNote"].toString().startsWith(c.note)) << m["passNote"].toString().toStdString();
        }
    }
}

// Sets are taken only while their results have room: the rest wait (and
// the network thread, seeing busy(), stops reading), none is dropped.
TEST_F(BridgeFixture, SetsWaitWhileTheirResultsHaveNoRoom) {
    settings.maxInbox = 8;
    settings.maxOutbox = 16;
    bridge = std::make_unique<Bridge>(cfg, settings, out, ctl, 0);
    out.budget = 0;  // the broker takes nothing for now
    for (int i = 0; i < 40; ++i) bridge->onMessage({"p/0/fixed/set", QByteArray::number(i), {}});
    EXPECT_TRUE(bridge->busy());
    tick(1);
    tick(2);
    EXPECT_EQ(bridge->counters().sets, 16u);  // as many as results fit
    EXPECT_TRUE(bridge->busy());
    out.budget = -1;
    for (int t = 3; t < 8; ++t) tick(t);
    EXPECT_FALSE(bridge->busy());
    const BridgeCounters c = bridge->counters();
    EXPECT_EQ(c.sets, 40u);
    EXPECT_EQ(c.outboxDropped + c.inboxDropped, 0u);
    EXPECT_EQ(out.count("p/0/fixed/result"), 40u);
}

TEST_F(BridgeFixture, OutcomesWaitForTheBrokerAndKeepTheirCorrelation) {
    using State = rt::WriteState;
    using U = rt::UnitState;
    tick(1);
    out.up = false;
    bridge->onMessage({"p/0/temp/set", "42", "c-1"});
    bridge->onMessage({"p/0/fixed/set", "42", "c-2"});
    bridge->onMessage({"p/0/temp/set", "x", {}});
    bridge->onMessage({"p/0/temp/set", "43", {}});
    bridge->onMessage({"p/0/temp/set", "44", {}});
    bridge->onMessage({"p/0/temp/set", "45", {}, true});
    tick(2);
    ASSERT_EQ(ctl.writes.size(), 3u);
    ctl.settle(1, State::written, {U::written});
    ctl.settle(2, State::notWritten, {U::replaced}, "not written: replaced by a newer write");
    tick(3);
    out.up = true;
    tick(4);
    ctl.settle(3, State::notWritten, {U::dropped}, "not written: dropped by an abandonment");
    tick(5);
    struct Expect {
        const char *outcome;
        const char *reason;
    } expect[] = {{"refused", "not one JSON value"}, {"refused", "retained"}, {"written", ""},
                  {"replaced", "newer write"},        {"dropped", "abandonment"}};
    auto sent = out.take("p/0/temp/result");
    ASSERT_EQ(sent.size(), std::size(expect));
    for (size_t i = 0; i < sent.size(); ++i) {
        QJsonObject o = json(sent[i].payload);
        EXPECT_EQ(o["outcome"], expect[i].outcome) << i;
        EXPECT_TRUE(o["reason"].toString().contains(expect[i].reason)) << i << ": " << qPrintable(o["reason"].toString());
        EXPECT_FALSE(sent[i].retain);
    }
    EXPECT_EQ(sent[2].correlation, "c-1");
    EXPECT_EQ(bridge->counters().refused, 3u);  // the not-writable one answers on its own topic
    EXPECT_EQ(bridge->counters().written, 1u);
}

}  // namespace

namespace {

TEST(BridgeSettings, BrokerAddressesPasswordsAndSettingsThatCannotWork) {
    struct Address {
        const char *text;
        bool ok;
        const char *host;
        int port;
    } addresses[] = {
        {"broker.local", true, "broker.local", 1883}, {"10.0.0.5:8883", true, "10.0.0.5", 8883},
        {"[::1]:1884", true, "::1", 1884},             {"[::1]", true, "::1", 1883},
        {"host:0", false, "", 0},                      {"host:70000", false, "", 0},
        {"host:", false, "", 0},                       {"::1:1883", false, "", 0},
        {"", false, "", 0},
    };
    for (const Address &a : addresses) {
        QString host, error;
        int port = 0;
        EXPECT_EQ(parseBrokerAddress(a.text, &host, &port, &error), a.ok) << a.text;
        if (a.ok) { EXPECT_EQ(host, a.host) << a.text; }
        if (a.ok) { EXPECT_EQ(port, a.port) << a.text; }
    }

    QTemporaryDir dir;
    QFile f(dir.filePath("pw"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("line-one\r\nline-two\n");
    f.close();
    // Readable by every user, as ssh refuses a key so.
    QString pw, error;
    EXPECT_FALSE(loadPassword(dir.filePath("pw"), {}, &pw, &error));
    EXPECT_TRUE(error.contains("readable by every user")) << qPrintable(error);
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(loadPassword(fifo, {}, &pw, &error));
    EXPECT_TRUE(error.contains("not a regular file")) << qPrintable(error);
    qputenv("TARVIK_UNIT_PW", "from-env");
    EXPECT_TRUE(loadPassword(dir.filePath("pw"), {}, &pw, &error));
    EXPECT_EQ(pw, "line-one");
    EXPECT_TRUE(loadPassword({}, "TARVIK_UNIT_PW", &pw, &error));
    EXPECT_EQ(pw, "from-env");
    EXPECT_FALSE(loadPassword(dir.filePath("pw"), "TARVIK_UNIT_PW", &pw, &error));
    EXPECT_FALSE(loadPassword({}, "TARVIK_UNIT_UNSET", &pw, &error));
    EXPECT_FALSE(loadPassword(dir.filePath("missing"), {}, &pw, &error));
    EXPECT_FALSE(error.contains("from-env") || error.contains("line-one"));

    struct Bad {
        const char *why;
        std::function<void(MqttSettings &)> change;
    } bad[] = {
        {"version", [](MqttSettings &m) { m.version = 4; }},
        {"persistent session without an id", [](MqttSettings &m) { m.cleanSession = false, m.clientId.clear(); }},
        {"certificate without a key", [](MqttSettings &m) { m.caFile = "ca", m.certFile = "c"; }},
        {"key without a certificate", [](MqttSettings &m) { m.caFile = "ca", m.keyFile = "k"; }},
        {"certificate without a CA", [](MqttSettings &m) { m.certFile = "c", m.keyFile = "k"; }},
        {"password without a user", [](MqttSettings &m) { m.password = "p"; }},
        {"keep-alive", [](MqttSettings &m) { m.keepAliveS = 2; }},
    };
    MqttSettings good;
    good.clientId = "id";
    EXPECT_TRUE(checkSettings(good, &error)) << qPrintable(error);
    for (const Bad &b : bad) {
        MqttSettings m = good;
        b.change(m);
        EXPECT_FALSE(checkSettings(m, &error)) << b.why;
    }
}

}  // namespace
