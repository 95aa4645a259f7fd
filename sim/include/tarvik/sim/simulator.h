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
#include <vector>

namespace tarvik::sim {

struct Faults {
    double dropShare = 0;         // share of requests not answered
    int delayMs = 0;              // delay before each reply
    double truncateShare = 0;     // share of replies cut short
    double garbageShare = 0;      // share of replies replaced by random bytes of the right length
    double wrongLengthShare = 0;  // share of replies one byte too long
    int closeEvery = 0;           // close a TCP connection at its Nth, 2Nth, ... request instead of answering (0: never)
    double duplicateShare = 0;    // share of replies sent twice
    int duplicateDelayUs = 0;     // the copy follows its reply this long after (0: at once)
    uint32_t seed = 1;
};

struct Options {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0 picks a free port (same number for TCP and UDP)
    Format format = Format::automatic;
    int formatAStation = 0;
    std::vector<int> stations;  // the stations that answer; empty: every one
    bool machineMode = false;  // a counter, a slow wave and toggling bits
    bool verbose = false;      // log refusals and faults to stderr
    Faults faults;

    // Limits that keep a long run bounded whatever the network sends.
    int maxConnections = 256;         // open TCP connections; at the cap a quiet one makes room, or the new one is closed
    int maxPerPeer = 0;               // open TCP connections from one address; 0: a quarter of maxConnections
    int idleTimeoutMs = 60000;        // a connection that sends nothing this long is closed (0: never)
    int requestTimeoutMs = 5000;      // a request begun but not completed this long closes its connection (0: never)
    size_t maxHeldBytes = 16u << 20;  // UDP replies held back by the delay fault; beyond this they are dropped
    std::vector<std::string> allow;   // ADDR/PREFIX networks answered; empty: everyone
};

struct Stats {
    uint64_t requests = 0, replies = 0, refused = 0, dropped = 0, faulted = 0, connections = 0;
    // Connections closed at once: over the cap, out of descriptors, or a sender not allowed.
    uint64_t turnedAway = 0;
    uint64_t idleClosed = 0;     // closed after idleTimeoutMs without a byte
    uint64_t stalledClosed = 0;  // closed with a request unfinished after requestTimeoutMs
    uint64_t evicted = 0;        // quiet connections closed to make room for a new one
    uint64_t heldDropped = 0;    // delayed UDP replies dropped because the held ones reached maxHeldBytes
    uint64_t duplicated = 0;     // replies sent twice by the duplicate fault
    uint64_t notAllowed = 0;     // datagrams from senders outside the allow list, not answered
    uint64_t open = 0;           // TCP connections open now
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
