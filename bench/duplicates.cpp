// SPDX-License-Identifier: Apache-2.0
// duplicates: what replies sent twice do to the values the host shows.
//
// The runtime, the built driver and an in-process simulator whose
// duplicate fault sends a share of its replies twice. The read blocks all
// have one length, so the driver cannot tell their replies apart, and each
// holds its own pattern (block k: every word 0x1000 + k); a good exchange
// whose block then holds another block's pattern is a wrong row. Each case
// runs for --seconds and prints one line; then faults stop and the next
// exchanges show whether the loop is back in step.
//
//   duplicates [--seconds S] [--seed N] [--only tcp|udp]
#include "runtime.h"
#include "../tests/support/variables.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace tarvik::host;
namespace sim = tarvik::sim;

namespace {

struct Case {
    const char *name;
    int blocks;
    int pollIntervalMs;  // the pacing, as a configuration gives it
    double maxRate;
    double share;       // of replies sent twice
    int copyDelayUs;    // the copy this long after its reply
};

// Both pacings of the measurement: back to back, and the host's
// defaults (a pass a second, 100 requests a second) with enough blocks
// that a pass takes half of it; last, a copy held to just before the next
// request of the default pacing.
const Case kCases[] = {
    {"2 blocks back to back, 1 % twice 0.5 ms apart", 2, 0, 0, 0.01, 500},
    {"2 blocks back to back, 1 % twice at once", 2, 0, 0, 0.01, 0},
    {"50 blocks default pacing, 1 % twice 0.5 ms apart", 50, 1000, 100, 0.01, 500},
    {"50 blocks default pacing, 10 % twice 9.5 ms apart", 50, 1000, 100, 0.10, 9500},
};

struct Tally {
    std::atomic<uint64_t> good{0}, wrong{0};
};

QList<VariableConfig> blocksOf(int n) {
    QList<VariableConfig> vars;
    for (int k = 0; k < n; ++k) {
        VariableConfig v = fixtures::var("", 6, "0", 4);
        v.name = QStringLiteral("b%1").arg(k);
        v.address = QString::number(100 * k);
        vars.append(v);
    }
    return vars;
}

bool ownPattern(const QByteArray &value, int k) {
    for (int i = 0; i + 1 < value.size(); i += 2)
        if ((uint8_t(value[i]) | uint8_t(value[i + 1]) << 8) != 0x1000 + k) return false;
    return true;
}

struct Result {
    uint64_t good = 0, wrong = 0, copies = 0, afterGood = 0, afterWrong = 0;
    LoopCounters counters;
};

Result runCase(const Case &c, const char *driverPath, TransportKind kind, int seconds, uint32_t seed) {
    Result r;
    sim::Options o;
    o.faults.duplicateShare = c.share;
    o.faults.duplicateDelayUs = c.copyDelayUs;
    o.faults.seed = seed;
    sim::Simulator simulator(o);
    std::string error;
    QTemporaryDir dir;
    const QString copy = dir.filePath("libtarvik-duplicates.so");
    DriverLibrary driver;
    if (!simulator.start(&error) || !QFile::copy(driverPath, copy) || !driver.load(copy.toStdString(), &error)) {
        std::fprintf(stderr, "duplicates: %s\n", error.c_str());
        std::exit(1);
    }
    const QList<VariableConfig> vars = blocksOf(c.blocks);
    for (int k = 0; k < c.blocks; ++k)
        for (int i = 0; i < 4; ++i) simulator.registers().setWord(0, 2, 100 * k + i, uint16_t(0x1000 + k));
    HostConfig config;
    config.transport = kind;
    config.port = simulator.port();
    config.pollIntervalMs = c.pollIntervalMs;
    config.maxRate = c.maxRate;
    config.maxBlockWords = 4;
    config.variables = vars;
    Runtime rt(driver.api(), config);
    QString why;
    if (!rt.setUp(&why)) {
        std::fprintf(stderr, "duplicates: %s\n", qPrintable(why));
        std::exit(1);
    }
    Tally during, after;
    std::atomic<Tally *> into{&during};
    rt.setHook([&](const ExchangeEvent &ev) {
        if (ev.sourceList != tarvik::SourceList::cyclic || ev.status != tarvik::StatusCode::good) return;
        const int k = ev.item.startAddress / 100;
        if (k < 0 || k >= vars.size()) return;
        Tally *t = into.load();
        ++t->good;
        if (!ownPattern(rt.value(vars[k]), k)) ++t->wrong;
    });
    rt.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Faults off: whatever copies are still on their way land, then the
    // next exchanges tell whether the loop is in step again.
    simulator.setFaults(sim::Faults{});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.counters = rt.loop().counters();
    into = &after;
    const uint64_t from = rt.loop().counters().exchanges;
    rt.loop().waitFor([&](const LoopCounters &lc) { return lc.exchanges >= from + uint64_t(2 * c.blocks) + 20; },
                      c.pollIntervalMs ? 5000 : 2000);
    rt.stop();
    r.good = during.good;
    r.wrong = during.wrong;
    r.afterGood = after.good;
    r.afterWrong = after.wrong;
    r.copies = simulator.stats().duplicated;
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 20;
    uint32_t seed = 1;
    const char *only = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--seed")) seed = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    }
    std::printf("%-52s %-4s %9s %7s %8s %7s %10s %9s\n", "case", "link", "good rows", "copies", "wrong", "wrong %",
                "duplicates", "in step");
    for (const Case &c : kCases) {
        for (TransportKind kind : {TransportKind::tcp, TransportKind::udp}) {
            const char *link = kind == TransportKind::tcp ? "tcp" : "udp";
            if (only && std::strcmp(only, link)) continue;
            const Result r = runCase(c, TARVIK_DRIVER_PATH, kind, seconds, seed);
            std::printf("%-52s %-4s %9llu %7llu %8llu %6.2f%% %10llu %9s\n", c.name, link, (unsigned long long)r.good,
                        (unsigned long long)r.copies, (unsigned long long)r.wrong,
                        r.good ? 100.0 * double(r.wrong) / double(r.good) : 0.0,
                        (unsigned long long)r.counters.duplicates,
                        r.afterGood > 0 && r.afterWrong == 0 ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    return 0;
}
