// SPDX-License-Identifier: Apache-2.0
// The server loop's life, its sockets, the wait and the deadlines; TCP
// connections are in server_tcp.cpp, datagrams in server_udp.cpp.
#include "server_loop.h"
#include "server_tags.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvik::sim {

namespace {

// Runs the simulator's sockets and timers on one thread. start() opens the descriptors and starts
// run(), which waits for events or the nearest deadline, dispatches what arrived, sends held
// replies that are due, closes late connections and last frees the closed ones. With a ring, run()
// hands over to runRing() instead. Connection state has no lock, so stop() sets stopping_, wakes
// the thread through wakeFd_ and joins it before closeAll() clears anything.
constexpr int kPortAttempts = 20;  // port 0: tries to find a number free for both TCP and UDP
constexpr int kBacklog = 128;
constexpr int kEventsPerWake = 64;

// Leaves -1 behind, so closeAll() can follow a start() that failed half-way and not close a number
// twice.
void closeFd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Keeps references only, so the options, store, injector, counters and log must outlive the loop.
ServerLoop::ServerLoop(const Options &options, RegisterStore &store, FaultInjector &faults, Counters &counters,
                       const Log &log)
    : options_(options), store_(store), faults_(faults), counters_(counters), log_(log)
{
}

ServerLoop::~ServerLoop() { stop(); }

bool ServerLoop::start(std::string *error)
{
    if (running_) {
        if (error) *error = "already running";
        return false;
    }
    // Built afresh so that a restart keeps no nets from the last one. A bad entry returns before a
    // descriptor is open, so nothing needs closing.
    allow_ = AllowList();
    for (const std::string &net : options_.allow)
        if (!allow_.add(net, error)) return false;
    if (!openLoop(error) || !openSockets(error)) {
        closeAll();
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tags::listener;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, tcpFd_, &ev);
    ev.data.ptr = tags::datagrams;
    if (!ringed()) ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, udpFd_, &ev);  // the ring polls it itself
    // Cleared before the thread exists; left true by an earlier stop(), it would end run() at
    // once.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    running_ = true;
    return true;
}

bool ServerLoop::openLoop(std::string *error)
{
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (epollFd_ < 0 || wakeFd_ < 0 || spareFd_ < 0) {
        if (error) *error = std::string("event loop: ") + std::strerror(errno);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tags::wake;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    scratch_.resize(kScratchBytes);
    openRing();
    return true;
}

void ServerLoop::stop()
{
    if (!running_) return;
    // Set before the write, so the woken thread sees it. stop() must not run on the loop thread,
    // which can't join itself.
    stopping_ = true;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
    closeAll();
    running_ = false;
}

void ServerLoop::closeAll()
{
    closeRing();  // ends its operations before their buffers go
    zombies_.clear();
    unsent_.clear();
    for (Connection &c : conns_) closeFd(c.fd);
    conns_.clear();
    partial_.clear();
    dead_.clear();
    delayed_.clear();
    heldDatagrams_.clear();
    copies_.clear();
    perPeer_.clear();
    heldBytes_ = 0;
    counters_.open = 0;
    closeFd(tcpFd_);
    closeFd(udpFd_);
    closeFd(wakeFd_);
    closeFd(spareFd_);
    closeFd(epollFd_);
}

// ---- Sockets ---------------------------------------------------------------

namespace {

void setPort(sockaddr_storage &addr, uint16_t port)
{
    if (addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 &>(addr).sin6_port = htons(port);
    else reinterpret_cast<sockaddr_in &>(addr).sin_port = htons(port);
}

uint16_t boundPort(int fd)
{
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) return 0;
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(addr).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in &>(addr).sin_port);
}

std::string errorText(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Binds TCP first, reads back its port and binds UDP to the same number; port_ is set only once
// both are bound. With port 0 a taken UDP number starts over with another, while a fixed port gets
// a single attempt.
bool ServerLoop::openSockets(std::string *error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    const char *host = options_.bindAddress.empty() ? nullptr : options_.bindAddress.c_str();
    if (int rc = ::getaddrinfo(host, "0", &hints, &found); rc != 0) {
        if (error) *error = "cannot resolve " + options_.bindAddress + ": " + ::gai_strerror(rc);
        return false;
    }
    sockaddr_storage addr{};
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    const socklen_t addrLength = found->ai_addrlen;
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    const int attempts = options_.port == 0 ? kPortAttempts : 1;
    std::string why;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        tcpFd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (tcpFd_ < 0) {
            why = errorText("tcp socket");
            break;
        }
        const int on = 1;
        ::setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Written on each attempt because the UDP step below leaves the previous number in addr,
        // and port 0 must ask the kernel for a new one.
        setPort(addr, options_.port);
        if (::bind(tcpFd_, reinterpret_cast<sockaddr *>(&addr), addrLength) != 0 || ::listen(tcpFd_, kBacklog) != 0) {
            why = errorText("tcp bind");
            closeFd(tcpFd_);
            break;
        }
        const uint16_t chosen = boundPort(tcpFd_);
        udpFd_ = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        setPort(addr, chosen);
        if (udpFd_ >= 0 && ::bind(udpFd_, reinterpret_cast<sockaddr *>(&addr), addrLength) == 0) {
            port_ = chosen;
            return true;
        }
        // The TCP port is ours but its UDP twin is taken: try another number.
        why = errorText("udp bind");
        // Read before closeFd(), whose close() may change errno. Only a taken port is worth trying
        // another number; other errors end the search.
        const bool retry = errno == EADDRINUSE;
        closeFd(udpFd_);
        closeFd(tcpFd_);
        if (!retry) break;
    }
    if (error) *error = why;
    return false;
}

// ---- The loop --------------------------------------------------------------

void ServerLoop::run()
{
    if (ringed()) {
        runRing();
        return;
    }
    epoll_event events[kEventsPerWake];
    now_ = Clock::now();
    while (!stopping_) {
        const int n = wait(events, kEventsPerWake);
        // After EINTR n is -1, so the dispatch loop is skipped but the deadlines are still served.
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "tarvik-sim: event wait failed: %s\n", std::strerror(errno));
            break;
        }
        now_ = Clock::now();
        for (int i = 0; i < n && !stopping_; ++i) dispatch(events[i].data.ptr, events[i].events);
        releaseDue();
        expire();
        rearmListener();
        // Last, because later events of this pass and the deadline steps may still point at a
        // closed connection.
        reap();
    }
}

void ServerLoop::dispatch(void *tag, uint32_t events)
{
    if (tag == tags::wake) {
        // Reading resets the eventfd; epoll is level-triggered here and would otherwise report it
        // at every wait.
        uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
    } else if (tag == tags::listener) {
        acceptAll();
    } else if (tag == tags::datagrams) {
        receiveDatagrams();
    } else {
        // Any other tag is a Connection pointer, still valid when closed earlier in the pass
        // because reap() has yet to run.
        Connection &c = *static_cast<Connection *>(tag);
        if (c.dead) return;  // closed earlier in this wake
        // Input comes first: a peer that sent data and then hung up reports both, and its bytes
        // are still read.
        if (events & EPOLLIN) onReadable(c);
        else if (events & (EPOLLERR | EPOLLHUP)) close(c, nullptr, "hung up");
        if (!c.dead && (events & EPOLLOUT)) onWritable(c);
    }
}

// The nearest deadline: a held reply or copy, an idle or stalled
// connection, the listener's back-off; max() for none.
ServerLoop::Clock::time_point ServerLoop::nextDeadline() const
{
    Clock::time_point first = Clock::time_point::max();
    auto consider = [&first](Clock::time_point t) { first = std::min(first, t); };
    if (!delayed_.empty()) consider(delayed_.begin()->first);
    if (!heldDatagrams_.empty()) consider(heldDatagrams_.begin()->first);
    if (!copies_.empty()) consider(copies_.begin()->first);
    if (listenerPaused_) consider(listenerBackOffUntil_);
    // conns_ runs from the oldest activity, so its front has the earliest idle deadline; partial_
    // works alike by request start. A timeout of 0 turns its deadline off.
    if (options_.idleTimeoutMs > 0 && !conns_.empty())
        consider(conns_.front().lastActive + std::chrono::milliseconds(options_.idleTimeoutMs));
    if (options_.requestTimeoutMs > 0 && !partial_.empty())
        consider(partial_.front()->requestStarted + std::chrono::milliseconds(options_.requestTimeoutMs));
    return first;
}

// Waits for events until the nearest deadline: to the microsecond with
// epoll_pwait2 (a copy may be due in half a millisecond), else in whole
// milliseconds rounded up, so the loop never wakes a hair early.
int ServerLoop::wait(epoll_event *events, int size)
{
    const Clock::time_point first = nextDeadline();
    const auto left = first == Clock::time_point::max() ? Clock::duration::max()
                                                        : std::max(Clock::duration::zero(), first - now_);
    if (preciseWait_) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int n = ::epoll_pwait2(epollFd_, events, size, left == Clock::duration::max() ? nullptr : &t, nullptr);
        // ENOSYS means the kernel lacks the call: later waits go straight to epoll_wait(). Other
        // errors go back to run().
        if (n >= 0 || errno != ENOSYS) return n;
        preciseWait_ = false;
    }
    // 0.2 ms becomes 1, since 0 would spin until the deadline; -1 waits without limit. The cap
    // keeps the value within int, and waking at it merely starts another wait.
    const int ms = left == Clock::duration::max()
                       ? -1
                       : static_cast<int>(std::min<int64_t>(
                             std::chrono::ceil<std::chrono::milliseconds>(left).count(), 86400000));
    return ::epoll_wait(epollFd_, events, size, ms);
}

// ---- Deadlines -------------------------------------------------------------

void ServerLoop::releaseDue()
{
    while (!delayed_.empty() && delayed_.begin()->first <= now_) {
        Connection &c = *delayed_.begin()->second;
        delayed_.erase(delayed_.begin());
        // Cleared before sendReply() and settle(), because busy() counts a delayed reply and would
        // still report the connection as occupied.
        c.delayed = false;
        const std::vector<uint8_t> bytes = std::move(c.held);
        c.held.clear();
        sendReply(c, bytes.data(), bytes.size());
        settle(c, false);
    }
    while (!copies_.empty() && copies_.begin()->first <= now_) {
        // Moved out of the map first, so erasing the entry leaves the bytes alive for the send.
        auto [c, bytes] = std::move(copies_.begin()->second);
        copies_.erase(copies_.begin());
        --c->copies;
        heldBytes_ -= bytes.size();
        sendReply(*c, bytes.data(), bytes.size());
    }
    while (!heldDatagrams_.empty() && heldDatagrams_.begin()->first <= now_) {
        const HeldDatagram &d = heldDatagrams_.begin()->second;
        sendDatagram(d);
        heldBytes_ -= d.bytes.size();
        heldDatagrams_.erase(heldDatagrams_.begin());
    }
}

// Both lists are in time order, so only their fronts are looked at.
void ServerLoop::expire()
{
    const auto idle = std::chrono::milliseconds(options_.idleTimeoutMs);
    for (auto it = conns_.begin(); options_.idleTimeoutMs > 0 && it != conns_.end();) {
        // Steps on first, because touch() and close() may move c within the list.
        Connection &c = *it++;
        if (c.dead) continue;
        // The rest were active later. With a timeout of 1000 ms at time 6000, a connection last
        // active at 5000 is closed and one at 5001 ends the loop.
        if (c.lastActive + idle > now_) break;
        if (c.delayed) touch(c);  // waiting for us, not idle
        else close(c, &counters_.idleClosed, "idle");
    }
    const auto stall = std::chrono::milliseconds(options_.requestTimeoutMs);
    // Relies on close() taking the connection off partial_; otherwise the same front would come
    // round for ever.
    while (options_.requestTimeoutMs > 0 && !partial_.empty() && partial_.front()->requestStarted + stall <= now_)
        close(*partial_.front(), &counters_.stalledClosed, "request not completed in time");
}

void ServerLoop::rearmListener()
{
    if (!listenerPaused_ || now_ < listenerBackOffUntil_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tags::listener;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, tcpFd_, &ev);
    // Also takes the back-off out of nextDeadline(), where a time already past would make each
    // wait return at once.
    listenerPaused_ = false;
}

// A connection must be in dead_ once only, since a second entry would use an erased iterator.
void ServerLoop::reap()
{
    for (ConnList::iterator it : dead_) {
        if (it->ops == 0) {
            conns_.erase(it);
            continue;
        }
        it->zombie = true;  // the ring still writes to its buffers
        // splice() moves the list node without copying it, so the connection's address and buffers
        // stay put for the operations still running.
        zombies_.splice(zombies_.end(), conns_, it);
    }
    dead_.clear();
}

}  // namespace tarvik::sim
