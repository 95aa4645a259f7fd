// SPDX-License-Identifier: Apache-2.0
// Simulator: the register store, the fault injector, the server loop and,
// in machine mode, the machine clock, started and stopped together.
#include "tarvik/sim/simulator.h"

#include "fault_injector.h"
#include "log.h"
#include "machine_clock.h"
#include "server_loop.h"

namespace tarvik::sim {

namespace {

std::vector<int> machineStations(const Options &o)
{
    std::vector<int> stations = {0, 1, 2, 3};
    // Stations 0 to 3 are listed already and would appear twice, and a number above 255 is left
    // out: 7 gives {0, 1, 2, 3, 7}, while 2 or 300 leaves just the four.
    if (o.formatAStation > 3 && o.formatAStation <= 255) stations.push_back(o.formatAStation);
    return stations;
}

}  // namespace

struct Simulator::Impl {
    // The argument is moved from first, so every later initialiser reads the member options, never
    // o.
    explicit Impl(Options o)
        : options(std::move(o)), log(options.verbose), faults(options.faults, counters, log),
          server(options, store, faults, counters, log), machine(store, machineStations(options))
    {
    }

    // Members are built in this order and destroyed in reverse. options must stay first, and
    // store, counters, log and faults must stay above the server and clock that are handed them.
    Options options;
    Log log;
    RegisterStore store;
    Counters counters;
    FaultInjector faults;
    ServerLoop server;
    MachineClock machine;
    std::mutex lifeMutex;  // start() and stop()
    // Guarded by lifeMutex; true from a successful start() until the next stop().
    bool running = false;
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// After an explicit stop() this second call finds running false and does nothing.
Simulator::~Simulator() { stop(); }

bool Simulator::start(std::string *error)
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.lifeMutex);
    if (d.running) {
        if (error) *error = "already running";
        return false;
    }
    // The server goes first because it can fail: at that point the clock is untouched and running
    // is still false, so start() may be called again.
    if (!d.server.start(error)) return false;
    if (d.options.machineMode) d.machine.start();
    d.running = true;
    d.log("listening on %s:%u (tcp and udp)", d.options.bindAddress.c_str(), unsigned(d.server.port()));
    return true;
}

void Simulator::stop()
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.lifeMutex);
    if (!d.running) return;
    d.server.stop();
    // Called even when machineMode is off, so stopping a clock that was never started has to be
    // harmless.
    d.machine.stop();
    d.running = false;
}

uint16_t Simulator::port() const { return impl_->server.port(); }

// The reference points into Impl and holds until the Simulator is destroyed, whether or not it is
// running.
RegisterStore &Simulator::registers() { return impl_->store; }

// No lock spans these copies, so under load the figures can come from slightly different moments
// and need not add up.
Stats Simulator::stats() const
{
    const Counters &c = impl_->counters;
    Stats s;
    s.requests = c.requests;
    s.replies = c.replies;
    s.refused = c.refused;
    s.dropped = c.dropped;
    s.faulted = c.faulted;
    s.connections = c.connections;
    s.turnedAway = c.turnedAway;
    s.idleClosed = c.idleClosed;
    s.stalledClosed = c.stalledClosed;
    s.evicted = c.evicted;
    s.heldDropped = c.heldDropped;
    s.notAllowed = c.notAllowed;
    s.open = c.open;
    s.duplicated = c.duplicated;
    return s;
}

void Simulator::setFaults(const Faults &faults) { impl_->faults.set(faults); }

}  // namespace tarvik::sim
