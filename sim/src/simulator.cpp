// SPDX-License-Identifier: Apache-2.0
// Simulator: one poll thread serves the TCP listener, every TCP connection
// and the UDP socket; a second thread runs machine mode. A self-pipe wakes
// the poll thread for stop(), so nothing ever sleeps in a loop.
#include "tarvik/sim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

namespace tarvik::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPortAttempts = 20;         // port 0: tries to find a number free for both TCP and UDP
constexpr size_t kReadChunk = 65536;      // also the largest UDP datagram
constexpr int kDatagramsPerWake = 256;    // keeps TCP connections served under a UDP flood
constexpr int64_t kMachineTickMs = 50;    // fine enough for the 500 ms bit

void closeFd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string hexDump(const uint8_t *bytes, size_t size, size_t limit = 40)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < size && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
        out += buf;
    }
    if (size > limit) out += "...";
    return out;
}

struct Connection {
    int fd = -1;
    uint64_t id = 0;
    std::vector<uint8_t> in;   // bytes received, not yet a whole request
    std::vector<uint8_t> out;  // reply being sent
    size_t sent = 0;
    bool delayed = false;  // a reply is held back by the delay fault
    Clock::time_point due;
    std::vector<uint8_t> held;
    uint64_t requests = 0;  // on this connection, for the close-every fault
    bool dead = false;

    // One request at a time: the next one is read only once this is false.
    bool busy() const { return delayed || sent < out.size(); }
};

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

}  // namespace

struct Simulator::Impl {
    explicit Impl(Options o) : options(std::move(o)), faults(options.faults), rng(options.faults.seed) {}

    Options options;
    RegisterStore store;

    // Fault settings and the one generator they draw from.
    std::mutex faultMutex;
    Faults faults;
    std::mt19937 rng;

    // Counters reported by stats().
    std::atomic<uint64_t> requests{0}, replies{0}, refused{0}, dropped{0}, faulted{0}, connections{0};

    // Sockets and the poll thread; the containers belong to the poll thread.
    std::mutex lifeMutex;  // start() and stop()
    bool running = false;
    std::atomic<uint16_t> port{0};
    int tcpFd = -1, udpFd = -1, wakeRead = -1, wakeWrite = -1;
    std::atomic<bool> stopping{false};
    std::thread pollThread;
    std::vector<std::unique_ptr<Connection>> conns;
    std::deque<HeldDatagram> heldDatagrams;
    uint64_t nextConnectionId = 1;

    // Machine mode.
    std::thread machineThread;
    std::mutex machineMutex;
    std::condition_variable machineWake;
    bool machineStop = false;

    void log(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!options.verbose) return;
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        std::fprintf(stderr, "tarvik-sim: %s\n", line);
    }

    bool openSockets(std::string *error);
    Action serve(const uint8_t *bytes, size_t size, const char *via, uint64_t nthOnConnection);
    void applyReplyFaults(const Faults &f, Action &action);
    void run();
    void acceptAll();
    void receiveDatagrams();
    void sendDatagram(const HeldDatagram &d);
    void readFrom(Connection &c);
    void flush(Connection &c);
    void process(Connection &c);
    void releaseDue(Clock::time_point now);
    int pollTimeoutMs(Clock::time_point now) const;
    void runMachine();
};

// ---- Serving one request ---------------------------------------------------

Action Simulator::Impl::serve(const uint8_t *bytes, size_t size, const char *via, uint64_t nthOnConnection)
{
    ++requests;
    Faults f;
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        f = faults;
    }
    Action action;
    if (nthOnConnection && f.closeEvery > 0 && nthOnConnection % uint64_t(f.closeEvery) == 0) {
        ++faulted;
        log("%s: closing the connection at request %llu (close-every %d)", via,
            static_cast<unsigned long long>(nthOnConnection), f.closeEvery);
        action.close = true;
        return action;
    }
    Outcome outcome = handleRequest(store, bytes, size, options.format, options.formatAStation);
    if (!outcome.answered) {
        ++refused;
        log("%s: refused %zu-byte request (%s): %s", via, size, outcome.refusal.c_str(), hexDump(bytes, size).c_str());
        return action;
    }
    action.reply = true;
    action.bytes = std::move(outcome.reply);
    action.delayMs = f.delayMs;
    applyReplyFaults(f, action);
    if (action.reply) ++replies;
    return action;
}

// One draw per answered request picks at most one fault, so a given seed
// gives the same sequence of faults whatever the timing.
void Simulator::Impl::applyReplyFaults(const Faults &f, Action &action)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    double edge = f.dropShare;
    auto &reply = action.bytes;
    if (u < edge) {
        ++dropped;
        action.reply = false;
        log("dropped a %zu-byte reply", reply.size());
        return;
    }
    if (u < (edge += f.truncateShare) && reply.size() > 1) {
        const size_t keep = std::uniform_int_distribution<size_t>(1, reply.size() - 1)(rng);
        log("truncated a %zu-byte reply to %zu bytes", reply.size(), keep);
        reply.resize(keep);
    } else if (u < (edge += f.garbageShare)) {
        for (auto &b : reply) b = static_cast<uint8_t>(rng());
        log("replaced a %zu-byte reply by random bytes", reply.size());
    } else if (u < (edge += f.wrongLengthShare)) {
        reply.push_back(static_cast<uint8_t>(rng()));
        log("sent a reply one byte too long (%zu bytes)", reply.size());
    } else {
        return;
    }
    ++faulted;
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

bool Simulator::Impl::openSockets(std::string *error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    const char *host = options.bindAddress.empty() ? nullptr : options.bindAddress.c_str();
    if (int rc = ::getaddrinfo(host, "0", &hints, &found); rc != 0) {
        if (error) *error = "cannot resolve " + options.bindAddress + ": " + ::gai_strerror(rc);
        return false;
    }
    sockaddr_storage addr{};
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    const socklen_t addrLength = found->ai_addrlen;
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    const int attempts = options.port == 0 ? kPortAttempts : 1;
    std::string why;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        tcpFd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (tcpFd < 0) {
            why = errorText("tcp socket");
            break;
        }
        const int on = 1;
        ::setsockopt(tcpFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setPort(addr, options.port);
        if (::bind(tcpFd, reinterpret_cast<sockaddr *>(&addr), addrLength) != 0 || ::listen(tcpFd, 64) != 0) {
            why = errorText("tcp bind");
            closeFd(tcpFd);
            break;
        }
        const uint16_t chosen = boundPort(tcpFd);
        udpFd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        setPort(addr, chosen);
        if (udpFd >= 0 && ::bind(udpFd, reinterpret_cast<sockaddr *>(&addr), addrLength) == 0) {
            port = chosen;
            return true;
        }
        // The TCP port is ours but its UDP twin is taken: try another number.
        why = errorText("udp bind");
        const bool retry = errno == EADDRINUSE;
        closeFd(udpFd);
        closeFd(tcpFd);
        if (!retry) break;
    }
    if (error) *error = why;
    return false;
}

// ---- Poll loop ---------------------------------------------------------------

void Simulator::Impl::run()
{
    std::vector<pollfd> fds;
    while (!stopping) {
        fds.clear();
        fds.push_back({wakeRead, POLLIN, 0});
        fds.push_back({tcpFd, POLLIN, 0});
        fds.push_back({udpFd, POLLIN, 0});
        const size_t connCount = conns.size();
        for (const auto &c : conns) {
            const short events = c->busy() ? (c->sent < c->out.size() ? POLLOUT : 0) : POLLIN;
            fds.push_back({c->fd, events, 0});
        }
        const int rc = ::poll(fds.data(), fds.size(), pollTimeoutMs(Clock::now()));
        if (rc < 0 && errno != EINTR) {
            log("poll failed: %s", std::strerror(errno));
            break;
        }
        if (stopping) break;
        if (rc > 0) {
            if (fds[0].revents) {
                char drain[64];
                while (::read(wakeRead, drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents & POLLIN) acceptAll();
            if (fds[2].revents & POLLIN) receiveDatagrams();
            for (size_t i = 0; i < connCount; ++i) {
                Connection &c = *conns[i];
                const short revents = fds[3 + i].revents;
                if (revents & POLLIN) readFrom(c);
                else if (revents & (POLLERR | POLLHUP | POLLNVAL)) c.dead = true;
                if (!c.dead && (revents & POLLOUT)) {
                    flush(c);
                    process(c);  // requests that arrived behind the one just answered
                }
            }
        }
        releaseDue(Clock::now());
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->dead) {
                log("tcp#%llu: closed", static_cast<unsigned long long>((*it)->id));
                closeFd((*it)->fd);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
}

int Simulator::Impl::pollTimeoutMs(Clock::time_point now) const
{
    bool any = false;
    Clock::time_point first;
    auto consider = [&](Clock::time_point t) {
        if (!any || t < first) first = t;
        any = true;
    };
    for (const auto &c : conns)
        if (c->delayed) consider(c->due);
    for (const auto &d : heldDatagrams) consider(d.due);
    if (!any) return -1;
    if (first <= now) return 0;
    // Round up so the loop never wakes a hair early and spins.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
}

void Simulator::Impl::releaseDue(Clock::time_point now)
{
    for (auto &c : conns) {
        if (c->dead || !c->delayed || c->due > now) continue;
        c->delayed = false;
        c->out = std::move(c->held);
        c->sent = 0;
        flush(*c);
        process(*c);
    }
    for (auto it = heldDatagrams.begin(); it != heldDatagrams.end();) {
        if (it->due <= now) {
            sendDatagram(*it);
            it = heldDatagrams.erase(it);
        } else {
            ++it;
        }
    }
}

void Simulator::Impl::acceptAll()
{
    for (;;) {
        const int fd = ::accept4(tcpFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that vanished before we took it
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // replies are small and awaited
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->id = nextConnectionId++;
        ++connections;
        log("tcp#%llu: connected", static_cast<unsigned long long>(c->id));
        conns.push_back(std::move(c));
    }
}

void Simulator::Impl::readFrom(Connection &c)
{
    uint8_t buf[kReadChunk];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c.dead = true;
        return;
    }
    if (n > 0) c.in.insert(c.in.end(), buf, buf + n);
    process(c);
}

void Simulator::Impl::flush(Connection &c)
{
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) c.dead = true;
            return;
        }
        c.sent += static_cast<size_t>(n);
    }
    c.out.clear();
    c.sent = 0;
}

void Simulator::Impl::process(Connection &c)
{
    char via[32];
    std::snprintf(via, sizeof via, "tcp#%llu", static_cast<unsigned long long>(c.id));
    while (!c.dead && !c.busy()) {
        const long length = requestLength(c.in.data(), c.in.size(), options.format);
        if (length < 0) {
            // Without a length the stream cannot be resynchronised.
            ++requests;
            ++refused;
            log("%s: refused unframeable bytes, closing: %s", via, hexDump(c.in.data(), c.in.size()).c_str());
            c.dead = true;
            return;
        }
        if (length == 0 || c.in.size() < static_cast<size_t>(length)) return;
        Action action = serve(c.in.data(), static_cast<size_t>(length), via, ++c.requests);
        c.in.erase(c.in.begin(), c.in.begin() + length);
        if (action.close) {
            c.dead = true;
            return;
        }
        if (!action.reply) continue;
        if (action.delayMs > 0) {
            c.delayed = true;
            c.due = Clock::now() + std::chrono::milliseconds(action.delayMs);
            c.held = std::move(action.bytes);
        } else {
            c.out = std::move(action.bytes);
            c.sent = 0;
            flush(c);
        }
    }
}

void Simulator::Impl::receiveDatagrams()
{
    static thread_local uint8_t buf[kReadChunk];
    for (int i = 0; i < kDatagramsPerWake; ++i) {
        HeldDatagram d;
        d.toLength = sizeof d.to;
        const ssize_t n = ::recvfrom(udpFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&d.to), &d.toLength);
        if (n < 0) return;
        Action action = serve(buf, static_cast<size_t>(n), "udp", 0);
        if (!action.reply) continue;
        d.bytes = std::move(action.bytes);
        if (action.delayMs > 0) {
            d.due = Clock::now() + std::chrono::milliseconds(action.delayMs);
            heldDatagrams.push_back(std::move(d));
        } else {
            sendDatagram(d);
        }
    }
}

void Simulator::Impl::sendDatagram(const HeldDatagram &d)
{
    if (::sendto(udpFd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&d.to), d.toLength) < 0)
        log("udp: reply of %zu bytes not sent: %s", d.bytes.size(), std::strerror(errno));
}

// ---- Machine mode ------------------------------------------------------------

void Simulator::Impl::runMachine()
{
    std::vector<int> stations = {0, 1, 2, 3};
    if (options.formatAStation > 3 && options.formatAStation <= 255) stations.push_back(options.formatAStation);
    const auto start = Clock::now();
    int64_t last = 0;
    machineStep(store, stations, 0, 0);
    std::unique_lock<std::mutex> lock(machineMutex);
    while (!machineStop) {
        machineWake.wait_until(lock, start + std::chrono::milliseconds(last + kMachineTickMs),
                               [this] { return machineStop; });
        if (machineStop) break;
        const int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        machineStep(store, stations, last, now);
        last = now;
    }
}

// ---- Public face ---------------------------------------------------------------

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { stop(); }

bool Simulator::start(std::string *error)
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.lifeMutex);
    if (d.running) {
        if (error) *error = "already running";
        return false;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        if (error) *error = errorText("pipe");
        return false;
    }
    d.wakeRead = pipeFds[0];
    d.wakeWrite = pipeFds[1];
    if (!d.openSockets(error)) {
        closeFd(d.wakeRead);
        closeFd(d.wakeWrite);
        return false;
    }
    d.stopping = false;
    d.pollThread = std::thread([&d] { d.run(); });
    if (d.options.machineMode) {
        d.machineStop = false;
        d.machineThread = std::thread([&d] { d.runMachine(); });
    }
    d.running = true;
    d.log("listening on %s:%u (tcp and udp)", d.options.bindAddress.c_str(), unsigned(d.port));
    return true;
}

void Simulator::stop()
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.lifeMutex);
    if (!d.running) return;
    d.stopping = true;
    const char wake = 1;
    (void)!::write(d.wakeWrite, &wake, 1);
    d.pollThread.join();
    {
        std::lock_guard<std::mutex> machineLock(d.machineMutex);
        d.machineStop = true;
    }
    d.machineWake.notify_all();
    if (d.machineThread.joinable()) d.machineThread.join();
    for (auto &c : d.conns) closeFd(c->fd);
    d.conns.clear();
    d.heldDatagrams.clear();
    closeFd(d.tcpFd);
    closeFd(d.udpFd);
    closeFd(d.wakeRead);
    closeFd(d.wakeWrite);
    d.running = false;
}

uint16_t Simulator::port() const { return impl_->port; }

RegisterStore &Simulator::registers() { return impl_->store; }

Stats Simulator::stats() const
{
    const Impl &d = *impl_;
    Stats s;
    s.requests = d.requests;
    s.replies = d.replies;
    s.refused = d.refused;
    s.dropped = d.dropped;
    s.faulted = d.faulted;
    s.connections = d.connections;
    return s;
}

// Reseeds too, so a test that sets faults gets the same draws every run.
void Simulator::setFaults(const Faults &faults)
{
    std::lock_guard<std::mutex> lock(impl_->faultMutex);
    impl_->faults = faults;
    impl_->rng.seed(faults.seed);
}

}  // namespace tarvik::sim
