// SPDX-License-Identifier: Apache-2.0
// tarvik-host bridge at plant scale: 10,000 and 50,000 one-word variables
// polled flat out (no rate cap, a pass every millisecond). Beside each, in
// the same run and interleaved with it, the floor: a bare libmosquitto
// client publishing the same messages (one topic per variable, the same
// payload, QoS 1 retained, at most as many unacknowledged as the bridge
// allows) to the same broker, read by the same subscriber.
#include "bridge_plant.h"
#include "summary.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using namespace tarvik::bench;
using rig::Clock;

constexpr int kLatWord = 60000;  // its own block, past every size's values
constexpr int kWindowMs = 1500;

// Messages from index `from` whose topic starts with `prefix` and arrived by t1.
size_t countIn(rig::Subscriber &sub, size_t from, const QString &prefix, Clock::time_point t1) {
    size_t n = 0;
    sub.waitFor([&](const rig::Message &m) { return n += m.topic.startsWith(prefix) && m.at <= t1, false; }, 0,
                nullptr, from);
    return n;
}

struct Plant : BridgePlant {
    int n;
    std::vector<double> rateBridge, rateFloor, latBridge, latFloor;
    std::vector<uint16_t> words;

    explicit Plant(int count) : n(count), words(size_t(count)) {}
    void start() {
        if (BridgePlant::start(n, kLatWord, 30000)) drain(*sub, 500);  // the first pass publishes every value
    }
    void window(bool floor, int ms);
    bool change(bool floor, int v);
};

void Plant::window(bool floor, int ms) {
    const size_t from = sub->count();
    const auto t0 = Clock::now(), end = t0 + std::chrono::milliseconds(ms);
    for (int i = 0; Clock::now() < end; ++i) {
        if (floor && pub->outstanding() < 2000) {
            pub->publish("floor/v" + QString::number(i % n), floorPayload(i & 0xFFFF), {}, true);
        } else if (!floor) {
            // Every value changes every 2 ms, faster than any pass here, so
            // what arrives is the bridge's own rate.
            for (auto &w : words) ++w;
            sim->registers().writeWords(0, 2, 0, words.data(), n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    const auto t1 = Clock::now();
    const double rate = double(countIn(*sub, from, floor ? "floor/v" : "bench/0/v", t1)) /
                        std::chrono::duration<double>(t1 - t0).count();
    (floor ? rateFloor : rateBridge).push_back(rate);
    drain(*sub, 300);  // the backlog goes before the other side's window
}

// One change of the lone word (or the floor's publish of it), timed from
// the moment it is made to the subscriber's receipt.
bool Plant::change(bool floor, int v) {
    const size_t from = sub->count();
    const QString topic = floor ? "floor/lat" : "bench/0/lat";
    const auto t0 = Clock::now();
    if (floor) pub->publish(topic, floorPayload(v), {}, true);
    else sim->registers().setWord(0, 2, kLatWord, uint16_t(v));
    rig::Message m;
    if (!sub->waitFor([&](const rig::Message &x) { return x.topic == topic && x.json()["value"].toInt() == v; }, 5000,
                      &m, from))
        return false;
    (floor ? latFloor : latBridge).push_back(std::chrono::duration<double, std::milli>(m.at - t0).count());
    return true;
}

std::map<int, std::unique_ptr<Plant>> g_plants;

Plant &plant(int n) {
    auto &p = g_plants[n];
    if (!p) {
        // One plant at a time: the last one's bridge and broker go first.
        for (auto &[size, other] : g_plants)
            if (other && size != n) other->bridge.kill(15), other->broker->stop();
        p = std::make_unique<Plant>(n);
        p->start();
    }
    return *p;
}

void BM_ScalePublishRate(benchmark::State &state) {
    Plant &p = plant(int(state.range(0)));
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    bool floorFirst = true;
    for (auto _ : state) {
        p.window(floorFirst, kWindowMs);
        p.window(!floorFirst, kWindowMs);
        floorFirst = !floorFirst;
    }
}

void BM_ScaleChangeToSubscriber(benchmark::State &state) {
    Plant &p = plant(int(state.range(0)));
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    static int v = 0;
    bool floorFirst = true;
    for (auto _ : state) {
        v = v >= 60000 ? 1 : v + 1;
        if (!p.change(floorFirst, v) || !p.change(!floorFirst, v))
            return state.SkipWithError("a change did not arrive within 5 s");
        floorFirst = !floorFirst;
    }
}

// One plant runs at a time, so each size's benchmarks run together. The
// smoke run of make test (--benchmark_min_time=0) takes one small plant
// through a round each: it checks that the bench works, in seconds.
void registerAll(bool smoke) {
    const std::vector<int> sizes = smoke ? std::vector<int>{2000} : std::vector<int>{10000, 50000};
    for (int n : sizes) {
        benchmark::RegisterBenchmark("BM_ScalePublishRate", BM_ScalePublishRate)
            ->Arg(n)->Iterations(smoke ? 1 : 5)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_ScaleChangeToSubscriber", BM_ScaleChangeToSubscriber)
            ->Arg(n)->Iterations(smoke ? 5 : 200)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

struct Spread {
    double median = NAN, lo = NAN, hi = NAN, p99 = NAN;
};
Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back(), v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

void summariseRate(const Plant &p) {
    const Spread rf = spread(p.rateFloor), rb = spread(p.rateBridge);
    std::vector<double> ratios;  // each bridge window against the floor's window beside it
    for (size_t i = 0; i < std::min(p.rateFloor.size(), p.rateBridge.size()); ++i)
        ratios.push_back(p.rateBridge[i] / p.rateFloor[i]);
    const Spread r = spread(ratios);
    const std::string size = std::to_string(p.n) + " vars, " + std::to_string(p.rateBridge.size()) + " rounds";
    row("MQTT floor: bare client publish, same messages", size, 1e9 / rf.median,
        format("%.0f msg/s", rf.median) + format(" (%.0f", rf.lo) + format("..%.0f)", rf.hi));
    row("bridge publish, every value changing, flat out", size, 1e9 / rb.median,
        format("%.0f values/s", rb.median) + format(" (%.0f", rb.lo) + format("..%.0f), ", rb.hi) +
            format("%.2f of floor", r.median) + format(" (%.2f", r.lo) + format("..%.2f), goal >= 0.9", r.hi) + p.brokerNote());
}

void summarise(const Results &) {
    for (auto &[n, p] : g_plants) {
        if (!p || !p->error.empty()) continue;
        if (!p->rateBridge.empty()) summariseRate(*p);
        if (p->latBridge.empty()) continue;
        const Spread lf = spread(p->latFloor), lb = spread(p->latBridge);
        const std::string size = std::to_string(n) + " vars, " + std::to_string(p->latBridge.size()) + " changes";
        row("MQTT floor: publish to subscriber", size, lf.median * 1e6,
            format("median %.2f ms", lf.median) + format(", p99 %.2f", lf.p99) + format(" (%.2f", lf.lo) +
                format("..%.2f)", lf.hi));
        row("bridge: register change to subscriber, flat out", size, lb.median * 1e6,
            format("median %.2f ms", lb.median) + format(", p99 %.2f", lb.p99) + format(" (%.2f", lb.lo) +
                format("..%.2f), goal <= 50 / 200 ms", lb.hi));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (access("/usr/sbin/mosquitto", X_OK) != 0 && system("command -v mosquitto >/dev/null 2>&1") != 0) {
        printf("bench_bridge_scale: mosquitto is not installed (scripts/install-deps.sh mqtt); skipped\n");
        return 0;
    }
    bool smoke = false;
    for (int i = 1; i < argc; ++i) smoke = smoke || std::string(argv[i]) == "--benchmark_min_time=0";
    registerAll(smoke);
    const int rc = runAll(argc, argv, summarise);
    for (auto &[n, p] : g_plants)
        if (p) p->bridge.kill(15);
    return rc;
}
