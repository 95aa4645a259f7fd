// SPDX-License-Identifier: Apache-2.0
// Fault injection: the fault settings and the one generator they draw from.
#ifndef TARVIK_SIM_FAULT_INJECTOR_H
#define TARVIK_SIM_FAULT_INJECTOR_H

#include "log.h"
#include "tarvik/sim/simulator.h"

#include <atomic>
#include <mutex>
#include <random>
#include <vector>

namespace tarvik::sim {

// What becomes of one answered request.
struct Verdict {
    bool reply = true;   // false: dropped
    int delayMs = 0;     // hold the reply back this long
    bool duplicate = false;  // send it twice, the copy duplicateDelayUs after
    int duplicateDelayUs = 0;
};

class FaultInjector {
public:
    FaultInjector(const Faults &faults, Counters &counters, const Log &log);

    // Takes effect for the next request; reseeds, so a test that sets
    // faults gets the same draws every run.
    void set(const Faults &faults);
    // TCP: true when the nth request on a connection closes it instead.
    bool closesAt(uint64_t nthOnConnection) { return !quiet_.load() && closes(nthOnConnection); }
    // One draw per answered request picks at most one fault and applies it
    // to `reply` in place.
    Verdict apply(std::vector<uint8_t> &reply) { return quiet_.load() ? Verdict{} : draw(reply); }

private:
    bool closes(uint64_t nthOnConnection);
    Verdict draw(std::vector<uint8_t> &reply);
    static bool isQuiet(const Faults &f);

    // With no fault set a request takes no lock and no draw; the draws
    // start anew from the seed whenever faults are set.
    std::atomic<bool> quiet_;
    std::mutex mutex_;
    Faults faults_;
    std::mt19937 rng_;
    Counters &counters_;
    const Log &log_;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_FAULT_INJECTOR_H
