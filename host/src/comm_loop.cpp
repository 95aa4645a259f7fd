#include "comm_loop.h"

#include <algorithm>
#include <chrono>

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

void CommLoop::closeTransport(bool penalize) {
    transport_.close();
    nextAttempt_ = clock_.nowMs() + (penalize ? backoff_.next() : 0);
}

bool CommLoop::ensureOpen(int64_t deadline) {
    while (!transport_.isOpen()) {
        if (clock_.nowMs() >= nextAttempt_) {
            std::string error;
            if (transport_.open(timeoutMs_, &error)) {
                repliedOnConnection_ = false;
                std::lock_guard<std::mutex> lock(mutex_);
                ++counters_.connects;
                return true;
            }
            nextAttempt_ = clock_.nowMs() + backoff_.next();
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.connectFailures;
            counters_.lastError = error;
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
    RequestPacket *packet = api_.ComCommunication();
    if (!packet) {
        clock_.waitMs(1);
        return false;
    }
    ExchangeEvent ev;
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
    ev.note = outcomeNote(ev.outcome);
    report(ev, extra, discarded);
    return true;
}

bool CommLoop::connect() {
    if (!ensureOpen(clock_.nowMs() + timeoutMs_)) return false;
    // Neither frame format carries a sequence number, so whatever is
    // waiting now answers an earlier request. A datagram is self-contained
    // and can be dropped; on a stream it means the byte boundaries are
    // unknown, so the connection is started afresh.
    if (transport_.discardWaiting() == 0) return false;
    if (transport_.isStream()) {
        closeTransport(false);
        ensureOpen(clock_.nowMs() + timeoutMs_);
    }
    return true;
}

Outcome CommLoop::exchange(const RequestPacket &packet, ExchangeEvent *ev, size_t *extra) {
    const size_t expected = size_t(std::max(0, packet.replyLength));
    const auto *bytes = reinterpret_cast<const uint8_t *>(packet.frame.constData());
    size_t size = size_t(std::min(packet.frameLength, int(packet.frame.size())));
    bool lost = !transport_.send(bytes, size);
    ev->sent = !lost;
    if (lost) {
        closeTransport(!repliedOnConnection_);
        return Outcome::sendFailed;
    }
    transport_.receive(&ev->reply, expected, timeoutMs_, &lost);
    if (lost) {
        closeTransport(!repliedOnConnection_);
        return Outcome::connectionLost;
    }
    const bool stream = transport_.isStream();
    if (ev->reply.empty() || (stream && ev->reply.size() < expected)) {
        // A late reply must not pass for the answer to the retry: a stream
        // is reopened; a datagram socket is replaced too, so a late
        // datagram arrives at a port that no longer exists.
        if (stream || ev->reply.empty()) closeTransport(false);
        return ev->reply.empty() ? Outcome::timeout : Outcome::partialReply;
    }
    if (stream && ev->reply.size() > expected) {
        // Surplus bytes make the reply too long and leave the stream out of
        // step. They are counted with whatever else is already waiting;
        // bytes that come later are caught before the next send.
        *extra = ev->reply.size() - expected + transport_.discardWaiting();
        ev->reply.resize(expected);
        closeTransport(false);
        return Outcome::overlongReply;
    }
    repliedOnConnection_ = true;
    backoff_.reset();
    return Outcome::reply;
}

void CommLoop::report(ExchangeEvent &ev, size_t extra, bool discarded) {
    QByteArray reply(reinterpret_cast<const char *>(ev.reply.data()), int(ev.reply.size()));
    ev.lengthGiven = int(ev.reply.size() + extra);
    ResultRecord *result = api_.DataCom(&reply, ev.lengthGiven);
    ev.status = result->currentItem.status;
    ev.sourceList = result->sourceList;
    bool cycleDone = comInfo_ && __atomic_load_n(&comInfo_->word[tarvik::ComInfoWord::cycleDone], __ATOMIC_RELAXED) == 1;
    // The hook runs before the counters move, so whoever waits on them also
    // sees what the hook recorded.
    ev.seq = ++seq_;
    if (hook_) hook_(ev);
    const bool finished = ev.status != tarvik::StatusCode::retrying, failed = isFailureStatus(ev.status);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.exchanges;
        ++(ev.sent ? counters_.sent : counters_.notSent);
        if (ev.outcome == Outcome::timeout || ev.outcome == Outcome::partialReply) ++counters_.timeouts;
        if (discarded) ++counters_.staleDiscarded;
        ++counters_.statusCounts[ev.status];
        counters_.lastStatus = ev.status;
        counters_.cycleDone = cycleDone;
        if (failed) ++counters_.abandoned;
        if (finished && ev.sourceList == tarvik::SourceList::write) ++(failed ? counters_.writesFailed : counters_.writesGood);
        if (finished && !failed && ev.sourceList == tarvik::SourceList::cyclic) ++counters_.cyclicGood;
    }
    changed_.notify_all();
    if (pollIntervalMs_ > 0 && ev.sourceList == tarvik::SourceList::cyclic && finished) clock_.waitMs(pollIntervalMs_);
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
