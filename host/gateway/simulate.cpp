// SPDX-License-Identifier: Apache-2.0
#include "simulate.h"

#ifdef TARVIK_GATEWAY_WITH_SIM
#include <tarvik/sim/simulator.h>
#endif

namespace tarvik::gateway {

// Runs three simulators in the process and describes them as a plant whose controllers point at
// their ports. start() must succeed before plant() is called, because plant() writes one
// controller for each running simulator. The description is JSON text that goes through
// parsePlant, so the demo gets the same checks and overrides as a real plant file. In a build
// without the simulator both methods fail with a message.
Simulation::Simulation() = default;
Simulation::~Simulation() = default;

#ifdef TARVIK_GATEWAY_WITH_SIM
bool Simulation::start(QString *error) {
    for (int i = 0; i < 3; ++i) {
        tarvik::sim::Options o;
        o.machineMode = true;
        auto sim = std::make_unique<tarvik::sim::Simulator>(o);
        std::string why;
        if (!sim->start(&why)) return *error = QStringLiteral("cannot start a simulator: %1").arg(why.c_str()), false;
        // Kept in the member because the simulators must live as long as the Simulation; those
        // started before a failure stay here too.
        sims_.push_back(std::move(sim));
    }
    return true;
}

namespace {

// The machine's counter, wave and lamps, a setpoint, and (the oven) a
// temperature read less often than the rest.
QString demoController(const QString &name, int port) {
    return QStringLiteral(R"({"name": "%1", "port": %2, "variables": [
        {"name": "counter", "type": 6, "address": "0"},
        {"name": "wave", "type": 6, "address": "1", "format": "uint16", "scale": 0.1, "unit": "bar"},
        {"name": "lamps", "type": 0, "address": "0", "count": 4},
        {"name": "running", "type": 0, "address": "0"},
        {"name": "setpoint", "type": 6, "address": "10", "format": "uint16", "unit": "rpm", "writable": true}]})")
        .arg(name).arg(port);
}

}  // namespace

bool Simulation::plant(const Overrides &o, Plant *out, QStringList *errors) const {
    const QStringList names{"press", "oven", "packer"};
    QStringList controllers;
    // The list has three names to match the three simulators in start(); starting more needs more
    // names.
    for (size_t i = 0; i < sims_.size(); ++i) controllers << demoController(names[int(i)], sims_[i]->port());
    const QString json = QStringLiteral(R"({"broker": "127.0.0.1:1883", "prefix": "tarvik", "homeAssistant": true,
        "http": {"listen": "127.0.0.1:8080"},
        "defaults": {"pollIntervalMs": 200}, "controllers": [%1]})").arg(controllers.join(','));
    // The base directory can be empty because the demo names no files.
    return parsePlant(json.toUtf8(), QString(), o, out, errors);
}
#else
bool Simulation::start(QString *error) {
    return *error = QStringLiteral("built without the simulator; --simulate is not available"), false;
}
bool Simulation::plant(const Overrides &, Plant *, QStringList *errors) const {
    return errors->append(QStringLiteral("built without the simulator")), false;
}
#endif

}  // namespace tarvik::gateway
