// SPDX-License-Identifier: Apache-2.0
#include "plant.h"

#include <cstdio>

namespace webtest {

// The five fixed variables come first, so their places in the list do not depend on extra: speed
// is at index 1 and lamps at index 3, which the API tests rely on. The extra ones follow, one
// address apart: with extra 2 they are v00000 at 1000 and v00001 at 1001.
std::string configJson(int port, int extra, int pollIntervalMs) {
    std::string vars = R"(
    {"name": "counter", "type": 6, "address": "0"},
    {"name": "speed", "type": 6, "address": "100", "format": "uint16", "writable": true, "unit": "rpm"},
    {"name": "temp", "type": 6, "address": "120", "format": "float32", "writable": true, "unit": "degC"},
    {"name": "lamps", "type": 2, "address": "2000", "count": 4, "writable": true},
    {"name": "label", "type": 6, "address": "300", "count": 8, "format": "string"})";
    char name[16];
    for (int i = 0; i < extra; ++i) {
        snprintf(name, sizeof name, "v%05d", i);
        vars += ",\n    {\"name\": \"" + std::string(name) + "\", \"type\": 6, \"address\": \"" +
                std::to_string(kExtraBase + i) + "\"}";
    }
    return R"({"host": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "timeoutMs": 200, "retryLimit": 1,
  "pollIntervalMs": )" + std::to_string(pollIntervalMs) + R"(, "maxRate": 0, "maxAgeMs": 1000, "maxBlockWords": 64,
  "variables": [)" + vars + "]}";
}

// Stops the controllers while all simulators and drivers still exist; the units themselves are
// destroyed only after this body.
Plant::~Plant() {
    for (auto &u : units_)
        if (u->controller) u->controller->stop();
}

bool Plant::add(const std::string &name, int extra, std::string *error, int pollIntervalMs) {
    auto u = std::make_unique<Unit>();
    u->name = name;
    u->sim = std::make_unique<tarvik::sim::Simulator>(tarvik::sim::Options{});
    // The simulator starts before the configuration is made, because its port goes into that
    // configuration.
    if (!u->sim->start(error)) return false;
    u->port = u->sim->port();
    tarvik::runtime::Config cfg;
    if (!tarvik::runtime::Config::fromJson(configJson(u->port, extra, pollIntervalMs), &cfg, error)) return false;
    // Every controller in one process needs its own copy of the driver.
    u->driver = tarvik::runtime::Driver::load(TARVIK_DRIVER_PATH, true, error);
    if (!u->driver) return false;
    u->controller = tarvik::runtime::Controller::open(u->driver, cfg, error);
    if (!u->controller) return false;
    u->controller->start();
    // Only a complete unit is stored. An earlier return drops the partly built one, so entries()
    // never meets a null controller.
    units_.push_back(std::move(u));
    return true;
}

std::vector<tarvik::web::ControllerEntry> Plant::entries() const {
    std::vector<tarvik::web::ControllerEntry> out;
    // The entries hold plain pointers, so the plant must outlive whatever uses them.
    for (const auto &u : units_) out.push_back({u->name, u->controller.get(), nullptr});
    return out;
}

void Plant::stopSim(size_t i) { units_[i]->sim->stop(); }

bool Plant::startSim(size_t i, std::string *error) {
    Unit &u = *units_[i];
    tarvik::sim::Options o;
    // The controller's configuration still names the port recorded by add(). The simulator is a
    // new object, and nothing here carries over the old registers.
    o.port = u.port;
    u.sim = std::make_unique<tarvik::sim::Simulator>(o);
    return u.sim->start(error);
}

}  // namespace webtest
