// SPDX-License-Identifier: Apache-2.0
// Fault soak: thousands of exchanges between the runtime's loop, a private
// copy of the driver and an in-process simulator that drops, cuts short,
// garbles, lengthens and delays replies and closes connections, while the
// test thread queues writes and one-shot reads. When the faults stop, every
// write and one-shot read must be accounted for and polling must bring the
// controller's values. Every phase is bounded by a number of exchanges; the
// wall-clock guard only turns a hang into a failure.
#include "runtime.h"
#include "values.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

using namespace tarvik::host;
namespace sim = tarvik::sim;

namespace {

constexpr int kTimeoutMs = 25;  // replies delayed by kLateMs miss it
constexpr int kLateMs = 40;
constexpr int kGuardMs = 60000;   // reached only when the loop has stopped
constexpr int kOpEvery = 3;       // exchanges between two queued operations
constexpr int kQuietStreak = 40;  // good cyclic reads in a row: nothing else is queued

struct Setup {
    const char *name;
    TransportKind transport;
    int frameFormat;
};
std::string setupName(const ::testing::TestParamInfo<Setup> &info) { return info.param.name; }
void PrintTo(const Setup &s, std::ostream *os) { *os << s.name; }

VariableConfig var(const char *name, int type, std::string address, int count) {
    VariableConfig v;
    v.name = name;
    v.regType = type;
    v.address = QString::fromStdString(address);
    v.count = count;
    v.display = type <= 3 ? Display::bits : Display::dec;
    return v;
}

// Address text of word `word` (word views) or bit number `bit` (bit views).
std::string addressText(int regType, int n) {
    std::ostringstream s;
    switch (regType) {
    case 0: case 1: s << std::hex << n; break;                             // hex bit number
    case 2: case 3: s << n / 16 << std::hex << (n % 16); break;             // decimal word, hex bit
    case 4: case 5: s << std::hex << n; break;                             // hex word
    default: s << n; break;                                                // decimal word
    }
    return s.str();
}

// What the loop's hook saw of one write or one-shot read.
struct Trace {
    int attempts = 0;  // DataCom calls for its packet
    int finishes = 0;  // results other than "retrying"
    int status = -1;   // the finishing status
};

// Filled by the hook on the communication thread; outlives the rig.
struct Seen {
    std::mutex m;
    std::map<int, Trace> writes, onces;  // by requestId
    std::vector<int> abandonKinds;       // requestKind of each abandoned packet, in order
    std::atomic<uint64_t> abandons{0};
    std::atomic<int> cyclicStreak{0};
};

class Rig {
public:
    Rig(const Setup &s, QList<VariableConfig> vars) : setup(s), simulator(sim::Options{}) {
        std::string error;
        if (!simulator.start(&error)) {
            ADD_FAILURE() << "simulator: " << error;
            return;
        }
        QString copy = dir.filePath("libtarvik-soak.so");
        if (!QFile::copy(TARVIK_DRIVER_PATH, copy) || !driver.load(copy.toStdString(), &error)) {
            ADD_FAILURE() << "driver: " << error;
            return;
        }
        config.transport = s.transport;
        config.port = simulator.port();
        config.timeoutMs = kTimeoutMs;
        config.retryLimit = 2;
        config.maxBlockWords = 16;
        config.frameFormat = s.frameFormat;
        config.defaultStation = 2;
        config.variables = vars;
        config.pollIntervalMs = 0;  // unpaced: as many exchanges as the faults allow
        config.maxRate = 0;
        runtime = std::make_unique<Runtime>(driver.api(), config);
        QString why;
        if (!runtime->setUp(&why)) {
            ADD_FAILURE() << qPrintable(why);
            return;
        }
        ready = true;
    }
    ~Rig() {
        if (runtime) runtime->stop();
        simulator.stop();
    }

    // Format A carries no station: the simulator serves its station 0.
    int station() const { return setup.frameFormat == 0 ? 0 : config.defaultStation; }
    sim::RegisterStore &regs() { return simulator.registers(); }
    int number(int regType, const QString &text) const {
        QString t = text;
        return driver.api().PLCAddressChangeIntef(unsigned(regType), &t);
    }
    // The controller's registers under `v`, in the driver's layout.
    QByteArray simValue(const VariableConfig &v) {
        int n = number(v.regType, v.address);
        QByteArray b;
        for (int i = 0; i < v.count; ++i) {
            if (v.regType <= 3) {
                b.append(char(regs().bit(station(), v.regType, n + i) ? 1 : 0));
            } else {
                uint16_t w = regs().word(station(), v.regType - 4, n + i);
                b.append(char(w & 0xFF)).append(char(w >> 8));
            }
        }
        return b;
    }
    void setSim(const VariableConfig &v, int seed) {
        int n = number(v.regType, v.address);
        for (int i = 0; i < v.count; ++i) {
            if (v.regType <= 3) regs().setBit(station(), v.regType, n + i, ((seed + i) % 3) == 0);
            else regs().setWord(station(), v.regType - 4, n + i, uint16_t(seed * 256 + i + 1));
        }
    }
    // Waits for `n` more exchanges; false when the loop stopped exchanging.
    bool advance(uint64_t n) {
        uint64_t target = runtime->loop().counters().exchanges + n;
        return runtime->loop().waitFor([&](const LoopCounters &c) { return c.exchanges >= target; }, kGuardMs);
    }

    Setup setup;
    QTemporaryDir dir;
    sim::Simulator simulator;
    DriverLibrary driver;
    HostConfig config;
    std::unique_ptr<Runtime> runtime;
    bool ready = false;
};

// Where writes go: outside every cyclic and one-shot range, each write to
// registers of its own, so no write merges with or overwrites another.
struct Target {
    int regType;
    int base;   // first word (word views) or bit number (bit views)
    int count;  // words per write; bit writes are one bit each
};
const Target kTargets[] = {{6, 2000, 2}, {2, 6000 * 16, 1}, {5, 0x3000, 1}, {0, 0x4000 * 16, 1}};

struct WriteOp {
    int kind, id, regType, first, count;
    QByteArray bytes;
    uint64_t abandonsBefore;  // abandonments seen before it was queued
};
struct OnceOp {
    int kind, id;
    uint64_t abandonsBefore;
};

sim::Faults mixedFaults(uint32_t seed, bool tcp, int delayMs = 0) {
    sim::Faults f;
    f.dropShare = 0.03;
    f.truncateShare = 0.03;
    f.garbageShare = 0.03;
    f.wrongLengthShare = 0.03;
    f.closeEvery = tcp ? 7 : 0;
    f.delayMs = delayMs;
    f.seed = seed;
    return f;
}

class FaultSoak : public ::testing::TestWithParam<Setup> {};

TEST_P(FaultSoak, EveryRequestIsAccountedForAndPollingRecovers) {
    const bool tcp = GetParam().transport == TransportKind::tcp;
    QList<VariableConfig> cyclic{var("w", 6, "100", 20), var("x", 4, "20", 4), var("b", 2, "504", 12),
                                 var("y", 7, "10", 3)};
    Seen seen;  // before the rig: the rig's thread calls the hook
    Rig rig(GetParam(), cyclic);
    ASSERT_TRUE(rig.ready);
    Runtime &rt = *rig.runtime;
    for (int i = 0; i < cyclic.size(); ++i) rig.setSim(cyclic[i], i + 1);
    rt.loop().setHook([&seen](const ExchangeEvent &ev) {
        const bool finished = ev.status != tarvik::StatusCode::retrying, failed = isFailureStatus(ev.status);
        {
            std::lock_guard<std::mutex> lock(seen.m);
            if (ev.sourceList == 1 || ev.sourceList == 2) {
                Trace &t = (ev.sourceList == 1 ? seen.writes : seen.onces)[ev.item.requestId];
                ++t.attempts;
                if (finished) ++t.finishes, t.status = ev.status;
            }
            if (failed) seen.abandonKinds.push_back(ev.item.requestKind);
        }
        if (failed) ++seen.abandons;
        if (ev.sourceList == 0 && finished && !failed) ++seen.cyclicStreak;
        else seen.cyclicStreak = 0;
    });
    auto converged = [&] {
        for (const auto &v : cyclic)
            if (rt.value(v) != rig.simValue(v)) return false;
        return true;
    };
    auto describe = [&] {
        std::string s;
        for (const auto &v : cyclic)
            s += " " + v.name.toStdString() + "=" + qPrintable(rt.formatted(v)) + " (controller " +
                 qPrintable(formatValue(v, rig.simValue(v))) + ")";
        return s;
    };
    rt.start();
    ASSERT_TRUE(rt.loop().waitFor([&](const LoopCounters &c) { return converged() || c.exchanges >= 500; }, kGuardMs));
    ASSERT_TRUE(converged()) << describe();

    // Bit targets start as the complement of what will be written, so a
    // bit write that arrived is told from one that did not.
    std::vector<WriteOp> writes;
    std::vector<OnceOp> onces;
    int uses[std::size(kTargets)] = {};
    const int bitsPerTarget = 1200;
    for (const Target &t : kTargets)
        if (t.regType <= 3)
            for (int k = 0; k < bitsPerTarget; ++k) rig.regs().setBit(rig.station(), t.regType, t.base + k, k % 2 == 1);
    for (int i = 0; i < 40; ++i) rig.regs().setWord(rig.station(), 3, 300 + i, uint16_t(0x7000 + i));

    int op = 0;
    auto queueOne = [&] {
        const int n = op++;
        const int kind = n % 12;
        if (n % 3 == 2) {  // a one-shot read
            const int id = 100000 + n;
            VariableConfig v = var("once", 7, std::to_string(300 + n % 40), 1 + n % 2);
            uint64_t before = seen.abandons.load();
            ASSERT_GT(rt.readOnce(v, kind, id), 0);
            onces.push_back({kind, id, before});
            return;
        }
        const size_t ti = size_t(n / 3 * 2 + n % 3) % std::size(kTargets);
        const Target &t = kTargets[ti];
        const int k = uses[ti]++;
        ASSERT_LT(k, bitsPerTarget);
        WriteOp w{kind, 1 + n, t.regType, t.base + k * t.count, t.count, {}, 0};
        if (t.regType <= 3) {
            w.bytes.append(char(k % 2 == 1 ? 0 : 1));
        } else {
            for (int j = 0; j < t.count; ++j) {
                const int value = 0x1000 + n * 4 + j;  // distinct and never 0
                w.bytes.append(char(value & 0xFF)).append(char((value >> 8) & 0xFF));
            }
        }
        VariableConfig v = var("wr", t.regType, addressText(t.regType, w.first), t.count);
        w.abandonsBefore = seen.abandons.load();
        ASSERT_GT(rt.write(v, w.bytes, t.count, kind, w.id), 0);
        writes.push_back(w);
    };

    struct Phase {
        const char *name;
        int exchanges;
        sim::Faults faults;
        bool late;  // every reply misses the time-out: nothing good comes back
    };
    const Phase phases[] = {
        {"mixed", 1400, mixedFaults(11, tcp), false},
        {"late", 40, mixedFaults(12, tcp, kLateMs), true},
        {"mixed", 1400, mixedFaults(13, tcp), false},
        {"late", 40, mixedFaults(14, tcp, kLateMs), true},
        {"mixed", 800, mixedFaults(15, tcp), false},
    };
    std::ostringstream report;
    report << GetParam().name << ":";
    for (const Phase &p : phases) {
        rig.simulator.setFaults(p.faults);
        const LoopCounters start = rt.loop().counters();
        while (rt.loop().counters().exchanges < start.exchanges + uint64_t(p.exchanges)) {
            queueOne();
            if (HasFatalFailure()) return;
            ASSERT_TRUE(rig.advance(kOpEvery)) << "the loop stopped exchanging in phase " << p.name << " after "
                                               << rt.loop().counters().exchanges << " exchanges";
        }
        const LoopCounters end = rt.loop().counters();
        if (!p.late) { EXPECT_GT(end.cyclicGood, start.cyclicGood) << "no cyclic read came through in phase " << p.name; }
        report << " " << p.name << " " << end.exchanges - start.exchanges << " exchanges, "
               << end.cyclicGood - start.cyclicGood << " cyclic good;";
    }

    // Faults off, new values on the controller: they must arrive, and the
    // write and one-shot lists must drain.
    rig.simulator.setFaults(sim::Faults{});
    for (int i = 0; i < cyclic.size(); ++i) rig.setSim(cyclic[i], i + 20);
    const uint64_t quietFrom = rt.loop().counters().exchanges;
    ASSERT_TRUE(rt.loop().waitFor(
        [&](const LoopCounters &c) {
            return (seen.cyclicStreak >= kQuietStreak && converged()) || c.exchanges >= quietFrom + 3000;
        },
        kGuardMs));
    EXPECT_TRUE(converged()) << describe();
    EXPECT_GE(seen.cyclicStreak.load(), kQuietStreak) << "still not quiet";
    rt.stop();

    const LoopCounters c = rt.loop().counters();
    const std::vector<CallbackEvent> events = rt.callbackEvents();
    std::lock_guard<std::mutex> lock(seen.m);  // the loop has stopped; taken for the analysis

    // failCallback once per abandoned packet, with that packet's kind.
    std::vector<int> failKinds;
    std::map<int, std::vector<int>> itemResults;  // one-shot requestId -> results
    for (const CallbackEvent &e : events) {
        if (e.abandoned) {
            failKinds.push_back(e.requestKind);
            EXPECT_EQ(e.result, 1);
        } else {
            itemResults[e.requestId].push_back(e.result);
        }
    }
    EXPECT_EQ(failKinds, seen.abandonKinds);
    EXPECT_EQ(c.abandoned, seen.abandons.load());

    const uint64_t abandonsTotal = seen.abandons.load();
    int applied = 0, appliedThoughAbandoned = 0, ownAbandon = 0, droppedWrites = 0;
    for (const WriteOp &w : writes) {
        bool inSim = true;
        for (int j = 0; j < w.count; ++j) {
            if (w.regType <= 3)
                inSim &= rig.regs().bit(rig.station(), w.regType, w.first + j) == (w.bytes[j] == 1);
            else
                inSim &= rig.regs().word(rig.station(), w.regType - 4, w.first + j) ==
                         uint16_t(uint8_t(w.bytes[2 * j]) | uint8_t(w.bytes[2 * j + 1]) << 8);
        }
        const Trace t = seen.writes.count(w.id) ? seen.writes[w.id] : Trace{};
        const std::string what = "write " + std::to_string(w.id) + " (type " + std::to_string(w.regType) + " at " +
                                 std::to_string(w.first) + ")";
        EXPECT_LE(t.finishes, 1) << what << " finished twice";
        if (t.finishes == 1 && !isFailureStatus(t.status)) {
            EXPECT_TRUE(inSim) << what << " was acknowledged but is not in the controller";
        } else if (t.finishes == 1) {
            ++ownAbandon;  // abandoned itself; it may have arrived before the reply went missing
            if (inSim) ++appliedThoughAbandoned;
        } else {
            // Never finished: only an abandonment of another request after
            // it was queued removes a write, and the head packet is always
            // finished, so it was never handed out either.
            ++droppedWrites;
            EXPECT_GT(abandonsTotal, w.abandonsBefore) << what << " vanished without an abandonment";
            EXPECT_EQ(t.attempts, 0) << what << " was sent but never finished";
            EXPECT_FALSE(inSim) << what << " is in the controller though never sent";
        }
        if (inSim) ++applied;
    }

    int onceGood = 0, onceFailed = 0, onceDropped = 0;
    std::map<int, bool> queuedIds;
    for (const OnceOp &o : onces) {
        queuedIds[o.id] = true;
        const Trace t = seen.onces.count(o.id) ? seen.onces[o.id] : Trace{};
        const std::vector<int> results = itemResults[o.id];
        const std::string what = "one-shot read " + std::to_string(o.id);
        EXPECT_LE(t.finishes, 1) << what << " finished twice";
        EXPECT_LE(results.size(), 1u) << what << " called back " << results.size() << " times";
        if (t.finishes == 1) {
            const int expected = isFailureStatus(t.status) ? 2 : 1;
            EXPECT_EQ(results, std::vector<int>{expected}) << what << " finished with status " << t.status;
            ++(expected == 1 ? onceGood : onceFailed);
        } else {
            ++onceDropped;
            EXPECT_TRUE(results.empty()) << what << " called back without being finished";
            EXPECT_GT(abandonsTotal, o.abandonsBefore) << what << " vanished without an abandonment";
            EXPECT_EQ(t.attempts, 0) << what << " was sent but never finished";
        }
    }
    for (const auto &[id, results] : itemResults)
        EXPECT_TRUE(queuedIds.count(id)) << "item callback for requestId " << id << ", never queued";

    const sim::Stats ss = rig.simulator.stats();
    report << " total " << c.exchanges << " exchanges (" << c.sent << " sent, " << c.timeouts << " time-outs, "
           << c.connects << " connects, " << c.staleDiscarded << " stale discards), " << c.cyclicGood
           << " cyclic good; simulator " << ss.requests << " requests, " << ss.dropped << " dropped, " << ss.faulted
           << " faulted; status counts:";
    for (const auto &[code, n] : c.statusCounts) report << " " << code << "=" << n;
    report << "; abandonments " << abandonsTotal << "; writes " << writes.size() << ": " << applied << " applied ("
           << appliedThoughAbandoned << " of them though abandoned), " << ownAbandon << " abandoned themselves, "
           << droppedWrites << " dropped by another abandonment; one-shot reads " << onces.size() << ": " << onceGood
           << " good, " << onceFailed << " failed (2), " << onceDropped << " dropped by abandonment";
    std::cout << report.str() << std::endl;
    RecordProperty("exchanges", std::to_string(c.exchanges));
    RecordProperty("abandonments", std::to_string(abandonsTotal));
    RecordProperty("writes_applied", std::to_string(applied));
    RecordProperty("writes_abandoned_own", std::to_string(ownAbandon));
    RecordProperty("writes_dropped", std::to_string(droppedWrites));
    RecordProperty("once_good", std::to_string(onceGood));
    RecordProperty("once_failed", std::to_string(onceFailed));
    RecordProperty("once_dropped", std::to_string(onceDropped));
}

INSTANTIATE_TEST_SUITE_P(Host, FaultSoak,
                         ::testing::Values(Setup{"TcpA", TransportKind::tcp, 0}, Setup{"UdpB", TransportKind::udp, 1}),
                         setupName);

}  // namespace
