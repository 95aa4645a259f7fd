// SPDX-License-Identifier: Apache-2.0
// The server loop on io_uring: a connection's receive is a ring operation,
// and one io_uring_submit_and_wait hands the kernel the next receive and
// waits for it. Replies go out with a plain send (sendto for datagrams):
// measured on one CPU, a send through the ring took longer than the call it
// saves. What a stream's socket does not take at once is sent through the
// ring, with the next receive linked behind it. The listener
// and the wake stay on epoll, whose descriptor the ring polls. Without
// liburing at build time, or where the kernel refuses a ring (a restricted
// container), or with TARVIK_SIM_NO_URING set, the loop is the epoll one;
// a ring without the receive operation polls the datagram socket.
#include "server_loop.h"
#include "server_tags.h"

#ifdef TARVIK_SIM_HAVE_URING

#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvik::sim {

struct ServerLoop::Ring {
    io_uring ring{};
    // The one datagram receive in flight, into the scratch buffer: one at a
    // time keeps datagrams served in the order they came.
    sockaddr_storage from{};
    iovec slice{};
    msghdr header{};
};

namespace {

constexpr unsigned kRingEntries = 256;
// A completion's user data: a connection's address with the operation in
// its low bits, or one of the tags below.
constexpr uint64_t kReceive = 1, kSend = 2, kOpMask = 3;
constexpr uint64_t kEpollData = ~uint64_t(0), kDatagramData = ~uint64_t(1), kDatagramPoll = ~uint64_t(2);

}  // namespace

bool ServerLoop::openRing()
{
    if (std::getenv("TARVIK_SIM_NO_URING")) return false;
    // Under valgrind a thread waiting in io_uring_enter stalls the others,
    // and the kernel's writes to ring buffers are unseen: epoll there.
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "vgpreload")) return false;
    auto *r = new Ring;
    if (io_uring_queue_init(kRingEntries, &r->ring, 0) < 0) {
        delete r;
        return false;
    }
    ring_ = r;
    // Where a successful send can stay silent and a short one fails the link
    // (linked-file kernels retry a short MSG_WAITALL send), the reply's send
    // and the next receive complete as one.
    skipSends_ = (r->ring.features & IORING_FEAT_CQE_SKIP) && (r->ring.features & IORING_FEAT_LINKED_FILE);
    io_uring_probe *probe = io_uring_get_probe_ring(&r->ring);
    ringDatagrams_ = probe && io_uring_opcode_supported(probe, IORING_OP_RECVMSG);
    if (probe) io_uring_free_probe(probe);
    return true;
}

void ServerLoop::closeRing()
{
    if (!ring_) return;
    // The kernel lets go of a socket when its last request ends; a ring torn
    // down with polls still open ends them later, in the background, and a
    // restart on the same port found the datagram socket still bound. So
    // the polls are cancelled and their ends awaited first (bounded).
    io_uring *ring = &ring_->ring;
    for (uint64_t data : {kEpollData, kDatagramData, kDatagramPoll}) {
        io_uring_sqe *sqe = io_uring_get_sqe(ring);
        if (!sqe) break;
        io_uring_prep_cancel64(sqe, data, 0);
        io_uring_sqe_set_data64(sqe, 0);
    }
    io_uring_submit(ring);
    __kernel_timespec wait{0, 20 * 1000 * 1000};
    io_uring_cqe *cqe = nullptr;
    for (int i = 0; i < 64 && io_uring_wait_cqe_timeout(ring, &cqe, &wait) == 0; ++i) io_uring_cqe_seen(ring, cqe);
    io_uring_queue_exit(ring);
    delete ring_;
    ring_ = nullptr;
    ringDatagrams_ = false;
}

namespace {

// A free entry; when all are taken, the queued ones go to the kernel first.
io_uring_sqe *entry(io_uring *ring)
{
    io_uring_sqe *sqe = io_uring_get_sqe(ring);
    while (!sqe) {
        io_uring_submit(ring);
        sqe = io_uring_get_sqe(ring);
    }
    return sqe;
}

}  // namespace

void ServerLoop::armPoll(int fd, uint64_t data)
{
    io_uring_sqe *sqe = entry(&ring_->ring);
    io_uring_prep_poll_add(sqe, fd, POLLIN);
    io_uring_sqe_set_data64(sqe, data);
}

void ServerLoop::armReceive(Connection &c)
{
    if (c.dead || c.receiving || c.delayed || c.sendQueued) return;  // a queued send links it
    // Behind a reply in flight only while nothing waits in `in`, so at most
    // one receive's bytes are kept ahead of the reply, as epoll's loop does.
    if (c.busy() && !c.in.empty()) return;
    const size_t room = std::min(kStreamChunk, kMaxRequest - c.in.size());
    if (c.rx.size() < room) c.rx.resize(kStreamChunk);
    io_uring_sqe *sqe = entry(&ring_->ring);
    io_uring_prep_recv(sqe, c.fd, c.rx.data(), room, 0);
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uintptr_t>(&c) | kReceive);
    c.receiving = true;
    ++c.ops;
}

void ServerLoop::queueSend(Connection &c)
{
    if (c.sendQueued) return;
    c.sendQueued = true;
    unsent_.push_back(&c);
}

// Sends each queued reply with a plain send, which on one CPU costs less
// time than a send through the ring; what the socket does not take at once
// goes to the ring, with the connection's next receive linked behind it
// when nothing else waits: the receive starts once the reply is out, and
// its completion says both. A reply sent whole may let requests waiting
// behind it be served, whose replies queue again: flushed in turn.
void ServerLoop::flushSends()
{
    for (size_t i = 0; i < unsent_.size(); ++i) flushSend(*unsent_[i]);  // may grow meanwhile
    unsent_.clear();
}

// The bytes of c.out the socket takes now; false when the connection failed.
bool ServerLoop::sendNow(Connection &c)
{
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        c.sent += size_t(n);
        if (c.sent >= c.out.size() && !c.more.empty()) {
            c.out.swap(c.more);
            c.more.clear();
            c.sent = 0;
        }
    }
    return true;
}

void ServerLoop::flushSend(Connection &c)
{
    c.sendQueued = false;
    if (c.dead || c.sent >= c.out.size()) return;
    if (!sendNow(c)) return close(c, nullptr, "send failed");
    if (c.sent >= c.out.size()) {  // all out, as a ring send's completion would say
        c.out.clear();
        c.sent = 0;
        touch(c);
        settle(c, false);
        return;
    }
    // Not with copies of the duplicate fault queued or held: they must go
    // out without waiting for the peer's next request.
    const bool link = !c.receiving && !c.delayed && c.in.empty() && c.more.empty() && c.copies == 0;
    io_uring_sqe *sqe = entry(&ring_->ring);
    io_uring_prep_send(sqe, c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_WAITALL);
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uintptr_t>(&c) | kSend);
    ++c.ops;
    if (link) {
        io_uring_sqe_set_flags(sqe, IOSQE_IO_LINK | (skipSends_ ? IOSQE_CQE_SKIP_SUCCESS : 0));
        c.linked = true;
        armReceive(c);
    }
}

void ServerLoop::runRing()
{
    now_ = Clock::now();
    armPoll(epollFd_, kEpollData);
    if (ringDatagrams_) armDatagramReceive();
    else armPoll(udpFd_, kDatagramPoll);
    while (!stopping_) {
        flushSends();
        reap();  // after the flush, which may still name a connection closed in this wake
        waitRing();
        now_ = Clock::now();
        io_uring_cqe *cqe = nullptr;
        unsigned head = 0, seen = 0;
        io_uring_for_each_cqe(&ring_->ring, head, cqe)
        {
            ++seen;
            if (!stopping_) onCompletion(cqe->user_data, cqe->res);
        }
        io_uring_cq_advance(&ring_->ring, seen);
        releaseDue();
        expire();
        rearmListener();
    }
}

// Submits what this wake queued and waits for a completion until the
// nearest deadline, to the microsecond.
void ServerLoop::waitRing()
{
    const Clock::time_point first = nextDeadline();
    io_uring_cqe *cqe = nullptr;
    if (first == Clock::time_point::max()) {
        io_uring_submit_and_wait(&ring_->ring, 1);
        return;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::max(Clock::duration::zero(), first - now_))
                        .count();
    __kernel_timespec t{ns / 1000000000, ns % 1000000000};
    io_uring_submit_and_wait_timeout(&ring_->ring, &cqe, 1, &t, nullptr);
}

void ServerLoop::onCompletion(uint64_t data, int result)
{
    if (data == kEpollData) {
        onRingEvents();
        return;
    }
    if (data == kDatagramData) return onDatagram(result);
    if (data == kDatagramPoll) {
        if (ringDatagrams_) return armDatagramReceive();
        receiveDatagrams();
        armPoll(udpFd_, kDatagramPoll);
        return;
    }
    Connection &c = *reinterpret_cast<Connection *>(uintptr_t(data & ~kOpMask));
    const bool receive = (data & kOpMask) == kReceive;
    // A linked send that reported nothing has ended when its receive does.
    // One that skips its success and reports a failure took the receive
    // behind it down without a word: both have ended.
    const bool sendEnded = receive && c.linked;
    const bool chainFailed = !receive && c.linked && skipSends_;
    c.ops -= (sendEnded || chainFailed) ? 2 : 1;
    c.linked = false;
    if (receive || chainFailed) c.receiving = false;
    if (c.dead) {
        if (c.ops == 0 && c.zombie) zombies_.erase(c.self);
        return;
    }
    if (!receive) {
        onSent(c, result);
        return;
    }
    if (sendEnded) finishSend(c);
    onReceived(c, result);
}

void ServerLoop::onRingEvents()
{
    epoll_event events[64];
    const int n = ::epoll_wait(epollFd_, events, 64, 0);
    for (int i = 0; i < n && !stopping_; ++i) dispatch(events[i].data.ptr, events[i].events);
    armPoll(epollFd_, kEpollData);
}

// As onReadable, with the bytes the ring received.
void ServerLoop::onReceived(Connection &c, int result)
{
    if (result <= 0) {
        if (result == -EAGAIN || result == -EINTR || result == -ECANCELED) armReceive(c);
        else close(c, nullptr, result == 0 ? "closed by peer" : "error");
        return;
    }
    touch(c);
    const uint8_t *got = c.rx.data();
    const size_t n = size_t(result);
    size_t used = 0;
    if (c.in.empty()) {
        used = serveStream(c, got, n);
        if (!c.dead && used < n) c.in.assign(got + used, got + n);
    } else {
        c.in.insert(c.in.end(), got, got + n);
        used = serveStream(c, c.in.data(), c.in.size());
        if (!c.dead) c.in.erase(c.in.begin(), c.in.begin() + long(used));
    }
    settle(c, used > 0);
}

// The reply a linked receive followed is out; what queued behind it goes next.
void ServerLoop::finishSend(Connection &c)
{
    c.sent = c.out.size();
    if (!c.more.empty()) {
        c.out.swap(c.more);
        c.more.clear();
        c.sent = 0;
        queueSend(c);
        return;
    }
    c.out.clear();
    c.sent = 0;
    touch(c);
}

void ServerLoop::armDatagramReceive()
{
    Ring &r = *ring_;
    r.slice = {scratch_.data(), kDatagramMax};
    r.header = {};
    r.header.msg_name = &r.from;
    r.header.msg_namelen = sizeof r.from;
    r.header.msg_iov = &r.slice;
    r.header.msg_iovlen = 1;
    io_uring_sqe *sqe = entry(&r.ring);
    io_uring_prep_recvmsg(sqe, udpFd_, &r.header, 0);
    io_uring_sqe_set_data64(sqe, kDatagramData);
}

// A datagram came: it is served (its reply goes out with sendto, which on
// this path costs less time than a send through the ring) and the next
// receive goes to the kernel with the next wait. After a failure (or a
// kernel that answers a non-blocking socket at once) the socket is polled
// first, so nothing spins.
void ServerLoop::onDatagram(int result)
{
    if (result < 0) return armPoll(udpFd_, kDatagramPoll);
    serveDatagram(scratch_.data(), size_t(result), ring_->from, ring_->header.msg_namelen);
    armDatagramReceive();
}

// A send ended: the rest of a short one, then what queued behind it.
void ServerLoop::onSent(Connection &c, int result)
{
    if (result < 0 && result != -EAGAIN && result != -EINTR) {
        close(c, nullptr, "send failed");
        return;
    }
    if (result > 0) c.sent += size_t(result);
    if (c.sent >= c.out.size() && !c.more.empty()) {
        c.out.swap(c.more);
        c.more.clear();
        c.sent = 0;
    }
    if (c.sent < c.out.size()) {
        queueSend(c);
        return;
    }
    c.out.clear();
    c.sent = 0;
    touch(c);
    settle(c, false);
}

}  // namespace tarvik::sim

#else

namespace tarvik::sim {

struct ServerLoop::Ring {};
bool ServerLoop::openRing() { return false; }
void ServerLoop::closeRing() {}
void ServerLoop::runRing() {}
void ServerLoop::waitRing() {}
void ServerLoop::onCompletion(uint64_t, int) {}
void ServerLoop::onRingEvents() {}
void ServerLoop::armPoll(int, uint64_t) {}
void ServerLoop::flushSends() {}
void ServerLoop::finishSend(Connection &) {}
void ServerLoop::armReceive(Connection &) {}
void ServerLoop::queueSend(Connection &) {}
void ServerLoop::flushSend(Connection &) {}
bool ServerLoop::sendNow(Connection &) { return false; }
void ServerLoop::onReceived(Connection &, int) {}
void ServerLoop::onSent(Connection &, int) {}
void ServerLoop::armDatagramReceive() {}
void ServerLoop::onDatagram(int) {}

}  // namespace tarvik::sim

#endif
