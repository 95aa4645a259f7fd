// SPDX-License-Identifier: Apache-2.0
// Server loop: one thread serves the TCP listener, every TCP connection and
// the UDP socket through epoll, so a wake costs what the active sockets
// cost, however many idle ones are open. An eventfd wakes it for stop().
//
// Bounds: at most maxConnections connections (maxPerPeer from one address),
// each holding at most one request's bytes (kMaxRequest) and one reply
// (and copies of the duplicate fault, within maxHeldBytes); idle and stalled
// connections are closed by deadline lists kept in time order, so finding
// them costs nothing per request; held UDP replies stop at maxHeldBytes.
#ifndef TARVIK_SIM_SERVER_LOOP_H
#define TARVIK_SIM_SERVER_LOOP_H

#include "allow_list.h"
#include "fault_injector.h"
#include "log.h"
#include "tarvik/sim/simulator.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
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
    using ConnList = std::list<Connection>;
    struct HeldDatagram {
        sockaddr_storage to{};
        socklen_t toLength = 0;
        std::vector<uint8_t> bytes;
    };

    bool openSockets(std::string *error);
    bool openLoop(std::string *error);
    void run();
    int wait(epoll_event *events, int size);
    void dispatch(void *tag, uint32_t events);
    Clock::time_point nextDeadline() const;
    void closeAll();

    // TCP
    void acceptAll();
    bool acceptFailed(int error);
    void admit(int fd, const sockaddr_storage &peer);
    bool makeRoom(const std::string *peer);
    int perPeerLimit() const;
    void onReadable(Connection &c);
    void onWritable(Connection &c);
    size_t serveStream(Connection &c, const uint8_t *bytes, size_t size);
    void serveOne(Connection &c, const uint8_t *bytes, size_t size);
    void sendReply(Connection &c, const uint8_t *bytes, size_t size);
    void holdCopy(Connection &c, const std::vector<uint8_t> &reply, Clock::time_point at);
    void dropCopies(Connection &c);
    void settle(Connection &c, bool progressed);
    void setEvents(Connection &c, uint32_t events);
    void touch(Connection &c);
    void close(Connection &c, std::atomic<uint64_t> *reason, const char *why);
    void reap();

    // io_uring (server_uring.cpp): each connection's receive and send go
    // through the ring, so a reply's send and the wait for the next request
    // are one call; so does the datagram socket's receive (its replies use
    // sendto); epoll stays for the listener and the wake, its descriptor
    // polled through the ring.
    struct Ring;
    bool openRing();
    void closeRing();
    void runRing();
    void waitRing();
    void onCompletion(uint64_t data, int result);
    void onRingEvents();
    void armPoll(int fd, uint64_t data);
    void flushSends();
    void finishSend(Connection &c);
    void armReceive(Connection &c);
    void queueSend(Connection &c);
    void flushSend(Connection &c);
    bool sendNow(Connection &c);
    void onReceived(Connection &c, int result);
    void onSent(Connection &c, int result);
    bool ringed() const { return ring_ != nullptr; }
    void armDatagramReceive();
    void onDatagram(int result);

    // UDP
    void receiveDatagrams();
    void serveDatagram(const uint8_t *bytes, size_t size, const sockaddr_storage &from, socklen_t fromLength);
    bool holdDatagram(HeldDatagram d, Clock::time_point at);
    void sendDatagram(const HeldDatagram &d);

    // Deadlines
    void releaseDue();
    void expire();
    void rearmListener();

    const Options &options_;
    RegisterStore &store_;
    FaultInjector &faults_;
    Counters &counters_;
    const Log &log_;
    AllowList allow_;

    // Sockets and the thread.
    bool running_ = false;
    std::atomic<uint16_t> port_{0};
    int epollFd_ = -1, tcpFd_ = -1, udpFd_ = -1, wakeFd_ = -1;
    int spareFd_ = -1;  // given up for a moment to accept and close when out of descriptors
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    // Owned by the loop thread from here on.
    Clock::time_point now_;
    ConnList conns_;                        // by last activity, oldest first
    std::list<Connection *> partial_;       // with a request begun, oldest first
    std::vector<ConnList::iterator> dead_;  // closed in this wake, freed after it
    std::multimap<Clock::time_point, Connection *> delayed_;
    std::multimap<Clock::time_point, HeldDatagram> heldDatagrams_;
    // Copies of TCP replies that the duplicate fault sends again later.
    std::multimap<Clock::time_point, std::pair<Connection *, std::vector<uint8_t>>> copies_;
    size_t heldBytes_ = 0;  // held datagrams and copies
    std::unordered_map<std::string, int> perPeer_;  // open connections by address
    bool preciseWait_ = true;  // epoll_pwait2 works: copies can be due in under a millisecond
    Clock::time_point listenerBackOffUntil_{};
    bool listenerPaused_ = false, everLogged_ = false;
    Clock::time_point outOfDescriptorsLogged_{};
    uint64_t nextConnectionId_ = 1;
    std::vector<uint8_t> scratch_;  // one receive's bytes
    std::vector<uint8_t> reply_;    // the reply being built, capacity reused
    Ring *ring_ = nullptr;          // null: epoll only; owned, closeRing() frees it
    ConnList zombies_;              // closed, waiting for their ring operations to end
    std::vector<Connection *> unsent_;  // replies to hand the ring at the next wait
    bool skipSends_ = false;        // a send linked to the next receive reports only failure
    bool ringDatagrams_ = false;    // datagrams received by the ring, not polled
};

struct ServerLoop::Connection {
    int fd = -1;
    uint64_t id = 0;
    ConnList::iterator self;                      // place in conns_
    Clock::time_point lastActive;                 // last byte received or reply taken
    bool partial = false;                         // in partial_, a request begun at requestStarted
    std::list<Connection *>::iterator partialAt;
    Clock::time_point requestStarted;
    std::vector<uint8_t> in;                      // a request not yet whole, or requests behind a busy reply
    std::vector<uint8_t> out;                     // unsent tail of a reply
    size_t sent = 0;
    bool delayed = false;                         // a reply held back by the delay fault, due at delayAt
    std::multimap<Clock::time_point, Connection *>::iterator delayAt;
    std::vector<uint8_t> held;
    uint64_t requests = 0;                        // on this connection, for the close-every fault
    std::string peer;                             // its address without the port, for the per-peer cap
    int copies = 0;                               // in copies_
    uint32_t events = 0;                          // as registered with epoll
    bool dead = false;                            // closed; freed after this wake
    // With the ring: its receive buffer, operations in flight, replies
    // queued behind the send in flight (which the kernel reads from out).
    std::vector<uint8_t> rx;
    int ops = 0;
    bool receiving = false, zombie = false;
    bool sendQueued = false;  // in unsent_
    bool linked = false;      // the send in flight has the receive linked behind it
    std::vector<uint8_t> more;

    // One request at a time: the next one is served only once this is false.
    bool busy() const { return delayed || sent < out.size(); }
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_SERVER_LOOP_H
