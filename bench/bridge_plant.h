// SPDX-License-Identifier: Apache-2.0
// The plant both bridge benchmarks run: a mosquitto broker, the simulator
// in-process, a subscriber of everything and a bare client beside it (the
// floor), and tarvik-host bridge over one-word variables v0..vN-1 at words
// 0..N-1 plus "lat" at its own word, polled flat out.
#ifndef TARVIK_BENCH_BRIDGE_PLANT_H
#define TARVIK_BENCH_BRIDGE_PLANT_H

#include "rig.h"

#include <tarvik/sim/simulator.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace tarvik::bench {

// The floor's payload: what the bridge publishes for a good word.
inline QByteArray floorPayload(int v) {
    return R"({"quality":"good","raw":[)" + QByteArray::number(v) + R"(],"ts":"2026-12-30T09:00:00.000Z","value":)" +
           QByteArray::number(v) + "}";
}

// Until the subscriber has had nothing for `quietMs`.
inline void drain(rig::Subscriber &s, int quietMs) {
    size_t n;
    do {
        n = s.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
    } while (s.count() != n);
}

struct BridgePlant {
    QTemporaryDir dir;
    std::unique_ptr<rig::Broker> broker;
    std::unique_ptr<tarvik::sim::Simulator> sim;
    rig::Child bridge;
    std::unique_ptr<rig::Subscriber> sub, pub;
    std::string error;

    // `values` variables and "lat" at `latWord`; false with `error` when a
    // part did not come up (the bridge within `upMs`).
    bool start(int values, int latWord, int upMs) {
        broker = std::make_unique<rig::Broker>(dir.path().toStdString());
        // The broker keeps at most 1000 messages queued for a client by
        // default and drops the rest unsaid: the subscriber, behind the
        // first pass of thousands of values, would lose some (the link's
        // "online" among them) and count the bridge and the floor short.
        if (!broker->start("max_queued_messages 10000000\n"))
            return error = "mosquitto cannot run here (scripts/install-deps.sh mqtt)", false;
        sim = std::make_unique<tarvik::sim::Simulator>(tarvik::sim::Options{});
        if (!sim->start(&error)) return false;
        const std::string cfg = dir.path().toStdString() + "/bench.json";
        std::ofstream(cfg) << config(sim->port(), values, latWord);
        sub = std::make_unique<rig::Subscriber>(broker->port(), "#");
        pub = std::make_unique<rig::Subscriber>(broker->port(), "none");
        bridge.start({TARVIK_HOST_PATH, "bridge", "--config", cfg, "--driver", TARVIK_DRIVER_PATH, "--broker",
                      "127.0.0.1:" + std::to_string(broker->port()), "--prefix", "bench"},
                     dir.path().toStdString() + "/bridge.log");
        if (!sub->waitFor([](const rig::Message &m) { return m.topic == "bench/0/link" && m.payload.contains("online"); },
                          upMs))
            return error = "the bridge did not come up within " + std::to_string(upMs / 1000) + " s" + brokerNote(), false;
        return true;
    }
    // Whether the broker dropped messages queued for a client (its log says so).
    bool brokerDropped() const {
        QFile log(dir.filePath("mosquitto.log"));
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("messages are being dropped");
    }
    std::string brokerNote() const { return brokerDropped() ? " (the broker dropped messages for a client)" : ""; }

private:
    static std::string config(int port, int n, int latWord) {
        std::string vars;
        for (int i = 0; i < n; ++i)
            vars += R"({"name": "v)" + std::to_string(i) + R"(", "type": 6, "address": ")" + std::to_string(i) + "\"},\n";
        return R"({"host": "127.0.0.1", "port": )" + std::to_string(port) +
               R"(, "timeoutMs": 500, "maxRate": 0, "pollIntervalMs": 1, "frameFormat": "A", "maxBlockWords": 100, )"
               R"("variables": [)" +
               vars + R"({"name": "lat", "type": 6, "address": ")" + std::to_string(latWord) + "\"}]}";
    }
};

}  // namespace tarvik::bench

#endif
