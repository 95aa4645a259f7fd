// SPDX-License-Identifier: Apache-2.0
// TCP connections of the server loop: accepting within the limits, reading
// and answering one request at a time, and closing.
#include "server_loop.h"
#include "server_tags.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvik::sim {

namespace {

constexpr int kAcceptsPerWake = 64;  // then the served connections get their turn
constexpr auto kBackOff = std::chrono::milliseconds(100);
constexpr auto kQuietToEvict = std::chrono::seconds(1);
constexpr size_t kKeepCapacity = 4096;  // buffers above this are freed once empty
constexpr auto kLogEvery = std::chrono::minutes(1);

void release(std::vector<uint8_t> &v)
{
    if (v.empty() && v.capacity() > kKeepCapacity) std::vector<uint8_t>().swap(v);
}

}  // namespace

// ---- Accepting -------------------------------------------------------------

void ServerLoop::acceptAll()
{
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(tcpFd_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) admit(fd, peer);
        else if (!acceptFailed(errno)) return;
    }
}

// True to go on accepting. Out of descriptors, the spare one is given up for
// a moment to take the waiting connection and close it, so the client learns
// at once and the listener does not stay readable and spin the loop; without
// a spare the listener is left alone for a moment instead.
bool ServerLoop::acceptFailed(int error)
{
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) return true;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return false;
    // Logged at most once a minute, so a run that keeps touching the limit
    // cannot flood its log.
    if (now_ - outOfDescriptorsLogged_ >= kLogEvery || !everLogged_) {
        std::fprintf(stderr, "tarvik-sim: cannot accept (%s): new connections are closed until descriptors are free\n",
                     std::strerror(error));
        outOfDescriptorsLogged_ = now_;
        everLogged_ = true;
    }
    if (spareFd_ >= 0) {
        ::close(spareFd_);
        const int fd = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ++counters_.turnedAway;
            return true;
        }
    }
    epoll_event ev{};
    ev.data.ptr = tags::listener;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, tcpFd_, &ev);
    listenerPaused_ = true;
    listenerBackOffUntil_ = now_ + kBackOff;
    return false;
}

namespace {

// A sender's address without its port; an IPv4-mapped IPv6 address is the
// IPv4 one.
std::string addressKey(const sockaddr_storage &peer)
{
    if (peer.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(peer).sin_addr;
        return std::string(reinterpret_cast<const char *>(&a), sizeof a);
    }
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return std::string(reinterpret_cast<const char *>(&a) + 12, 4);
    return std::string(reinterpret_cast<const char *>(&a), sizeof a);
}

}  // namespace

// A quarter of the connection cap by default, but never below 16 (or the
// cap itself), so a small cap still serves a few clients of one host.
int ServerLoop::perPeerLimit() const
{
    if (options_.maxPerPeer > 0) return options_.maxPerPeer;
    return std::max(std::min(options_.maxConnections, 16), options_.maxConnections / 4);
}

void ServerLoop::admit(int fd, const sockaddr_storage &peer)
{
    std::string key = addressKey(peer);
    const auto mine = perPeer_.find(key);
    const char *refusal = !allow_.allows(peer) ? "sender not allowed"
                          : mine != perPeer_.end() && mine->second >= perPeerLimit() && !makeRoom(&key)
                              ? "at the limit for its address"
                          : counters_.open >= uint64_t(options_.maxConnections) && !makeRoom(nullptr)
                              ? "at the connection limit"
                              : nullptr;
    if (refusal) {
        ::close(fd);
        ++counters_.turnedAway;
        log_("tcp: connection closed at once (%s)", refusal);
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // replies are small and awaited
    Connection &c = conns_.emplace_back();
    c.self = std::prev(conns_.end());
    c.fd = fd;
    c.id = nextConnectionId_++;
    c.lastActive = now_;
    ++perPeer_[key];
    c.peer = std::move(key);
    ++counters_.connections;
    ++counters_.open;
    if (ringed()) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // the ring waits, not the socket
        log_("tcp#%llu: connected", static_cast<unsigned long long>(c.id));
        armReceive(c);
        return;
    }
    epoll_event ev{};
    ev.events = c.events = EPOLLIN;
    ev.data.ptr = &c;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) close(c, &counters_.turnedAway, std::strerror(errno));
    else log_("tcp#%llu: connected", static_cast<unsigned long long>(c.id));
}

// At a limit a connection quiet for a while makes room: the one quiet
// longest of those that never sent a request, so a flood of idle
// connections cannot push out a client that pauses between requests; at
// the connection cap, failing those, the one quiet longest of the rest. At
// the limit of one address (`peer`), only that address's connections that
// never sent a request make room. An active client is never pushed out by
// new ones; one that waits for a delayed reply is waiting for us, not quiet.
bool ServerLoop::makeRoom(const std::string *peer)
{
    Connection *worked = nullptr;
    for (Connection &c : conns_) {  // quiet longest first
        if (now_ - c.lastActive < kQuietToEvict) break;
        if (c.dead || c.delayed || (peer && c.peer != *peer)) continue;
        if (c.requests == 0) {
            close(c, &counters_.evicted, "quiet and never sent a request, closed to make room");
            return true;
        }
        if (!worked) worked = &c;
    }
    if (!worked || peer) return false;
    close(*worked, &counters_.evicted, "quiet, closed to make room");
    return true;
}

// ---- Reading and answering -------------------------------------------------

// One receive; whole requests are answered straight from the receive buffer
// and only an unfinished one is copied into the connection.
void ServerLoop::onReadable(Connection &c)
{
    const size_t room = std::min(kStreamChunk, kMaxRequest - c.in.size());
    if (room == 0) {  // cannot happen: a whole request is served before the buffer fills
        close(c, nullptr, "request buffer full");
        return;
    }
    const ssize_t n = ::recv(c.fd, scratch_.data(), room, 0);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) close(c, nullptr, n == 0 ? "closed by peer" : "error");
        return;
    }
    touch(c);
    const uint8_t *got = scratch_.data();
    size_t used = 0;
    if (c.in.empty()) {
        used = serveStream(c, got, size_t(n));
        if (!c.dead && used < size_t(n)) c.in.assign(got + used, got + n);
    } else {
        c.in.insert(c.in.end(), got, got + n);
        used = serveStream(c, c.in.data(), c.in.size());
        if (!c.dead) c.in.erase(c.in.begin(), c.in.begin() + long(used));
    }
    settle(c, used > 0);
}

// Answers the whole requests at the start of `bytes` while the connection
// is free; returns how many bytes they took.
size_t ServerLoop::serveStream(Connection &c, const uint8_t *bytes, size_t size)
{
    size_t pos = 0;
    while (!c.dead && !c.busy() && pos < size) {
        const long length = requestLength(bytes + pos, size - pos, options_.format);
        if (length < 0) {
            ++counters_.requests;
            ++counters_.refused;
            if (log_.verbose())
                log_("tcp#%llu: no request can start here, closing: %s", static_cast<unsigned long long>(c.id),
                     hexDump(bytes + pos, size - pos).c_str());
            close(c, nullptr, "unframeable bytes");
            return size;
        }
        if (length == 0 || size - pos < size_t(length)) break;
        serveOne(c, bytes + pos, size_t(length));
        pos += size_t(length);
    }
    return pos;
}

void ServerLoop::serveOne(Connection &c, const uint8_t *bytes, size_t size)
{
    ++counters_.requests;
    if (faults_.closesAt(++c.requests)) {
        close(c, nullptr, "close-every fault");
        return;
    }
    const Answer a = answerFramed(store_, bytes, size, options_.format, options_.formatAStation, reply_, &options_.stations);
    if (!a.answered) {
        ++counters_.refused;
        if (log_.verbose())
            log_("tcp#%llu: refused %zu-byte request (%s), skipped: %s", static_cast<unsigned long long>(c.id), size,
                 a.refusal, hexDump(bytes, size).c_str());
        return;
    }
    const Verdict verdict = faults_.apply(reply_);
    if (!verdict.reply) return;
    ++counters_.replies;
    const Clock::time_point at = now_ + std::chrono::milliseconds(verdict.delayMs);
    if (verdict.delayMs <= 0) {
        sendReply(c, reply_.data(), reply_.size());
    } else {
        c.held = reply_;
        c.delayed = true;
        c.delayAt = delayed_.emplace(at, &c);
        setEvents(c, 0);
    }
    if (verdict.duplicate && !c.dead) holdCopy(c, reply_, at + std::chrono::microseconds(verdict.duplicateDelayUs));
}

// The duplicate fault's copy: at once, or held (within maxHeldBytes, with
// the delayed datagrams) until it is due.
void ServerLoop::holdCopy(Connection &c, const std::vector<uint8_t> &reply, Clock::time_point at)
{
    if (at <= now_) {
        sendReply(c, reply.data(), reply.size());
        return;
    }
    if (heldBytes_ + reply.size() > options_.maxHeldBytes) {
        ++counters_.heldDropped;
        return;
    }
    heldBytes_ += reply.size();
    ++c.copies;
    copies_.emplace(at, std::make_pair(&c, reply));
}

void ServerLoop::dropCopies(Connection &c)
{
    for (auto it = copies_.begin(); c.copies > 0 && it != copies_.end();) {
        if (it->second.first != &c) {
            ++it;
            continue;
        }
        heldBytes_ -= it->second.second.size();
        --c.copies;
        it = copies_.erase(it);
    }
}

// A reply, or a copy; behind bytes not yet sent it waits its turn.
void ServerLoop::sendReply(Connection &c, const uint8_t *bytes, size_t size)
{
    if (ringed()) {
        if (c.sent < c.out.size()) {  // the kernel reads `out`: queue behind it
            c.more.insert(c.more.end(), bytes, bytes + size);
            return;
        }
        c.out.assign(bytes, bytes + size);
        c.sent = 0;
        queueSend(c);
        return;
    }
    if (c.sent < c.out.size()) {
        c.out.insert(c.out.end(), bytes, bytes + size);
        return;
    }
    ssize_t n = ::send(c.fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            close(c, nullptr, "send failed");
            return;
        }
        n = 0;
    }
    if (size_t(n) == size) return;
    c.out.assign(bytes + n, bytes + size);  // the rest when the peer reads
    c.sent = 0;
    setEvents(c, EPOLLOUT);
}

void ServerLoop::onWritable(Connection &c)
{
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno != EAGAIN) close(c, nullptr, "send failed");
            return;
        }
        c.sent += size_t(n);
    }
    c.out.clear();
    c.sent = 0;
    release(c.out);
    touch(c);
    settle(c, false);
}

// After a receive or a finished reply: requests waiting behind the reply are
// served, an unfinished request is timed, and the connection listens again.
void ServerLoop::settle(Connection &c, bool progressed)
{
    if (c.dead) return;
    if (!c.busy() && !c.in.empty()) {
        const size_t used = serveStream(c, c.in.data(), c.in.size());
        if (c.dead) return;
        c.in.erase(c.in.begin(), c.in.begin() + long(used));
        progressed = progressed || used > 0;
    }
    const bool begun = !c.busy() && !c.in.empty();
    if (c.partial && (!begun || progressed)) {
        partial_.erase(c.partialAt);
        c.partial = false;
    }
    if (begun && !c.partial) {
        c.partial = true;
        c.requestStarted = now_;
        c.partialAt = partial_.insert(partial_.end(), &c);
    }
    release(c.in);
    if (ringed()) {
        armReceive(c);
        return;
    }
    // A copy may still be going out while a delayed reply waits.
    setEvents(c, c.sent < c.out.size() ? uint32_t(EPOLLOUT) : c.delayed ? 0u : uint32_t(EPOLLIN));
}

// ---- Bookkeeping -----------------------------------------------------------

void ServerLoop::setEvents(Connection &c, uint32_t events)
{
    if (ringed() || c.events == events) return;
    epoll_event ev{};
    ev.events = c.events = events;
    ev.data.ptr = &c;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void ServerLoop::touch(Connection &c)
{
    c.lastActive = now_;
    conns_.splice(conns_.end(), conns_, c.self);
}

void ServerLoop::close(Connection &c, std::atomic<uint64_t> *reason, const char *why)
{
    if (c.dead) return;
    c.dead = true;
    if (reason) ++*reason;
    --counters_.open;
    if (c.partial) partial_.erase(c.partialAt);
    if (c.delayed) delayed_.erase(c.delayAt);
    c.partial = c.delayed = false;
    dropCopies(c);
    if (auto it = perPeer_.find(c.peer); it != perPeer_.end() && --it->second <= 0) perPeer_.erase(it);
    if (c.ops > 0) ::shutdown(c.fd, SHUT_RDWR);  // ends the ring's receive and send on it
    ::close(c.fd);
    c.fd = -1;
    dead_.push_back(c.self);
    log_("tcp#%llu: closed (%s)", static_cast<unsigned long long>(c.id), why);
}

}  // namespace tarvik::sim
