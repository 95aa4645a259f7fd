// SPDX-License-Identifier: Apache-2.0
// Controller simulator: answers both frame formats over TCP and UDP.
//
// The protocol core (registers.h, protocol.h, machine.h) is pure and runs
// without sockets; Simulator adds the listeners, fault injection and the
// machine clock.
#ifndef TARVIK_SIM_SIMULATOR_H
#define TARVIK_SIM_SIMULATOR_H

#include "tarvik/sim/machine.h"
#include "tarvik/sim/protocol.h"
#include "tarvik/sim/registers.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarvik::sim {

struct Faults {
    double dropShare = 0;         // share of requests not answered
    int delayMs = 0;              // delay before each reply
    double truncateShare = 0;     // share of replies cut short
    double garbageShare = 0;      // share of replies replaced by random bytes of the right length
    double wrongLengthShare = 0;  // share of replies one byte too long
    int closeEvery = 0;           // close a TCP connection at its Nth, 2Nth, ... request instead of answering (0: never)
    uint32_t seed = 1;
};

struct Options {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0 picks a free port (same number for TCP and UDP)
    Format format = Format::automatic;
    int formatAStation = 0;
    bool machineMode = false;  // a counter, a slow wave and toggling bits
    bool verbose = false;      // log refusals and faults to stderr
    Faults faults;
};

struct Stats {
    uint64_t requests = 0, replies = 0, refused = 0, dropped = 0, faulted = 0, connections = 0;
};

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();  // stops
    bool start(std::string *error = nullptr);
    void stop();
    uint16_t port() const;
    RegisterStore &registers();
    Stats stats() const;
    void setFaults(const Faults &faults);  // takes effect for the next request

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_SIMULATOR_H
