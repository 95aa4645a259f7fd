// SPDX-License-Identifier: Apache-2.0
// The runtime's loop, the real driver (a private copy of libtarvik.so per
// test, so each test has a fresh driver object) and an in-process simulator
// on an ephemeral loopback port.
#include "cli.h"
#include "command.h"
#include "runtime.h"
#include "values.h"
#include "../support/variables.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using namespace tarvik::host;
namespace sim = tarvik::sim;

namespace {

struct Setup {
    const char *name;
    TransportKind transport;
    int frameFormat;
    bool multiStation;
};

std::string setupName(const ::testing::TestParamInfo<Setup> &info) { return info.param.name; }
void PrintTo(const Setup &s, std::ostream *os) { *os << s.name; }

VariableConfig var(const char *name, int type, const char *address, int count, int station = -1) {
    VariableConfig v = fixtures::var(name, type, address, count, station);
    v.display = tarvik::isBitView(type) ? Display::bits : Display::dec;
    return v;
}

QByteArray words(std::initializer_list<int> ws) {
    QByteArray b;
    for (int w : ws) b.append(char(w & 0xFF)).append(char((w >> 8) & 0xFF));
    return b;
}
QByteArray bits(std::initializer_list<int> bs) {
    QByteArray b;
    for (int x : bs) b.append(char(x));
    return b;
}

// A driver copy, a simulator and a runtime between them.
class Rig {
public:
    Rig(const Setup &s, QList<VariableConfig> vars, int timeoutMs = 200, int retryLimit = 2, int maxBlockWords = 64,
        int writeRequeues = 3)
        : setup(s), simulator(simOptions()) {
        std::string error;
        if (!simulator.start(&error)) {
            ADD_FAILURE() << "simulator: " << error;
            return;
        }
        QString copy = dir.filePath("libtarvik-e2e.so");
        if (!QFile::copy(TARVIK_DRIVER_PATH, copy) || !driver.load(copy.toStdString(), &error)) {
            ADD_FAILURE() << "driver: " << error;
            return;
        }
        config.transport = s.transport;
        config.port = simulator.port();
        config.timeoutMs = timeoutMs;
        config.retryLimit = retryLimit;
        config.maxBlockWords = maxBlockWords;
        config.frameFormat = s.frameFormat;
        config.multiStation = s.multiStation;
        config.defaultStation = 2;
        config.variables = vars;
        config.pollIntervalMs = 0;  // as fast as the simulator answers
        config.maxRate = 0;
        config.writeRequeues = writeRequeues;
        runtime = std::make_unique<Runtime>(driver.api(), config);
        QString why;
        if (!runtime->setUp(&why)) ADD_FAILURE() << qPrintable(why);
        ready = true;
    }
    ~Rig() {
        if (runtime) runtime->stop();
        simulator.stop();
    }

    static sim::Options simOptions() {
        sim::Options o;
        o.port = 0;
        return o;
    }
    // The station whose registers a request for `v` reaches: format A
    // carries none, so the simulator serves its station 0.
    int simStation(const VariableConfig &v) const {
        return setup.frameFormat == 0 ? 0 : config.stationOf(v);
    }
    void setWords(const VariableConfig &v, std::initializer_list<int> ws) {
        int a = v.address.toInt(nullptr, v.regType == 4 || v.regType == 5 ? 16 : 10), i = 0;
        for (int w : ws) simulator.registers().setWord(simStation(v), v.regType - 4, a + i++, uint16_t(w));
    }
    QByteArray simWords(const VariableConfig &v, int count) {
        int a = v.address.toInt(nullptr, v.regType == 4 || v.regType == 5 ? 16 : 10);
        QByteArray b;
        for (int i = 0; i < count; ++i) {
            uint16_t w = simulator.registers().word(simStation(v), v.regType - 4, a + i);
            b.append(char(w & 0xFF)).append(char(w >> 8));
        }
        return b;
    }
    int bitNumber(const VariableConfig &v) const {
        QString t = v.address;
        return driver.api().PLCAddressChangeIntef(unsigned(v.regType), &t);
    }
    void setBits(const VariableConfig &v, std::initializer_list<int> bs) {
        int b = bitNumber(v), i = 0;
        for (int x : bs) simulator.registers().setBit(simStation(v), v.regType, b + i++, x == 1);
    }
    QByteArray simBits(const VariableConfig &v, int count) {
        QByteArray out;
        for (int i = 0; i < count; ++i)
            out.append(char(simulator.registers().bit(simStation(v), v.regType, bitNumber(v) + i) ? 1 : 0));
        return out;
    }

    // Re-checks `pred` after every exchange, for at most `ms`.
    bool eventually(const std::function<bool()> &pred, int ms = 20000) {
        return runtime->loop().waitFor([&](const LoopCounters &) { return pred(); }, ms);
    }
    bool eventuallyCounters(const std::function<bool(const LoopCounters &)> &pred, int ms = 20000) {
        return runtime->loop().waitFor(pred, ms);
    }

    Setup setup;
    QTemporaryDir dir;
    sim::Simulator simulator;
    DriverLibrary driver;
    HostConfig config;
    std::unique_ptr<Runtime> runtime;
    bool ready = false;
};

const Setup kSetups[] = {
    {"TcpA", TransportKind::tcp, 0, false},     {"UdpA", TransportKind::udp, 0, false},
    {"TcpB", TransportKind::tcp, 1, false},     {"UdpB", TransportKind::udp, 1, false},
    {"TcpBMulti", TransportKind::tcp, 1, true}, {"UdpBMulti", TransportKind::udp, 1, true},
};

class EveryTransportAndFormat : public ::testing::TestWithParam<Setup> {};

TEST_P(EveryTransportAndFormat, CyclicValuesFollowTheControllersRegisters) {
    const bool multi = GetParam().multiStation;
    QList<VariableConfig> vars{var("w", 6, "100", 3, multi ? 1 : -1), var("x", 4, "20", 2, multi ? 1 : -1),
                               var("b", 0, "51", 5, multi ? 1 : -1), var("y", 7, "7", 1, multi ? 1 : -1)};
    if (multi) vars.append(var("w2", 6, "100", 3, 3));  // same address, another station
    Rig rig(GetParam(), vars);
    ASSERT_TRUE(rig.ready);
    rig.setWords(vars[0], {1001, 1002, 1003});
    rig.setWords(vars[1], {0xBEEF, 0x1234});
    rig.setBits(vars[2], {1, 0, 1, 1, 0});
    rig.setWords(vars[3], {777});
    if (multi) rig.setWords(vars[4], {2001, 2002, 2003});
    rig.runtime->start();

    Runtime &rt = *rig.runtime;
    auto converged = [&] {
        bool ok = rt.value(vars[0]) == rig.simWords(vars[0], 3) && rt.value(vars[1]) == words({0xBEEF, 0x1234}) &&
                  rt.value(vars[2]) == bits({1, 0, 1, 1, 0}) && rt.value(vars[3]) == words({777});
        return ok && (!multi || rt.value(vars[4]) == words({2001, 2002, 2003}));
    };
    ASSERT_TRUE(rig.eventually(converged)) << "w=" << qPrintable(rt.formatted(vars[0]))
                                           << " x=" << qPrintable(rt.formatted(vars[1]))
                                           << " b=" << qPrintable(rt.formatted(vars[2]));
    EXPECT_EQ(rt.value(vars[0]), words({1001, 1002, 1003}));

    // Polling goes on: a later change on the controller arrives too.
    rig.setWords(vars[0], {4242, 1002, 1003});
    rig.setBits(vars[2], {0, 1, 0, 0, 1});
    EXPECT_TRUE(rig.eventually([&] {
        return rt.value(vars[0]) == words({4242, 1002, 1003}) && rt.value(vars[2]) == bits({0, 1, 0, 0, 1});
    }));
    if (multi) { EXPECT_EQ(rt.value(vars[4]), words({2001, 2002, 2003})); }
    LoopCounters c = rt.loop().counters();
    EXPECT_EQ(c.abandoned, 0u);
    EXPECT_GT(c.statusCounts[tarvik::StatusCode::good], 0u);
}

TEST_P(EveryTransportAndFormat, WritesReachTheController) {
    const bool multi = GetParam().multiStation;
    VariableConfig w = var("setpoint", 6, "200", 2, multi ? 1 : -1);
    VariableConfig b = var("valves", 2, "304", 3, multi ? 1 : -1);  // word 30, bits 4..6
    VariableConfig other = var("other", 6, "200", 2, 3);
    Rig rig(GetParam(), {w, b});
    ASSERT_TRUE(rig.ready);
    rig.setBits(b, {0, 1, 1});  // so that clearing shows
    rig.runtime->start();
    ASSERT_TRUE(rig.eventuallyCounters([](const LoopCounters &c) { return c.cyclicGood >= 2; }));

    const int wordWrite = rig.runtime->queueWrite(w, words({0x1234, 0xABCD}), 2);
    const int bitWrite = rig.runtime->queueWrite(b, bits({1, 0, 1}), 3);
    ASSERT_GT(wordWrite, 0);
    ASSERT_GT(bitWrite, 0);
    EXPECT_TRUE(rig.eventually([&] {
        return rig.simWords(w, 2) == words({0x1234, 0xABCD}) && rig.simBits(b, 3) == bits({1, 0, 1});
    })) << "controller has " << qPrintable(formatValue(w, rig.simWords(w, 2))) << " / "
        << qPrintable(formatValue(b, rig.simBits(b, 3)));
    EXPECT_TRUE(rig.eventually([&] {
        return rig.runtime->writeReport(wordWrite).final() && rig.runtime->writeReport(bitWrite).final();
    }));
    EXPECT_EQ(rig.runtime->writeReport(wordWrite).text, "written");
    EXPECT_EQ(rig.runtime->writeReport(bitWrite).text, "written");
    // The next cyclic reads bring the written values back.
    EXPECT_TRUE(rig.eventually([&] { return rig.runtime->value(b) == bits({1, 0, 1}); }));
    EXPECT_TRUE(rig.eventually([&] { return rig.runtime->value(w) == words({0x1234, 0xABCD}); }));
    if (multi) { EXPECT_EQ(rig.simWords(other, 2), words({0, 0})); }  // station 3 untouched
}

INSTANTIATE_TEST_SUITE_P(Host, EveryTransportAndFormat, ::testing::ValuesIn(kSetups), setupName);

const Setup kTcpA{"TcpA", TransportKind::tcp, 0, false}, kUdpA{"UdpA", TransportKind::udp, 0, false},
    kTcpB{"TcpB", TransportKind::tcp, 1, false}, kUdpB{"UdpB", TransportKind::udp, 1, false};

class OneShotRead : public ::testing::TestWithParam<Setup> {};

TEST_P(OneShotRead, CallsBackOnceWithTheValue) {
    VariableConfig cyclic = var("c", 6, "1", 1);
    VariableConfig once = var("once", 6, "500", 2);
    Rig rig(GetParam(), {cyclic});
    ASSERT_TRUE(rig.ready);
    rig.setWords(once, {55, 66});
    rig.runtime->start();
    EXPECT_GT(rig.runtime->readOnce(once, 3, 77), 0);

    auto callbacks = [&] {
        int n = 0;
        for (const auto &e : rig.runtime->callbackEvents())
            if (!e.abandoned && e.requestKind == 3 && e.requestId == 77) ++n;
        return n;
    };
    ASSERT_TRUE(rig.eventually([&] { return callbacks() == 1; }));
    EXPECT_EQ(rig.runtime->value(once), words({55, 66}));
    auto events = rig.runtime->callbackEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].result, 1);
    EXPECT_EQ(events[0].notifyId, rig.runtime->comInfo()->word[tarvik::ComInfoWord::notifyId]);

    // Many cyclic reads later there is still exactly one call.
    uint64_t seen = rig.runtime->loop().counters().exchanges;
    ASSERT_TRUE(rig.eventuallyCounters([&](const LoopCounters &c) { return c.exchanges > seen + 50; }));
    EXPECT_EQ(rig.runtime->callbackEvents().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Host, OneShotRead, ::testing::Values(kTcpA, kUdpB), setupName);

class UnansweredRequests : public ::testing::TestWithParam<Setup> {};

TEST_P(UnansweredRequests, AreRetriedThenAbandonedAndPollingResumes) {
    VariableConfig cyclic = var("c", 6, "1", 1);
    VariableConfig valves = var("valves", 2, "304", 2);
    struct Seen {
        int status, sourceList;
    };
    std::mutex m;  // outlives the rig, whose thread calls the hook
    std::vector<Seen> seen;
    Rig rig(GetParam(), {cyclic}, /*timeoutMs=*/40, /*retryLimit=*/2);
    ASSERT_TRUE(rig.ready);
    sim::Faults silent;
    silent.dropShare = 1.0;
    rig.simulator.setFaults(silent);
    rig.runtime->loop().setHook([&](const ExchangeEvent &ev) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back({ev.status, ev.sourceList});
    });
    // Two bit writes with requestKind 3, queued ahead of the cyclic read.
    ASSERT_GT(rig.runtime->write(valves, bits({1, 1}), 2, /*requestKind=*/3, /*requestId=*/9), 0);
    rig.simulator.registers().setWord(rig.simStation(cyclic), 2, 1, 321);
    rig.runtime->start();
    ASSERT_TRUE(rig.eventuallyCounters([](const LoopCounters &c) { return c.exchanges >= 6; }));

    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_GE(seen.size(), 6u);
        // Three sends of the first write: retry, retry, abandoned with "no
        // reply" raised by its kind (40 + 3 + 1). The second write was
        // dropped with it, so the cyclic read comes next: 40 + 0 + 1.
        const int expected[][2] = {{0, 1}, {0, 1}, {44, 1}, {0, 0}, {0, 0}, {41, 0}};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(seen[size_t(i)].status, expected[i][0]) << "exchange " << i;
            EXPECT_EQ(seen[size_t(i)].sourceList, expected[i][1]) << "exchange " << i;
        }
    }
    LoopCounters c = rig.runtime->loop().counters();
    EXPECT_EQ(c.writesGood, 0u);
    EXPECT_EQ(c.writesFailed, 1u);
    bool failReported = false;
    for (const auto &e : rig.runtime->callbackEvents())
        if (e.abandoned && e.requestKind == 3 && e.result == 1) failReported = true;
    EXPECT_TRUE(failReported);

    // The controller answers again: polling resumes without intervention.
    rig.simulator.setFaults(sim::Faults{});
    EXPECT_TRUE(rig.eventually([&] { return rig.runtime->value(cyclic) == words({321}); }));
    EXPECT_EQ(rig.runtime->loop().counters().writesGood, 0u);  // the dropped write is not resent
}

INSTANTIATE_TEST_SUITE_P(Host, UnansweredRequests, ::testing::Values(kTcpA, kUdpB), setupName);

class ClosedConnection : public ::testing::TestWithParam<Setup> {};

TEST_P(ClosedConnection, IsReopenedAndPollingContinues) {
    VariableConfig a = var("a", 6, "10", 2);
    VariableConfig b = var("b", 6, "300", 1);
    Rig rig(GetParam(), {a, b}, 200, 2, 16);
    ASSERT_TRUE(rig.ready);
    sim::Faults f;
    f.closeEvery = 4;
    rig.simulator.setFaults(f);
    rig.setWords(a, {11, 12});
    rig.setWords(b, {13});
    rig.runtime->start();

    ASSERT_TRUE(rig.eventuallyCounters([](const LoopCounters &c) { return c.connects >= 6 && c.cyclicGood >= 20; }));
    EXPECT_EQ(rig.runtime->value(a), words({11, 12}));
    rig.setWords(b, {14});
    EXPECT_TRUE(rig.eventually([&] { return rig.runtime->value(b) == words({14}); }));
    // A lost request is retried on the new connection. The driver's retry
    // count is not reset by good replies, so every third loss abandons a
    // read block as "no reply" and the cycle simply moves on.
    LoopCounters c = rig.runtime->loop().counters();
    EXPECT_GT(c.statusCounts[tarvik::StatusCode::retrying], 0u);
    for (const auto &[code, n] : c.statusCounts)
        EXPECT_TRUE(code == tarvik::StatusCode::retrying || code == tarvik::StatusCode::good || code == tarvik::StatusCode::noReply + 1)
            << n << " x status " << code;
}

INSTANTIATE_TEST_SUITE_P(Host, ClosedConnection, ::testing::Values(kTcpA, kTcpB), setupName);

class OverLongReplies : public ::testing::TestWithParam<Setup> {};

TEST_P(OverLongReplies, ReachTheDriverWithTheirFullLengthAndReopenAStream) {
    VariableConfig a = var("a", 6, "0", 4);
    struct Seen {
        int replyLength, lengthGiven;
        std::string note;
    };
    std::mutex m;  // outlives the rig, whose thread calls the hook
    std::vector<Seen> seen;
    Rig rig(GetParam(), {a});
    ASSERT_TRUE(rig.ready);
    sim::Faults f;
    f.wrongLengthShare = 1.0;  // every reply one byte too long
    rig.simulator.setFaults(f);
    rig.runtime->loop().setHook([&](const ExchangeEvent &ev) {
        std::lock_guard<std::mutex> lock(m);
        if (ev.sent) seen.push_back({ev.replyLength, ev.lengthGiven, ev.note});
    });
    rig.runtime->start();
    ASSERT_TRUE(rig.eventuallyCounters([](const LoopCounters &c) { return c.sent >= 6; }));

    const bool stream = GetParam().transport == TransportKind::tcp;
    LoopCounters c = rig.runtime->loop().counters();
    EXPECT_EQ(c.cyclicGood, 0u);
    if (stream) { EXPECT_GE(c.connects, 6u); }  // one connection per reply
    std::lock_guard<std::mutex> lock(m);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.lengthGiven, s.replyLength + 1);
        EXPECT_EQ(s.note, "reply longer than expected");  // a datagram too: it is no answer
    }
}

INSTANTIATE_TEST_SUITE_P(Host, OverLongReplies, ::testing::Values(kTcpA, kUdpB), setupName);

class LateReplies : public ::testing::TestWithParam<Setup> {};

TEST_P(LateReplies, NeverLandInAnotherRequestsRegisters) {
    // Two blocks whose replies have the same length, so the driver cannot
    // tell them apart: only the host keeps a late reply from passing for
    // the answer to the other block.
    VariableConfig a = var("a", 6, "0", 4);
    VariableConfig b = var("b", 6, "100", 4);
    std::atomic<int> mixed{0};  // outlives the rig, whose thread calls the hook
    Rig rig(GetParam(), {a, b}, /*timeoutMs=*/50, /*retryLimit=*/1, /*maxBlockWords=*/4);
    ASSERT_TRUE(rig.ready);
    rig.setWords(a, {0x1111, 0x1111, 0x1111, 0x1111});
    rig.setWords(b, {0x2222, 0x2222, 0x2222, 0x2222});
    Runtime &rt = *rig.runtime;
    auto onlyOwn = [](const QByteArray &v, int own) {
        for (int w : wordsOf(v))
            if (w != 0 && w != own) return false;
        return true;
    };
    rt.loop().setHook([&](const ExchangeEvent &) {
        if (!onlyOwn(rt.value(a), 0x1111) || !onlyOwn(rt.value(b), 0x2222)) ++mixed;
    });
    rt.start();

    // Alternate late replies (past the time-out) and prompt ones, so late
    // replies arrive while other requests are outstanding.
    for (int phase = 0; phase < 6; ++phase) {
        sim::Faults f;
        f.delayMs = phase % 2 == 0 ? 80 : 0;
        rig.simulator.setFaults(f);
        uint64_t from = rt.loop().counters().exchanges;
        ASSERT_TRUE(rig.eventuallyCounters([&](const LoopCounters &c) { return c.exchanges >= from + 8; }));
    }
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_TRUE(rig.eventually([&] {
        return rt.value(a) == words({0x1111, 0x1111, 0x1111, 0x1111}) &&
               rt.value(b) == words({0x2222, 0x2222, 0x2222, 0x2222});
    }));
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(rt.loop().counters().timeouts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Host, LateReplies, ::testing::Values(kTcpA, kUdpA, kTcpB, kUdpB), setupName);

// A controller that sends a share of its replies twice, the copy half a
// millisecond later, while two blocks of one length are polled back to
// back: the copy must not become the answer to the next request. Over UDP
// it lands on a socket nobody waits on (no wrong value at all); over TCP it
// costs at most the exchange it lands on and a drain, not the connection,
// and the loop stays in step. Each one seen is counted.
class DuplicatedReplies : public ::testing::TestWithParam<Setup> {};

TEST_P(DuplicatedReplies, CostAtMostTheExchangeTheyLandOn) {
    VariableConfig a = var("a", 6, "0", 4);
    VariableConfig b = var("b", 6, "100", 4);
    struct Tally {
        std::atomic<int> good{0}, wrong{0};
    } during, after;  // outlive the rig, whose thread calls the hook
    std::atomic<Tally *> into{&during};
    Rig rig(GetParam(), {a, b}, /*timeoutMs=*/200, /*retryLimit=*/2, /*maxBlockWords=*/4);
    ASSERT_TRUE(rig.ready);
    rig.setWords(a, {0x1111, 0x1111, 0x1111, 0x1111});
    rig.setWords(b, {0x2222, 0x2222, 0x2222, 0x2222});
    Runtime &rt = *rig.runtime;
    rt.loop().setHook([&](const ExchangeEvent &ev) {
        if (ev.status != tarvik::StatusCode::good || ev.sourceList != tarvik::SourceList::cyclic) return;
        const bool isA = ev.item.startAddress == 0;
        Tally &t = *into.load();
        ++t.good;
        if (rt.value(isA ? a : b) != (isA ? words({0x1111, 0x1111, 0x1111, 0x1111}) : words({0x2222, 0x2222, 0x2222, 0x2222})))
            ++t.wrong;
    });
    sim::Faults twice;
    twice.duplicateShare = 0.05;
    twice.duplicateDelayUs = 500;
    rig.simulator.setFaults(twice);
    rt.start();
    ASSERT_TRUE(rig.eventuallyCounters([](const LoopCounters &c) { return c.exchanges >= 4000; }, 60000));
    rig.simulator.setFaults(sim::Faults{});
    const uint64_t copies = rig.simulator.stats().duplicated;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // copies still on their way land
    into = &after;
    const uint64_t from = rt.loop().counters().exchanges;
    ASSERT_TRUE(rig.eventuallyCounters([&](const LoopCounters &c) { return c.exchanges >= from + 200; }));

    const LoopCounters c = rt.loop().counters();
    const bool stream = GetParam().transport == TransportKind::tcp;
    ASSERT_GT(copies, 50u);
    EXPECT_GT(c.duplicates, copies / 2) << copies << " copies";
    if (stream) {
        EXPECT_LT(during.wrong.load(), during.good.load() / 50) << during.good.load() << " good rows";
        EXPECT_LE(c.connects, 1 + copies / 20) << copies << " copies";  // was one per copy seen
    } else {
        EXPECT_EQ(during.wrong.load(), 0) << during.good.load() << " good rows";
        EXPECT_EQ(c.timeouts, 0u);
    }
    EXPECT_GT(after.good.load(), 150);
    EXPECT_EQ(after.wrong.load(), 0);  // in step again
}

INSTANTIATE_TEST_SUITE_P(Host, DuplicatedReplies, ::testing::Values(kTcpA, kUdpA, kTcpB, kUdpB), setupName);

}  // namespace

namespace {

// Quality follows the link: a request given up without a byte from the
// controller makes every value stale at once, not only its block's, and
// the values come back good once it answers again.
class LinkLoss : public ::testing::TestWithParam<Setup> {};

TEST_P(LinkLoss, MakesEveryValueStaleAtTheFirstRequestGivenUp) {
    QList<VariableConfig> vars;
    for (const char *address : {"0", "100", "200", "300", "400"}) vars << var(address, 6, address, 2);
    Rig rig(GetParam(), vars, /*timeoutMs=*/40, /*retryLimit=*/1, /*maxBlockWords=*/4);
    ASSERT_TRUE(rig.ready);
    std::mutex m;
    std::vector<Quality> atFirstLoss;
    rig.runtime->setHook([&](const ExchangeEvent &ev) {
        std::lock_guard<std::mutex> lock(m);
        if (!isFailureStatus(ev.status) || !atFirstLoss.empty()) return;
        for (const auto &v : vars) atFirstLoss.push_back(rig.runtime->quality(v).quality);
    });
    rig.runtime->start();
    auto all = [&](Quality want) {
        return std::all_of(vars.begin(), vars.end(), [&](const VariableConfig &v) { return rig.runtime->quality(v).quality == want; });
    };
    ASSERT_TRUE(rig.eventually([&] { return all(Quality::good); }));
    sim::Faults silent;
    silent.dropShare = 1.0;
    rig.simulator.setFaults(silent);
    ASSERT_TRUE(rig.eventuallyCounters([](const LoopCounters &c) { return c.abandoned >= 1; }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(atFirstLoss, std::vector<Quality>(vars.size(), Quality::stale));
    }
    rig.simulator.setFaults(sim::Faults{});
    EXPECT_TRUE(rig.eventually([&] { return all(Quality::good); }));
}

INSTANTIATE_TEST_SUITE_P(Host, LinkLoss, ::testing::Values(kTcpA, kUdpB), setupName);

// A block that fails on its own (the controller answers, wrongly) is no
// loss of the link: the other blocks' values stay good.
TEST(LinkLoss, AWrongReplyStalesOnlyItsBlock) {
    VariableConfig a = var("a", 6, "0", 2), b = var("b", 6, "100", 2);
    Rig rig(kUdpB, {a, b}, /*timeoutMs=*/40, /*retryLimit=*/1, /*maxBlockWords=*/4);
    ASSERT_TRUE(rig.ready);
    std::mutex m;
    int goodAtFirstLoss = -1;
    rig.runtime->setHook([&](const ExchangeEvent &ev) {
        std::lock_guard<std::mutex> lock(m);
        if (!isFailureStatus(ev.status) || goodAtFirstLoss >= 0) return;
        goodAtFirstLoss = 0;
        for (const auto &v : {a, b}) goodAtFirstLoss += rig.runtime->quality(v).quality == Quality::good;
    });
    rig.runtime->start();
    auto bothGood = [&] { return rig.runtime->quality(a).quality == Quality::good && rig.runtime->quality(b).quality == Quality::good; };
    ASSERT_TRUE(rig.eventually(bothGood));
    sim::Faults longer;
    longer.wrongLengthShare = 1.0;
    rig.simulator.setFaults(longer);
    ASSERT_TRUE(rig.eventuallyCounters([](const LoopCounters &c) { return c.abandoned >= 1; }));
    rig.runtime->stop();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(goodAtFirstLoss, 1);  // the block given up is stale, the other one untouched
}

// A confirmed write is what the controller holds: the value shows the
// confirmation's time, not the time of the read before it.
TEST(WrittenValue, ShowsTheTimeOfItsConfirmation) {
    VariableConfig setpoint = var("setpoint", 6, "40", 1);
    Rig rig(kTcpA, {setpoint});
    ASSERT_TRUE(rig.ready);
    HostConfig cfg = rig.config;
    cfg.pollIntervalMs = 60000;  // one pass, then no read until long after the write
    rig.runtime.reset();
    Runtime rt(rig.driver.api(), cfg);
    QString why;
    ASSERT_TRUE(rt.setUp(&why)) << qPrintable(why);
    std::mutex m;
    VariableQuality atConfirmation;
    rt.setHook([&](const ExchangeEvent &ev) {
        std::lock_guard<std::mutex> lock(m);
        if (ev.sourceList == tarvik::SourceList::write && ev.status == tarvik::StatusCode::good)
            atConfirmation = rt.quality(setpoint);
    });
    rt.start();
    ASSERT_TRUE(rt.loop().waitFor([&](const LoopCounters &) { return rt.quality(setpoint).quality == Quality::good; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t queuedAt = rt.wallMs();
    const int ticket = rt.queueWrite(setpoint, words({77}), 1);
    ASSERT_GT(ticket, 0);
    ASSERT_TRUE(rt.loop().waitFor([&](const LoopCounters &) { return rt.writeReport(ticket).final(); }, 20000));
    rt.stop();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(atConfirmation.quality, Quality::good);
    EXPECT_GE(atConfirmation.lastGoodMs, queuedAt);
    EXPECT_EQ(rt.value(setpoint), words({77}));
}

}  // namespace

namespace {

// A write's reported outcome is its own, from the records of its items.
class WriteOutcome : public ::testing::TestWithParam<Setup> {};

TEST_P(WriteOutcome, DroppedPartsAreQueuedAgainAndReportedPartByPart) {
    VariableConfig cyclic = var("c", 6, "1", 1);
    VariableConfig valves = var("valves", 2, "304", 2);
    Rig rig(GetParam(), {cyclic}, /*timeoutMs=*/40, /*retryLimit=*/2, 64, /*writeRequeues=*/1);
    ASSERT_TRUE(rig.ready);
    sim::Faults silent;
    silent.dropShare = 1.0;
    rig.simulator.setFaults(silent);
    // Bit 0 is abandoned on its own request; bit 1 is dropped with it and
    // queued again, and goes through once the controller answers.
    const int ticket = rig.runtime->queueWrite(valves, bits({1, 1}), 2);
    ASSERT_GT(ticket, 0);
    rig.runtime->start();
    ASSERT_TRUE(rig.eventually([&] { return rig.runtime->writeReport(ticket).requeues == 1; }));
    rig.simulator.setFaults(sim::Faults{});
    ASSERT_TRUE(rig.eventually([&] { return rig.runtime->writeReport(ticket).final(); }));
    WriteReport r = rig.runtime->writeReport(ticket);
    EXPECT_EQ(r.state, WriteReport::State::partlyWritten) << qPrintable(r.text);
    EXPECT_EQ(r.units, (std::vector<UnitState>{UnitState::abandoned, UnitState::written}));
    EXPECT_EQ(r.failureStatus, tarvik::StatusCode::noReply + 1);
    EXPECT_EQ(rig.simBits(valves, 2).at(1), 1);
}

TEST_P(WriteOutcome, AWriteRunningPastTheRegisterSpaceEndsWithWhatWasSent) {
    // Word 65535, bits 0..19: the last 16 bits of the area and 4 beyond it,
    // for which the driver builds no request. (A configuration file with it
    // is refused; a host may still write it through the runtime.)
    VariableConfig cyclic = var("c", 6, "1", 1);
    VariableConfig tail = var("tail", 2, "655350", 20);
    Rig rig(GetParam(), {cyclic});
    ASSERT_TRUE(rig.ready);
    const int ticket = rig.runtime->queueWrite(tail, QByteArray(20, 1), 20);
    ASSERT_GT(ticket, 0);
    rig.runtime->start();
    ASSERT_TRUE(rig.eventually([&] { return rig.runtime->writeReport(ticket).final(); }, 5000))
        << qPrintable(rig.runtime->writeReport(ticket).text);
    WriteReport r = rig.runtime->writeReport(ticket);
    EXPECT_EQ(r.state, WriteReport::State::partlyWritten) << qPrintable(r.text);
    ASSERT_EQ(r.units.size(), 20u);
    for (size_t i = 0; i < r.units.size(); ++i)
        EXPECT_EQ(r.units[i], i < 16 ? UnitState::written : UnitState::notSent) << "bit " << i;
    EXPECT_EQ(rig.simBits(tail, 16), QByteArray(16, 1));
}

INSTANTIATE_TEST_SUITE_P(Host, WriteOutcome, ::testing::Values(kTcpA, kUdpB), setupName);

// Every try of a write falls into the reconnect back-off of a refused
// connection: nothing of it left the host, so it is not sent (not "may
// have been applied") and is queued again like a dropped part.
TEST(WriteNeverSent, IsReportedNotSentAndQueuedAgain) {
    VariableConfig cyclic = var("c", 6, "1", 1);
    VariableConfig level = var("level", 6, "20", 1);
    Rig rig(kTcpA, {cyclic}, /*timeoutMs=*/30, /*retryLimit=*/1, 64, /*writeRequeues=*/1);
    ASSERT_TRUE(rig.ready);
    rig.simulator.stop();  // the port refuses connections from here on
    const int ticket = rig.runtime->queueWrite(level, words({7}), 1);
    ASSERT_GT(ticket, 0);
    rig.runtime->start();
    ASSERT_TRUE(rig.eventually([&] { return rig.runtime->writeReport(ticket).final(); }, 10000));
    WriteReport r = rig.runtime->writeReport(ticket);
    EXPECT_EQ(r.units, std::vector<UnitState>{UnitState::unsent}) << qPrintable(r.text);
    EXPECT_EQ(r.requeues, 1);
    EXPECT_TRUE(r.text.startsWith("not written: not sent: no connection to the controller")) << qPrintable(r.text);
    EXPECT_EQ(rig.runtime->loop().counters().sent, 0u);
}

// With a connection closed every 7th request, every variable is still read
// in a pass; the driver's cycleDone never came (its streak needs more good
// replies in a row than there are blocks).
TEST(ReadPass, CompletesFromTheRecordsUnderClosedConnections) {
    QList<VariableConfig> vars;
    for (int i = 0; i < 12; ++i) vars.append(var(qPrintable(QStringLiteral("v%1").arg(i)), 6, qPrintable(QString::number(100 * i)), 2));
    Rig rig(kTcpA, vars, 200, 2, 16);
    ASSERT_TRUE(rig.ready);
    sim::Faults f;
    f.closeEvery = 7;
    rig.simulator.setFaults(f);
    for (int i = 0; i < vars.size(); ++i) rig.setWords(vars[i], {i + 1, i + 2});
    rig.runtime->beginReadPass();
    rig.runtime->start();
    ASSERT_TRUE(rig.eventually([&] { return rig.runtime->readFinished(); }, 10000));
    for (int i = 0; i < vars.size(); ++i) {
        EXPECT_EQ(rig.runtime->readState(i), ReadState::read) << i;
        EXPECT_EQ(rig.runtime->value(vars[i]), words({i + 1, i + 2})) << i;
    }
}

}  // namespace

namespace {

// Between the host and the simulator over UDP: passes format B requests on
// and the replies back, except requests for one station, which it drops (a
// dead station behind a live gateway).
class DeadStationRelay {
public:
    DeadStationRelay(uint16_t simPort, std::vector<int> deadStations) : dead_(std::move(deadStations)) {
        for (int *fd : {&front_, &back_}) {
            *fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = loopback(0);
            bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        sim_ = loopback(simPort);
        thread_ = std::thread([this] { run(); });
    }
    ~DeadStationRelay() {
        stop_ = true;
        thread_.join();
        close(front_);
        close(back_);
    }
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(front_, reinterpret_cast<sockaddr *>(&a), &n);
        return ntohs(a.sin_port);
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void run() {
        pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        char buf[70000];
        while (!stop_) {
            if (poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t n = sizeof host_;
                ssize_t len = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&host_), &n);
                if (len > 4 && std::find(dead_.begin(), dead_.end(), uint8_t(buf[4])) == dead_.end())
                    sendto(back_, buf, size_t(len), 0, reinterpret_cast<sockaddr *>(&sim_), sizeof sim_);
            }
            if (p[1].revents & POLLIN) {
                ssize_t len = recv(back_, buf, sizeof buf, 0);
                if (len > 0) sendto(front_, buf, size_t(len), 0, reinterpret_cast<sockaddr *>(&host_), sizeof host_);
            }
        }
    }

    int front_ = -1, back_ = -1;
    std::vector<int> dead_;
    sockaddr_in sim_{}, host_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// With several stations, a dead one fails only its own variables and
// writes: the read ends with the others, and a write to a live station is
// written although the dead station's requests keep being abandoned.
TEST(DeadStation, FailsOnlyItsOwnVariablesAndWrites) {
    const ::Setup udpMulti{"UdpBMulti", TransportKind::udp, 1, true};
    VariableConfig live = var("live", 6, "10", 2, 1), dead = var("dead", 6, "10", 2, 9);
    VariableConfig setpoint = var("setpoint", 6, "40", 1, 1);
    Rig rig(udpMulti, {live, dead}, /*timeoutMs=*/40, /*retryLimit=*/1);
    ASSERT_TRUE(rig.ready);
    DeadStationRelay relay(rig.simulator.port(), {9});
    // The rig's runtime talks to the simulator directly; this one, to the relay.
    HostConfig cfg = rig.config;
    cfg.port = relay.port();
    rig.runtime.reset();
    Runtime rt(rig.driver.api(), cfg);
    QString why;
    ASSERT_TRUE(rt.setUp(&why)) << qPrintable(why);
    rig.setWords(live, {7, 8});
    rt.beginReadPass();
    rt.start();
    ASSERT_TRUE(rt.loop().waitFor([&](const LoopCounters &) { return rt.readFinished(); }, 20000));
    EXPECT_EQ(rt.readState(0), ReadState::read);
    EXPECT_EQ(rt.readState(1), ReadState::failed);
    EXPECT_EQ(rt.value(live), words({7, 8}));

    const int ticket = rt.queueWrite(setpoint, words({1234}), 1);
    ASSERT_GT(ticket, 0);
    ASSERT_TRUE(rt.loop().waitFor([&](const LoopCounters &) { return rt.writeReport(ticket).final(); }, 20000));
    EXPECT_EQ(rt.writeReport(ticket).text, "written");
    EXPECT_EQ(rig.simWords(setpoint, 1), words({1234}));
    rt.stop();
}

// Stations that do not answer ahead of one that does in the cyclic order:
// `read` asks every block before it takes the controller for unreachable,
// prints the live station's values and fails only the dead ones.
TEST(DeadStation, TwoDeadStationsAheadDoNotHideALiveOne) {
    const ::Setup udpMulti{"UdpBMulti", TransportKind::udp, 1, true};
    VariableConfig live = var("live3", 6, "10", 1, 3);
    Rig rig(udpMulti, {live});
    ASSERT_TRUE(rig.ready);
    rig.runtime.reset();
    rig.setWords(live, {4321});
    DeadStationRelay relay(rig.simulator.port(), {1, 2});
    QString path = rig.dir.filePath("multi.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral(R"({"port": %1, "transport": "udp", "frameFormat": "B", "multiStation": true,
        "timeoutMs": 40, "retryLimit": 1, "pollIntervalMs": 0, "maxRate": 0, "variables": [
        {"name": "dead1", "type": 6, "address": "10", "station": 1},
        {"name": "dead2", "type": 6, "address": "10", "station": 2},
        {"name": "live3", "type": 6, "address": "10", "station": 3}]})")
                .arg(relay.port())
                .toUtf8());
    f.close();
    std::atomic<bool> interrupted{false};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = runCli({"tarvik-host", "--driver", TARVIK_DRIVER_PATH, "read", "--config", path}, interrupted);
    const std::string out = ::testing::internal::GetCapturedStdout(), err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, Exit::failed);
    EXPECT_NE(err.find("2 of 3 variables could not be read"), std::string::npos) << err;
    const size_t row = out.find("live3");
    ASSERT_NE(row, std::string::npos) << out << err;
    const std::string line = out.substr(row, out.find('\n', row) - row);
    EXPECT_NE(line.find("= 4321"), std::string::npos) << line;
    EXPECT_EQ(line.find("not read"), std::string::npos) << line;
}

}  // namespace
