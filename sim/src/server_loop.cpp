// SPDX-License-Identifier: Apache-2.0
#include "server_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvik::sim {

namespace {

constexpr int kPortAttempts = 20;       // port 0: tries to find a number free for both TCP and UDP
constexpr size_t kReadChunk = 65536;    // also the largest UDP datagram
constexpr int kDatagramsPerWake = 256;  // keeps TCP connections served under a UDP flood

void closeFd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct ServerLoop::Connection {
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
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    if (!openSockets(error)) {
        closeFd(wakeRead_);
        closeFd(wakeWrite_);
        return false;
    }
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    running_ = true;
    return true;
}

void ServerLoop::stop()
{
    if (!running_) return;
    stopping_ = true;
    const char wake = 1;
    (void)!::write(wakeWrite_, &wake, 1);
    thread_.join();
    closeAll();
    running_ = false;
}

void ServerLoop::closeAll()
{
    for (auto &c : conns_) closeFd(c->fd);
    conns_.clear();
    heldDatagrams_.clear();
    closeFd(tcpFd_);
    closeFd(udpFd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

// ---- Serving one request ---------------------------------------------------

ServerLoop::Action ServerLoop::serve(const uint8_t *bytes, size_t size, const char *via, uint64_t nthOnConnection)
{
    ++counters_.requests;
    Action action;
    if (faults_.closesAt(nthOnConnection)) {
        action.close = true;
        return action;
    }
    Outcome outcome = handleRequest(store_, bytes, size, options_.format, options_.formatAStation);
    if (!outcome.answered) {
        ++counters_.refused;
        log_("%s: refused %zu-byte request (%s): %s", via, size, outcome.refusal.c_str(),
             hexDump(bytes, size).c_str());
        return action;
    }
    action.bytes = std::move(outcome.reply);
    const Verdict verdict = faults_.apply(action.bytes);
    action.reply = verdict.reply;
    action.delayMs = verdict.delayMs;
    if (action.reply) ++counters_.replies;
    return action;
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
        setPort(addr, options_.port);
        if (::bind(tcpFd_, reinterpret_cast<sockaddr *>(&addr), addrLength) != 0 || ::listen(tcpFd_, 64) != 0) {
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
        const bool retry = errno == EADDRINUSE;
        closeFd(udpFd_);
        closeFd(tcpFd_);
        if (!retry) break;
    }
    if (error) *error = why;
    return false;
}

// ---- Poll loop ---------------------------------------------------------------

void ServerLoop::run()
{
    std::vector<pollfd> fds;
    while (!stopping_) {
        fds.clear();
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({tcpFd_, POLLIN, 0});
        fds.push_back({udpFd_, POLLIN, 0});
        const size_t connCount = conns_.size();
        for (const auto &c : conns_) {
            const short events = c->busy() ? (c->sent < c->out.size() ? POLLOUT : 0) : POLLIN;
            fds.push_back({c->fd, events, 0});
        }
        const int rc = ::poll(fds.data(), fds.size(), pollTimeoutMs(Clock::now()));
        if (rc < 0 && errno != EINTR) {
            log_("poll failed: %s", std::strerror(errno));
            break;
        }
        if (stopping_) break;
        if (rc > 0) {
            if (fds[0].revents) {
                char drain[64];
                while (::read(wakeRead_, drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents & POLLIN) acceptAll();
            if (fds[2].revents & POLLIN) receiveDatagrams();
            for (size_t i = 0; i < connCount; ++i) {
                Connection &c = *conns_[i];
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
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->dead) {
                log_("tcp#%llu: closed", static_cast<unsigned long long>((*it)->id));
                closeFd((*it)->fd);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

int ServerLoop::pollTimeoutMs(Clock::time_point now) const
{
    bool any = false;
    Clock::time_point first;
    auto consider = [&](Clock::time_point t) {
        if (!any || t < first) first = t;
        any = true;
    };
    for (const auto &c : conns_)
        if (c->delayed) consider(c->due);
    for (const auto &d : heldDatagrams_) consider(d.due);
    if (!any) return -1;
    if (first <= now) return 0;
    // Round up so the loop never wakes a hair early and spins.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
}

void ServerLoop::releaseDue(Clock::time_point now)
{
    for (auto &c : conns_) {
        if (c->dead || !c->delayed || c->due > now) continue;
        c->delayed = false;
        c->out = std::move(c->held);
        c->sent = 0;
        flush(*c);
        process(*c);
    }
    for (auto it = heldDatagrams_.begin(); it != heldDatagrams_.end();) {
        if (it->due <= now) {
            sendDatagram(*it);
            it = heldDatagrams_.erase(it);
        } else {
            ++it;
        }
    }
}

void ServerLoop::acceptAll()
{
    for (;;) {
        const int fd = ::accept4(tcpFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that vanished before we took it
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // replies are small and awaited
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->id = nextConnectionId_++;
        ++counters_.connections;
        log_("tcp#%llu: connected", static_cast<unsigned long long>(c->id));
        conns_.push_back(std::move(c));
    }
}

void ServerLoop::readFrom(Connection &c)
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

void ServerLoop::flush(Connection &c)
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

void ServerLoop::process(Connection &c)
{
    char via[32];
    std::snprintf(via, sizeof via, "tcp#%llu", static_cast<unsigned long long>(c.id));
    while (!c.dead && !c.busy()) {
        const long length = requestLength(c.in.data(), c.in.size(), options_.format);
        if (length < 0) {
            // Without a length the stream cannot be resynchronised.
            ++counters_.requests;
            ++counters_.refused;
            log_("%s: refused unframeable bytes, closing: %s", via, hexDump(c.in.data(), c.in.size()).c_str());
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

void ServerLoop::receiveDatagrams()
{
    static thread_local uint8_t buf[kReadChunk];
    for (int i = 0; i < kDatagramsPerWake; ++i) {
        HeldDatagram d;
        d.toLength = sizeof d.to;
        const ssize_t n = ::recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&d.to), &d.toLength);
        if (n < 0) return;
        Action action = serve(buf, static_cast<size_t>(n), "udp", 0);
        if (!action.reply) continue;
        d.bytes = std::move(action.bytes);
        if (action.delayMs > 0) {
            d.due = Clock::now() + std::chrono::milliseconds(action.delayMs);
            heldDatagrams_.push_back(std::move(d));
        } else {
            sendDatagram(d);
        }
    }
}

void ServerLoop::sendDatagram(const HeldDatagram &d)
{
    if (::sendto(udpFd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&d.to), d.toLength) < 0)
        log_("udp: reply of %zu bytes not sent: %s", d.bytes.size(), std::strerror(errno));
}

}  // namespace tarvik::sim
