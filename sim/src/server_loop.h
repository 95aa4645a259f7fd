// SPDX-License-Identifier: Apache-2.0
// Server loop: one thread serves the TCP listener, every TCP connection and
// the UDP socket. A self-pipe wakes it for stop(), so nothing ever sleeps in
// a loop.
#ifndef TARVIK_SIM_SERVER_LOOP_H
#define TARVIK_SIM_SERVER_LOOP_H

#include "fault_injector.h"
#include "log.h"
#include "tarvik/sim/simulator.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::sim {

class ServerLoop {
public:
    ServerLoop(const Options &options, RegisterStore &store, FaultInjector &faults, Counters &counters,
               const Log &log);
    ~ServerLoop();  // stops
    bool start(std::string *error);
    void stop();
    uint16_t port() const { return port_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;
    struct HeldDatagram {
        Clock::time_point due;
        sockaddr_storage to{};
        socklen_t toLength = 0;
        std::vector<uint8_t> bytes;
    };
    // What becomes of one request once the faults have had their say.
    struct Action {
        bool reply = false;
        std::vector<uint8_t> bytes;
        int delayMs = 0;
        bool close = false;  // TCP: close the connection instead of answering
    };

    bool openSockets(std::string *error);
    Action serve(const uint8_t *bytes, size_t size, const char *via, uint64_t nthOnConnection);
    void run();
    void acceptAll();
    void receiveDatagrams();
    void sendDatagram(const HeldDatagram &d);
    void readFrom(Connection &c);
    void flush(Connection &c);
    void process(Connection &c);
    void releaseDue(Clock::time_point now);
    int pollTimeoutMs(Clock::time_point now) const;
    void closeAll();

    const Options &options_;
    RegisterStore &store_;
    FaultInjector &faults_;
    Counters &counters_;
    const Log &log_;

    // Sockets and the thread; the containers belong to the thread.
    bool running_ = false;
    std::atomic<uint16_t> port_{0};
    int tcpFd_ = -1, udpFd_ = -1, wakeRead_ = -1, wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::unique_ptr<Connection>> conns_;
    std::deque<HeldDatagram> heldDatagrams_;
    uint64_t nextConnectionId_ = 1;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_SERVER_LOOP_H
