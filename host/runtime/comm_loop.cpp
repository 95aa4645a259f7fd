// SPDX-License-Identifier: Apache-2.0
#include "comm_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tarvik::host {

bool isFailureStatus(int status) { return status != tarvik::StatusCode::retrying && status != tarvik::StatusCode::good && status != tarvik::StatusCode::foreignGood; }

std::string statusName(int status) {
    if (status == tarvik::StatusCode::retrying) return "retrying";
    if (status == tarvik::StatusCode::good) return "good";
    if (status == tarvik::StatusCode::foreignGood) return "good (stale tag)";
    struct Base {
        int base;
        const char *what;
    };
    static const Base bases[] = {{tarvik::StatusCode::foreignBadLength, "wrong length (stale tag)"},
                                 {tarvik::StatusCode::foreignNoReply, "no reply (stale tag)"},
                                 {tarvik::StatusCode::foreignBadKind, "bad kind (stale tag)"},
                                 {tarvik::StatusCode::badLength, "wrong length"},
                                 {tarvik::StatusCode::noReply, "no reply"},
                                 {tarvik::StatusCode::badKind, "bad kind"}};
    for (const auto &b : bases)
        if (status > b.base && status <= b.base + 12)
            return std::string(b.what) + ", kind " + std::to_string(status - b.base - 1);
    return "code " + std::to_string(status);
}

CommLoop::CommLoop(const DriverApi &api, Transport &transport, Clock &clock, Backoff backoff, int timeoutMs,
                   ComInfo *comInfo)
    : api_(api), transport_(transport), clock_(clock), backoff_(std::move(backoff)), timeoutMs_(timeoutMs),
      comInfo_(comInfo) {}

void CommLoop::closeTransport() {
    transport_.close();
    nextAttempt_ = clock_.nowMs() + backoff_.next();
}

bool CommLoop::ensureOpen(int64_t deadline) {
    while (!transport_.isOpen()) {
        if (clock_.nowMs() >= nextAttempt_) {
            std::string error;
            bool ok = transport_.open(timeoutMs_, &error);
            std::lock_guard<std::mutex> lock(mutex_);
            if (ok) {
                repliedOnConnection_ = lastWasReply_ = false;
                ++counters_.connects;
                counters_.connectFailuresInARow = 0;
                return true;
            }
            nextAttempt_ = clock_.nowMs() + backoff_.next();
            ++counters_.connectFailures;
            ++counters_.connectFailuresInARow;
            counters_.lastError = counters_.lastCause = error;
        }
        int64_t now = clock_.nowMs();
        if (now >= deadline || stopping()) return false;
        clock_.waitMs(std::min(nextAttempt_, deadline) - now);
    }
    return true;
}

const char *outcomeNote(Outcome outcome) {
    switch (outcome) {
    case Outcome::reply: return "";
    case Outcome::timeout: return "timeout";
    case Outcome::partialReply: return "partial reply";
    case Outcome::overlongReply: return "reply longer than expected";
    case Outcome::connectionLost: return "connection lost";
    case Outcome::sendFailed: return "send failed";
    case Outcome::notConnected: return "not connected";
    }
    return "";
}

bool CommLoop::step() {
    if (tasks_) tasks_();
    RequestPacket *packet = api_.ComCommunication();
    if (!packet) {
        // sourceList names the list the driver chose even when its builder
        // declined the item; ComCommunication runs on this thread only.
        if (observer_) observer_->nothingBuilt(lastResult_ ? lastResult_->sourceList : tarvik::SourceList::none);
        clock_.waitMs(1);
        return false;
    }
    ExchangeEvent ev;
    ev.reply.swap(replySpare_);  // its capacity, from the last exchange
    ev.reply.clear();
    ev.startedMs = clock_.nowMs();
    ev.newChoice = nextIsNew_;
    // The packet may be freed by DataCom; keep what the trace needs.
    ev.frame = packet->frame;
    ev.replyLength = packet->replyLength;
    ev.item = packet->item;
    const bool discarded = connect();
    size_t extra = 0;
    const auto sendAt = std::chrono::steady_clock::now();
    ev.outcome = transport_.isOpen() ? exchange(*packet, &ev, &extra) : Outcome::notConnected;
    if (ev.sent)
        ev.roundTripUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sendAt).count();
    ev.duplicate = transport_.takeDuplicates() > 0 || ev.duplicate || copySeen_;
    copySeen_ = false;
    if (const char *note = outcomeNote(ev.outcome); *note) ev.note = note;  // a reply's is empty
    report(ev, extra, discarded);
    replySpare_.swap(ev.reply);
    return true;
}

bool CommLoop::connect() {
    // An open connection needs no deadline, so the usual step reads no clock here.
    if (!transport_.isOpen() && !ensureOpen(clock_.nowMs() + timeoutMs_)) return false;
    // Neither frame format carries a sequence number, so whatever is
    // waiting now answers an earlier request, or is a copy of a reply. A
    // datagram is self-contained and can be dropped; a stream is brought
    // back in step by a drain until it stays quiet, or started afresh.
    if (!transport_.needsDrain()) return false;
    const size_t waiting = transport_.discardWaiting();
    // After a complete reply, bytes before the next send are a copy of it,
    // or the real reply when the one taken was the copy.
    if (waiting > 0) copySeen_ = lastWasReply_;
    if (transport_.peerClosed() && repliedOnConnection_ && lastWasReply_) {
        // Some controllers close a connection after a reply (after so many
        // requests, or when idle). Closed in step, it is opened again at
        // once: no back-off, and no failed request that would count
        // towards giving up (the driver's retry count is not reset by good
        // replies). The drain saw the close.
        reopenAfterPeerClose();
        return waiting > 0;
    }
    if (waiting == 0) return false;
    if (transport_.isStream()) resync();
    return true;
}

// After a complete reply, whatever else is on its way (a copy, or the real
// reply when the last one was the copy) is drained until the stream stays
// quiet. A stream that does not go quiet, or one whose last exchange did not
// end in step, is reopened after the back-off, so a controller that always
// sends surplus is not asked again and again.
void CommLoop::resync() {
    bool quiet = false;
    if (lastWasReply_) transport_.drainUntilQuiet(kResyncQuietMs, timeoutMs_, &quiet);
    lastWasReply_ = false;
    if (quiet) return;
    closeTransport();
    ensureOpen(clock_.nowMs() + timeoutMs_);
}

// The controller closed in step with its replies: opened again at once,
// without the back-off a lost connection waits for.
bool CommLoop::reopenAfterPeerClose() {
    transport_.close();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.peerCloses;
    }
    return ensureOpen(clock_.nowMs() + timeoutMs_);
}

bool CommLoop::sendAndReceive(const uint8_t *bytes, size_t size, size_t expected, ExchangeEvent *ev) {
    bool lost = !transport_.send(bytes, size);
    ev->sent = !lost;
    if (!lost) transport_.receive(&ev->reply, expected, timeoutMs_, &lost);
    return !lost;
}

Outcome CommLoop::exchange(const RequestPacket &packet, ExchangeEvent *ev, size_t *extra) {
    const size_t expected = size_t(std::max(0, packet.replyLength));
    const auto *bytes = reinterpret_cast<const uint8_t *>(packet.frame.constData());
    size_t size = size_t(std::min(packet.frameLength, int(packet.frame.size())));
    bool lost = !sendAndReceive(bytes, size, expected, ev);
    if (lost && ev->sent && repliedOnConnection_ && transport_.requestUnread()) {
        // The controller had closed the connection (after its last reply)
        // before this request reached it, and never read it: sent again,
        // once, on a new connection, as if the close had been seen first.
        lost = !reopenAfterPeerClose() || !sendAndReceive(bytes, size, expected, ev);
    }
    ev->staleDropped = transport_.takeStaleDropped();
    if (lost) {
        closeTransport();
        return ev->sent ? Outcome::connectionLost : Outcome::sendFailed;
    }
    const bool stream = transport_.isStream();
    if (ev->reply.empty()) {
        // A late reply must not pass for the answer to another request: a
        // stream is reopened (its late bytes could come after any drain);
        // a datagram socket is retired, so a late datagram arrives where
        // nobody waits. Neither is a new connection to the controller for
        // UDP, so only the stream waits for the back-off.
        if (stream) closeTransport();
        else transport_.retireSocket();
        return Outcome::timeout;
    }
    if (stream && ev->reply.size() < expected) {
        closeTransport();  // too few bytes: where the stream stands is unknown
        return Outcome::partialReply;
    }
    if (stream && ev->reply.size() > expected) {
        // Surplus came with the reply: most likely a reply sent twice, so
        // the exchange is dropped (the driver sees the whole length), and
        // the rest of it drained until the stream is quiet.
        ev->duplicate = true;
        *extra = ev->reply.size() - expected + transport_.discardWaiting();
        ev->reply.resize(expected);
        resync();
        return Outcome::overlongReply;
    }
    // A datagram goes to the driver whole, as it came; one of the wrong
    // length is still no answer, for the evidence and the cause.
    if (ev->reply.size() != expected) return ev->reply.size() < expected ? Outcome::partialReply : Outcome::overlongReply;
    repliedOnConnection_ = lastWasReply_ = true;
    backoff_.reset();
    return Outcome::reply;
}

// The socket's own reason where there is one: a datagram to a closed port
// comes back as ECONNREFUSED (ICMP "port unreachable"), not as a lost link.
std::string CommLoop::lostCause(const char *what, const std::string &peer) const {
    const int e = transport_.lostErrno();
    if (e == ECONNREFUSED) return "connection refused: " + peer;
    return std::string(what) + (e ? std::string(" (") + strerror(e) + ")" : std::string()) + ": " + peer;
}

std::string CommLoop::causeOf(const ExchangeEvent &ev) const {
    const std::string peer = transport_.peer();
    const std::string got = std::to_string(ev.lengthGiven) + " of " + std::to_string(ev.replyLength) + " bytes";
    switch (ev.outcome) {
    case Outcome::reply: return "";
    case Outcome::timeout: return "no reply within " + std::to_string(timeoutMs_) + " ms from " + peer;
    case Outcome::partialReply: return "partial reply (" + got + ") from " + peer;
    case Outcome::overlongReply: return "reply longer than expected (" + got + ") from " + peer;
    case Outcome::connectionLost: return lostCause("connection lost", peer);
    case Outcome::sendFailed: return lostCause("send failed", peer);
    case Outcome::notConnected: return counters_.lastError.empty() ? "not connected" : counters_.lastError;
    }
    return "";
}

// Under mutex_, held by the caller.
void CommLoop::countExchange(const ExchangeEvent &ev, bool discarded) {
    const bool finished = ev.status != tarvik::StatusCode::retrying, failed = isFailureStatus(ev.status);
    ++counters_.exchanges;
    ++(ev.sent ? counters_.sent : counters_.notSent);
    if (ev.outcome == Outcome::timeout || ev.outcome == Outcome::partialReply) ++counters_.timeouts;
    if (discarded || ev.staleDropped) ++counters_.staleDiscarded;
    if (ev.duplicate) ++counters_.duplicates;
    ++counters_.statusCounts[ev.status];
    counters_.lastStatus = ev.status;
    if (failed) ++counters_.abandoned;
    if (finished && ev.sourceList == tarvik::SourceList::write) ++(failed ? counters_.writesFailed : counters_.writesGood);
    if (finished && !failed && ev.sourceList == tarvik::SourceList::cyclic) ++counters_.cyclicGood;
    if (ev.outcome == Outcome::reply) {
        ++counters_.replies;
        counters_.failuresInARow = counters_.connectFailuresInARow = 0;
    } else {
        ++counters_.failuresInARow;
        // Waiting out the back-off is no cause of its own: what made the
        // loop reconnect stays the cause.
        if (ev.outcome != Outcome::notConnected || counters_.connectFailuresInARow > 0 || counters_.lastCause.empty())
            counters_.lastCause = causeOf(ev);
    }
}

void CommLoop::report(ExchangeEvent &ev, size_t extra, bool discarded) {
    // The buffer is kept from exchange to exchange: no allocation per reply.
    replyBuffer_.resize(int(ev.reply.size()));
    if (!ev.reply.empty()) memcpy(replyBuffer_.data(), ev.reply.data(), ev.reply.size());
    ev.lengthGiven = int(ev.reply.size() + extra);
    ResultRecord *result = api_.DataCom(&replyBuffer_, ev.lengthGiven);
    lastResult_ = result;
    ev.status = result->currentItem.status;
    ev.sourceList = result->sourceList;
    nextIsNew_ = ev.status != tarvik::StatusCode::retrying;
    bool cycleDone = comInfo_ && __atomic_load_n(&comInfo_->word[tarvik::ComInfoWord::cycleDone], __ATOMIC_RELAXED) == 1;
    // The observer and the hook run before the counters move, so whoever
    // waits on them also sees what they recorded.
    ev.seq = ++seq_;
    if (observer_) observer_->exchanged(ev);
    if (hook_) hook_(ev);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        countExchange(ev, discarded);
        counters_.cycleDone = cycleDone;
    }
    changed_.notify_all();
    pace(ev);
}

// After a cyclic read: the rate cap from this request's start, and at the
// end of a pass the interval from the pass's start. The pass is learnt from
// the blocks: its first block, seen again, names the one before it as last.
void CommLoop::pace(const ExchangeEvent &ev) {
    if (ev.sourceList != tarvik::SourceList::cyclic) return;
    int64_t until = maxRate_ > 0 ? ev.startedMs + int64_t(1000.0 / maxRate_ + 0.5) : 0;
    if (ev.status != tarvik::StatusCode::retrying) {
        const BlockKey key{ev.item.station, ev.item.regType, ev.item.startAddress, ev.item.count};
        if (!havePassFirst_) {
            havePassFirst_ = true;
            passFirst_ = key;
            passStartMs_ = ev.startedMs;
        } else if (key == passFirst_) {
            if (!havePassLast_) passLast_ = previousCyclic_;
            havePassLast_ = true;
            lastPassMs_.store(ev.startedMs - passStartMs_, std::memory_order_relaxed);
            passStartMs_ = ev.startedMs;
        }
        if (havePassLast_ && key == passLast_ && pollIntervalMs_ > 0)
            until = std::max(until, passStartMs_ + pollIntervalMs_);
        previousCyclic_ = key;
    }
    if (until <= 0) return;  // nothing to wait for: no clock read
    int64_t now = clock_.nowMs();
    if (until > now && !stopping()) clock_.waitMs(until - now);
}

void CommLoop::run(const std::atomic<bool> &stop) {
    stop_ = &stop;
    while (!stop.load()) step();
    transport_.close();
}

LoopCounters CommLoop::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

bool CommLoop::waitFor(const std::function<bool(const LoopCounters &)> &pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(counters_); });
}

}  // namespace tarvik::host
