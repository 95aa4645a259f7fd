// SPDX-License-Identifier: Apache-2.0
// Controllers for the web server's tests: each an in-process simulator and
// a runtime controller on its own copy of the driver, polled fast and
// stale after a second, so the tests see changes and outages quickly.
#ifndef TARVIK_TESTS_WEB_PLANT_H
#define TARVIK_TESTS_WEB_PLANT_H

#include "controllers.h"

#include <tarvik/sim/simulator.h>

#include <memory>
#include <string>
#include <vector>

namespace webtest {

// The variables every controller has; `extra` adds v00000.. at 1000 on.
//   counter  6:0    speed    6:100 writable   temp 6:120 float32 writable
//   lamps    2:2000 (4 bits) writable         name 6:300 string, 8 registers
constexpr int kArea = 2, kSpeed = 100, kTemp = 120, kExtraBase = 1000;

struct Unit {
    std::string name;
    std::unique_ptr<tarvik::sim::Simulator> sim;
    uint16_t port = 0;
    std::shared_ptr<tarvik::runtime::Driver> driver;
    std::unique_ptr<tarvik::runtime::Controller> controller;
};

class Plant {
public:
    ~Plant();
    // A simulator and its controller, started; false with *error.
    bool add(const std::string &name, int extra, std::string *error, int pollIntervalMs = 100);
    std::vector<tarvik::web::ControllerEntry> entries() const;
    Unit &unit(size_t i) { return *units_[i]; }
    size_t size() const { return units_.size(); }
    void stopSim(size_t i);
    bool startSim(size_t i, std::string *error);  // again, on the same port

private:
    std::vector<std::unique_ptr<Unit>> units_;
};

std::string configJson(int port, int extra, int pollIntervalMs);

}  // namespace webtest

#endif
