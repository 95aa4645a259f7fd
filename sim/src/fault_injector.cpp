// SPDX-License-Identifier: Apache-2.0
#include "fault_injector.h"

namespace tarvik::sim {

// Turns the configured fault shares into what happens to a request: its connection closed, or its
// reply dropped, damaged, delayed or sent twice. The header's closesAt and apply skip all this
// while quiet_ is true; otherwise closes and draw take mutex_, which guards faults_ and rng_
// against a concurrent set. Callers share the one generator, so the order of their calls decides
// which draw each gets.
FaultInjector::FaultInjector(const Faults &faults, Counters &counters, const Log &log)
    : quiet_(isQuiet(faults)), faults_(faults), rng_(faults.seed), counters_(counters), log_(log)
{
}

bool FaultInjector::isQuiet(const Faults &f)
{
    // duplicateDelayUs and seed are left out: neither does anything without a share.
    return f.dropShare <= 0 && f.delayMs <= 0 && f.truncateShare <= 0 && f.garbageShare <= 0 &&
           f.wrongLengthShare <= 0 && f.closeEvery <= 0 && f.duplicateShare <= 0;
}

void FaultInjector::set(const Faults &faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    rng_.seed(faults.seed);
    quiet_ = isQuiet(faults);
}

bool FaultInjector::closes(uint64_t nthOnConnection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int every = faults_.closeEvery;
    // With closeEvery at 3 this closes at requests 3, 6 and 9.
    if (!nthOnConnection || every <= 0 || nthOnConnection % uint64_t(every) != 0) return false;
    ++counters_.faulted;
    log_("closing the connection at request %llu (close-every %d)", static_cast<unsigned long long>(nthOnConnection),
         every);
    return true;
}

Verdict FaultInjector::draw(std::vector<uint8_t> &reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Faults &f = faults_;
    Verdict verdict;
    verdict.delayMs = f.delayMs;
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // The shares lie end to end on 0..1: with drop 0.1 and truncate 0.2, a u of 0.05 drops and
    // 0.25 truncates.
    double edge = f.dropShare;
    if (u < edge) {
        ++counters_.dropped;
        verdict.reply = false;
        log_("dropped a %zu-byte reply", reply.size());
        return verdict;
    }
    if (u < (edge += f.truncateShare) && reply.size() > 1) {
        // At least one byte stays and at least one goes.
        const size_t keep = std::uniform_int_distribution<size_t>(1, reply.size() - 1)(rng_);
        log_("truncated a %zu-byte reply to %zu bytes", reply.size(), keep);
        reply.resize(keep);
    } else if (u < (edge += f.garbageShare)) {
        for (auto &b : reply) b = static_cast<uint8_t>(rng_());
        log_("replaced a %zu-byte reply by random bytes", reply.size());
    } else if (u < (edge += f.wrongLengthShare)) {
        reply.push_back(static_cast<uint8_t>(rng_()));
        log_("sent a reply one byte too long (%zu bytes)", reply.size());
    } else if (u < (edge += f.duplicateShare)) {
        // Last in the chain, so a seed draws the other faults as before.
        verdict.duplicate = true;
        verdict.duplicateDelayUs = f.duplicateDelayUs;
        ++counters_.duplicated;
        log_("sending a %zu-byte reply twice, the copy %d us later", reply.size(), f.duplicateDelayUs);
    } else {
        return verdict;
    }
    // Drops returned above and count in dropped alone; a delay by itself is not counted.
    ++counters_.faulted;
    return verdict;
}

}  // namespace tarvik::sim
