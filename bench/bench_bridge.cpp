// SPDX-License-Identifier: Apache-2.0
// tarvik-host bridge on loopback: how many values one bridge publishes per
// second, and how long a register change in the simulator takes to reach a
// subscriber. Beside each, in the same run and interleaved with it, the
// floor: a bare libmosquitto client publishing to the same broker, read by
// the same subscriber, with nothing of ours in between.
#include "bridge_plant.h"
#include "summary.h"

#include <QtCore/QJsonDocument>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using namespace tarvik::bench;
using rig::Clock;

constexpr int kValues = 100;    // words 0..99, one read block
constexpr int kLatWord = 1000;  // its own block

struct Setup : BridgePlant {
    std::vector<double> latBridge, latFloor, rateBridge, rateFloor;
};
Setup *g_setup = nullptr;

bool valueIs(const rig::Message &m, const QString &topic, int v) {
    return m.topic == topic && m.json()["value"].toInt() == v;
}

// One change, timed from the moment it is made to the subscriber's receipt.
bool oneChange(Setup &s, bool floor, int v) {
    size_t from = s.sub->count();
    const auto t0 = Clock::now();
    const QString topic = floor ? "floor/lat" : "bench/0/lat";
    if (floor) s.pub->publish(topic, floorPayload(v), {}, true);
    else s.sim->registers().setWord(0, 2, kLatWord, uint16_t(v));
    rig::Message m;
    if (!s.sub->waitFor([&](const rig::Message &x) { return valueIs(x, topic, v); }, 2000, &m, from)) return false;
    (floor ? s.latFloor : s.latBridge).push_back(std::chrono::duration<double, std::milli>(m.at - t0).count());
    return true;
}

void BM_ChangeToSubscriber(benchmark::State &state) {
    Setup &s = *g_setup;
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    // Google Benchmark may call this more than once: the value goes on
    // counting, so every change is a change.
    static int v = 0;
    bool floorFirst = true;
    for (auto _ : state) {
        v = v >= 60000 ? 1 : v + 1;
        if (!oneChange(s, floorFirst, v) || !oneChange(s, !floorFirst, v))
            return state.SkipWithError("a change did not arrive within 2 s");
        floorFirst = !floorFirst;
    }
}

// Messages under `prefix` received between t0 and t1.
double rateIn(const rig::Subscriber &sub, size_t from, const QString &prefix, Clock::time_point t0,
              Clock::time_point t1) {
    std::vector<rig::Message> all = sub.messages();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i) n += all[i].topic.startsWith(prefix) && all[i].at <= t1;
    return double(n) / std::chrono::duration<double>(t1 - t0).count();
}

void window(Setup &s, bool floor, int ms) {
    const size_t from = s.sub->count();
    const auto t0 = Clock::now(), end = t0 + std::chrono::milliseconds(ms);
    std::vector<uint16_t> words(kValues);
    for (int i = 0; Clock::now() < end; ++i) {
        if (floor && s.pub->outstanding() < 2000) {
            s.pub->publish("floor/v" + QString::number(i % kValues), floorPayload(i & 0xFFFF), {}, true);
        } else if (!floor) {
            // Every value changes each millisecond: more than the bridge can
            // send, so what arrives is its own rate.
            for (auto &w : words) ++w;
            s.sim->registers().writeWords(0, 2, 0, words.data(), kValues);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    const auto t1 = Clock::now();
    drain(*s.sub, 200);
    (floor ? s.rateFloor : s.rateBridge).push_back(rateIn(*s.sub, from, floor ? "floor/v" : "bench/0/v", t0, t1));
}

void BM_PublishRate(benchmark::State &state) {
    Setup &s = *g_setup;
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    bool floorFirst = true;
    for (auto _ : state) {
        window(s, floorFirst, 500);
        window(s, !floorFirst, 500);
        floorFirst = !floorFirst;
    }
}

BENCHMARK(BM_PublishRate)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeToSubscriber)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);

struct Spread {
    double median = NAN, lo = NAN, hi = NAN;
};
Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

void summarise(const Results &) {
    const Setup &s = *g_setup;
    Spread rf = spread(s.rateFloor), rb = spread(s.rateBridge), lf = spread(s.latFloor), lb = spread(s.latBridge);
    const std::string n = std::to_string(s.rateBridge.size()) + " rounds";
    row("MQTT floor: bare client publish, QoS 1 retained", "80 B, " + n, 1e9 / rf.median,
        format("%.0f msg/s", rf.median) + format(" (%.0f", rf.lo) + format("..%.0f)", rf.hi));
    row("bridge publish, 100 words changing, a pass every 1 ms", "~80 B, " + n, 1e9 / rb.median,
        format("%.0f values/s", rb.median) + format(" (%.0f", rb.lo) + format("..%.0f), ", rb.hi) +
            format("%.2f of floor", rb.median / rf.median));
    const std::string m = std::to_string(s.latBridge.size()) + " changes";
    row("MQTT floor: publish to subscriber", m, lf.median * 1e6,
        format("median %.2f ms", lf.median) + format(" (%.2f", lf.lo) + format("..%.2f)", lf.hi));
    row("bridge: register change to subscriber", m, lb.median * 1e6,
        format("median %.2f ms", lb.median) + format(" (%.2f", lb.lo) + format("..%.2f), ", lb.hi) +
            format("+%.2f ms over floor", lb.median - lf.median));
}

}  // namespace

int main(int argc, char **argv) {
    Setup setup;
    g_setup = &setup;
    if (access("/usr/sbin/mosquitto", X_OK) != 0 && system("command -v mosquitto >/dev/null 2>&1") != 0) {
        printf("bench_bridge: mosquitto is not installed (scripts/install-deps.sh mqtt); skipped\n");
        return 0;
    }
    setup.start(kValues, kLatWord, 10000);
    int rc = runAll(argc, argv, summarise);
    setup.bridge.kill(15);
    return rc;
}
