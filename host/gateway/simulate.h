// SPDX-License-Identifier: Apache-2.0
// --simulate: a demo plant of three simulated controllers in the process,
// with registers that move by themselves and writable setpoints.
#ifndef TARVIK_GATEWAY_SIMULATE_H
#define TARVIK_GATEWAY_SIMULATE_H

#include "plant.h"

#include <memory>
#include <vector>

namespace tarvik::sim {
class Simulator;
}

namespace tarvik::gateway {

class Simulation {
public:
    Simulation();
    ~Simulation();
    bool start(QString *error);
    // The demo plant on the simulators' ports; broker 127.0.0.1:1883 and
    // the panel on 127.0.0.1:8080 unless overridden.
    bool plant(const Overrides &o, Plant *out, QStringList *errors) const;

private:
    std::vector<std::unique_ptr<tarvik::sim::Simulator>> sims_;
};

}  // namespace tarvik::gateway

#endif
