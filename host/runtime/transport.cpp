// SPDX-License-Identifier: Apache-2.0
#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tarvik::host {

namespace {
int64_t monoMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
int64_t monoUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Largest UDP payload; a datagram is always read whole.
constexpr size_t kMaxDatagram = 65535;
}  // namespace

namespace {
bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The receive time of a waiting datagram, or false when none came.
bool stampOf(int fd, timespec *at) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_DONTWAIT) < 0) return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            memcpy(at, CMSG_DATA(c), sizeof *at);
            return true;
        }
    return false;
}

// A loopback datagram to itself, stamped on arrival rather than when read.
bool stampsOnArrival(int fd) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) != 0) return false;
    const char byte = 0;
    if (sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&self), len) != 1) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return false;
    timespec readAt, at;
    clock_gettime(CLOCK_REALTIME, &readAt);
    return stampOf(fd, &at) && before(at, readAt);
}
}  // namespace

SocketTransport::SocketTransport(bool udp, std::string host, uint16_t port)
    : udp_(udp), host_(std::move(host)), port_(port) {
    guardFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    if (guardFd_ >= 0 && (bind(guardFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                          setsockopt(guardFd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)) {
        ::close(guardFd_);
        guardFd_ = -1;
    }
}

SocketTransport::~SocketTransport() {
    close();
    if (guardFd_ >= 0) ::close(guardFd_);
}

void SocketTransport::close() {
    if (udp_) {
        for (const Slot &s : pool_) ::close(s.fd);
        pool_.clear();
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    sentMs_ = -1;
}

void SocketTransport::retireSocket() {
    if (!udp_ || pool_.empty()) return close();
    ::close(pool_[current_].fd);
    pool_.erase(pool_.begin() + long(current_));
    if (current_ < next_) --next_;  // the others keep their order of use
    if (next_ >= pool_.size()) next_ = 0;
    fd_ = -1;
    if (!pool_.empty()) useSocket(0);
}

void SocketTransport::useSocket(size_t i) {
    current_ = i;
    fd_ = pool_[i].fd;
    rcvTimeoutMs_ = pool_[i].rcvTimeoutMs;
}

std::string SocketTransport::peer() const {
    bool v6 = host_.find(':') != std::string::npos;
    return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + (udp_ ? " (UDP)" : " (TCP)");
}

namespace {
// One address: a connected socket in blocking mode, or -1 with errno set.
// A connected UDP socket only receives datagrams from the controller and
// reports ICMP "port unreachable" as an error instead of silence.
int connectTo(const addrinfo *a, int timeoutMs, bool *timedOut) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = poll(&p, 1, timeoutMs);
        int soerr = rc == 0 ? ETIMEDOUT : 0;
        socklen_t len = sizeof soerr;
        if (rc > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        *timedOut = rc == 0;
        errno = soerr;
        rc = soerr == 0 ? 0 : -1;
    }
    // Blocking from here on, so that the wait for a reply is a single recv
    // bounded by SO_RCVTIMEO; send and discardWaiting pass MSG_DONTWAIT.
    if (rc < 0 || fcntl(fd, F_SETFL, 0) < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::string connectError(int err, bool timedOut) {
    if (timedOut) return "connect timed out";
    if (err == ECONNREFUSED) return "connection refused";
    return strerror(err);
}
}  // namespace

bool SocketTransport::open(int timeoutMs, std::string *error) {
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;  // IPv4 and IPv6, names of either
    hints.ai_socktype = udp_ ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string port = std::to_string(port_);
    if (int rc = getaddrinfo(host_.c_str(), port.c_str(), &hints, &res); rc != 0) {
        bool unknown = rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_NODATA;
        *error = unknown ? "host not found: " + host_ : "cannot resolve " + host_ + ": " + gai_strerror(rc);
        return false;
    }
    int fd = -1, err = 0;
    bool timedOut = false;
    for (const addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        if ((fd = connectTo(a, timeoutMs, &timedOut)) < 0) {
            err = errno;
            continue;
        }
        const auto *bytes = reinterpret_cast<const uint8_t *>(a->ai_addr);
        address_.assign(bytes, bytes + a->ai_addrlen);
        family_ = a->ai_family;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        *error = connectError(err, timedOut) + ": " + peer();
        return false;
    }
    int one = 1;
    if (!udp_) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel's receive time of each read, so that bytes that came
    // before a request was sent are told apart without a syscall of their
    // own. Where it is refused, every send is preceded by a drain.
    timestamps_ = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
    lastReplyMs_ = INT64_MIN / 2;
    answered_ = wasAnswered_ = peerClosed_ = false;
    if (!udp_) {
        fd_ = fd;
        rcvTimeoutMs_ = -1;
        return true;
    }
    pool_.push_back(Slot{fd});
    std::string ignored;
    while (pool_.size() < kFirstSockets && openSocket(&ignored)) {
    }
    next_ = 0;
    useSocket(0);
    return true;
}

// One more connected datagram socket for the pool, to the same address.
bool SocketTransport::openSocket(std::string *error) {
    addrinfo a{};
    a.ai_family = family_;
    a.ai_socktype = SOCK_DGRAM;
    a.ai_addr = reinterpret_cast<sockaddr *>(address_.data());
    a.ai_addrlen = socklen_t(address_.size());
    bool timedOut = false;
    const int fd = connectTo(&a, 0, &timedOut);
    if (fd < 0) return (*error = strerror(errno), false);
    int one = 1;
    timestamps_ = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0 && timestamps_;
    pool_.push_back(Slot{fd});
    return true;
}

// The pool's socket used longest ago, or a new one while that is too
// recent; at the pool's size the send waits until it is old enough. Every
// use makes a socket the newest, so the pool read round from next_ is in
// order of use and the oldest is found without a scan.
void SocketTransport::chooseSocket() {
    size_t oldest = next_;
    int64_t now = monoUs();
    const int64_t due = pool_[oldest].usedUs + kReuseAfterUs;
    if (now < due) {
        std::string ignored;
        if (pool_.size() < kMaxSockets && openSocket(&ignored)) {
            // Never used, so the oldest: it goes where the round is.
            std::rotate(pool_.begin() + long(oldest), pool_.end() - 1, pool_.end());
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(due - monoUs()));
        }
        now = monoUs();
    }
    useSocket(oldest);
    next_ = oldest + 1 == pool_.size() ? 0 : oldest + 1;
    Slot &s = pool_[oldest];
    s.wasAnswered = s.answered;
    s.answered = false;
    s.usedUs = now;
    sentMs_ = now / 1000;
}

bool SocketTransport::setReceiveTimeout(int timeoutMs) {
    if (timeoutMs == rcvTimeoutMs_) return true;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const bool ok = setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    rcvTimeoutMs_ = ok ? timeoutMs : -1;
    if (udp_ && !pool_.empty()) pool_[current_].rcvTimeoutMs = rcvTimeoutMs_;
    return ok;
}

bool SocketTransport::send(const uint8_t *bytes, size_t size) {
    if (!isOpen()) return false;
    if (udp_) {
        chooseSocket();
        // Until receive times are trusted, what waits on the socket is
        // drained here: it came before this request.
        if (!stampsTrusted_) {
            const size_t n = discardOn(fd_);
            staleDropped_ += n;
            if (n && pool_[current_].wasAnswered) ++duplicates_;
        }
    } else {
        wasAnswered_ = answered_;
        answered_ = false;
    }
    // Bytes the kernel took in before this moment answer an earlier request.
    clock_gettime(CLOCK_REALTIME, &sentAt_);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 1000) > 0) continue;
        }
        lostErrno_ = n < 0 ? errno : 0;
        return false;
    }
    return true;
}

bool SocketTransport::checkTrust(bool *newly) {
    *newly = false;
    if (!timestamps_ || guardFd_ < 0) return false;
    if (!stampsTrusted_ && monoMs() - lastTrustCheckMs_ >= 1000) {
        lastTrustCheckMs_ = monoMs();
        stampsTrusted_ = *newly = stampsOnArrival(guardFd_);
    }
    return stampsTrusted_;
}

bool SocketTransport::needsDrain() {
    // Without receive times every send is preceded by a drain. With them a
    // datagram that came before the send is told apart on arrival; on a
    // stream, bytes that wait through a pause could be read together with
    // a reply, so the drain stays for a send that follows a pause. The
    // kernel may switch stamping on some time after the socket asked for
    // it; bytes that arrived before then carry the time they are read, so
    // whatever waits when the stamps first prove trustworthy is drained.
    bool newly = false;
    const bool trusted = checkTrust(&newly);
    if (udp_) {  // a datagram socket is drained by send() itself until then
        for (size_t i = 0; newly && i < pool_.size(); ++i) staleDropped_ += discardOn(pool_[i].fd);
        return false;
    }
    if (!trusted || newly) return true;
    return monoMs() - lastReplyMs_ > kDrainAfterMs;
}

ssize_t SocketTransport::readSome(uint8_t *buf, size_t size, int flags, bool *stale) {
    *stale = false;
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = timestamps_ ? control : nullptr;
    msg.msg_controllen = timestamps_ ? sizeof control : 0;
    ssize_t n = recvmsg(fd_, &msg, flags);
    if (n <= 0 || !timestamps_) return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec at;
        memcpy(&at, CMSG_DATA(c), sizeof at);
        *stale = before(at, sentAt_);
    }
    return n;
}

// One wait for the next bytes: a recv bounded by SO_RCVTIMEO the first
// time, then poll for exactly what is left of the deadline. -2: time-out.
ssize_t SocketTransport::waitAndRead(uint8_t *buf, size_t size, int64_t deadline, bool *first, bool *stale) {
    for (;;) {
        ssize_t n;
        if (*first) {
            *first = false;
            n = readSome(buf, size, 0, stale);
        } else {
            int64_t left = deadline - monoMs();
            if (left < 0) return -2;
            pollfd p{fd_, POLLIN, 0};
            int rc = poll(&p, 1, int(left));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return -2;
            n = readSome(buf, size, MSG_DONTWAIT, stale);
        }
        // EAGAIN from the timed recv is its time-out; the poll above ends
        // the wait when the deadline has really passed.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        return n;
    }
}

// The peer's close came before any reply. A peer that had closed before the
// request reached it answers the request with a reset, soon after: then the
// request was never read. A peer that read it and closed sends none.
bool SocketTransport::resetFollows(int64_t deadline) {
    int e = lostErrno_;
    for (int64_t left; e == 0 && (left = std::min<int64_t>(deadline - monoMs(), kResetWaitMs)) > 0;) {
        pollfd p{fd_, 0, 0};  // waits for an error or a hang-up alone
        const int rc = poll(&p, 1, int(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        socklen_t len = sizeof e;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len) != 0 || e == 0) break;
    }
    return e == ECONNRESET || e == EPIPE;
}

void SocketTransport::receive(std::vector<uint8_t> *reply, size_t expected, int timeoutMs, bool *lost) {
    reply->clear();
    unread_ = false;
    *lost = fd_ < 0;
    if (fd_ < 0) return;
    // A datagram's wait is timed from its send, whose clock read it shares.
    const int64_t deadline = (udp_ && sentMs_ >= 0 ? sentMs_ : monoMs()) + timeoutMs;
    sentMs_ = -1;
    // The usual reply needs one recv that blocks for at most the time-out
    // instead of poll then recv. SO_RCVTIMEO of zero would mean no limit.
    bool first = timeoutMs > 0 && setReceiveTimeout(timeoutMs);
    // A stream is read with room beyond the bytes still expected, so that
    // surplus sent with the reply shows up in the same call.
    uint8_t buf[kMaxDatagram];
    bool duplicate = false;
    struct Count {  // once per exchange, however many reads it took
        bool &seen;
        size_t &total;
        ~Count() { total += seen ? 1 : 0; }
    } count{duplicate, duplicates_};
    for (bool stale = false;;) {
        ssize_t n = waitAndRead(buf, sizeof buf, deadline, &first, &stale);
        if (n == -2) return;  // time-out, with what has arrived
        // A datagram may be empty; a stream read of 0 is the peer's close.
        // A UDP error is e.g. ECONNREFUSED from an ICMP reply.
        if (n < 0 || (n == 0 && !udp_)) {
            lostErrno_ = n < 0 ? errno : 0;
            if (!udp_ && reply->empty()) unread_ = resetFollows(deadline);
            *lost = true;
            return;
        }
        if (stale && reply->empty()) {
            // It came before the request went out; after a complete reply,
            // a copy of that reply (or that reply was the copy).
            staleDropped_ += size_t(n);
            if (udp_ ? pool_[current_].wasAnswered : wasAnswered_) duplicate = true;
            continue;
        }
        reply->insert(reply->end(), buf, buf + n);
        if (udp_ || reply->size() >= expected) break;
    }
    if (reply->size() != expected) return;
    if (!udp_) lastReplyMs_ = monoMs();  // only a stream's drain asks when
    (udp_ ? pool_[current_].answered : answered_) = true;
}

size_t SocketTransport::takeStaleDropped() {
    size_t n = staleDropped_;
    staleDropped_ = 0;
    return n;
}

size_t SocketTransport::takeDuplicates() {
    size_t n = duplicates_;
    duplicates_ = 0;
    return n;
}

size_t SocketTransport::discardWaiting() { return discardOn(fd_); }



size_t SocketTransport::drainUntilQuiet(int quietMs, int capMs, bool *quiet) {
    *quiet = false;
    if (fd_ < 0) return 0;
    const int64_t end = monoMs() + capMs;
    size_t total = 0;
    for (int64_t left; (left = end - monoMs()) > 0;) {
        pollfd p{fd_, POLLIN, 0};
        const int rc = poll(&p, 1, int(std::min<int64_t>(quietMs, left)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return (*quiet = true, total);
        if (rc < 0) return total;
        const size_t n = discardOn(fd_);
        // Readable with nothing to read: the peer closed or the socket failed.
        if (n == 0) return total;
        total += n;
    }
    return total;
}

size_t SocketTransport::discardOn(int fd) {
    if (fd < 0) return 0;
    size_t total = 0;
    uint8_t buf[kMaxDatagram];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            total += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A zero-length datagram counts as nothing; n == 0 on a stream is
        // the peer's close, and a reset an error.
        if (n == 0 && udp_) continue;
        if (!udp_ && fd == fd_ && (n == 0 || errno == ECONNRESET)) peerClosed_ = true;
        return total;
    }
}

}  // namespace tarvik::host
