// SPDX-License-Identifier: Apache-2.0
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
    const size_t expected = size_t(std::max(0, packet->replyLength));
    size_t extra = 0;
    bool discarded = false;

    if (ensureOpen(clock_.nowMs() + timeoutMs_)) {
        // Neither frame format carries a sequence number, so whatever is
        // waiting now answers an earlier request. A datagram is self-
        // contained and can be dropped; on a stream it means the byte
        // boundaries are unknown, so the connection is started afresh.
        if (transport_.discardWaiting() > 0) {
            discarded = true;
            if (transport_.isStream()) {
                closeTransport(false);
                ensureOpen(clock_.nowMs() + timeoutMs_);
            }
        }
    }
    if (transport_.isOpen()) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(packet->frame.constData());
        size_t size = size_t(std::min(packet->frameLength, int(packet->frame.size())));
        bool lost = !transport_.send(bytes, size);
        ev.sent = !lost;
        if (!lost) transport_.receive(&ev.reply, expected, timeoutMs_, &lost);
        bool complete = !lost && ev.reply.size() >= expected && (transport_.isStream() || !ev.reply.empty());
        if (complete && transport_.isStream() && ev.reply.size() > expected) {
            // Bytes beyond the expected length make the reply too long, and
            // leave the stream out of step. They are counted with whatever
            // else is already waiting; bytes that come later are caught by
            // the discard before the next send.
            extra = ev.reply.size() - expected + transport_.discardWaiting();
            ev.reply.resize(expected);
            ev.note = "reply longer than expected";
            closeTransport(false);
        }
        if (lost) {
            ev.note = ev.sent ? "connection lost" : "send failed";
            closeTransport(!repliedOnConnection_);
        } else if (!complete) {
            ev.note = ev.reply.empty() ? "timeout" : "partial reply";
            // A late reply must not pass for the answer to the retry: a
            // stream is reopened; a datagram socket is replaced too, so a
            // late datagram arrives at a port that no longer exists.
            if (transport_.isStream() || ev.reply.empty()) closeTransport(false);
        } else if (extra == 0) {
            repliedOnConnection_ = true;
            backoff_.reset();
        }
    } else {
        ev.note = "not connected";
    }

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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.exchanges;
        if (ev.sent) ++counters_.sent;
        else ++counters_.notSent;
        if (ev.sent && (ev.note == "timeout" || ev.note == "partial reply")) ++counters_.timeouts;
        if (discarded) ++counters_.staleDiscarded;
        ++counters_.statusCounts[ev.status];
        counters_.lastStatus = ev.status;
        counters_.cycleDone = cycleDone;
        bool failed = isFailureStatus(ev.status);
        if (failed) ++counters_.abandoned;
        if (ev.status != tarvik::StatusCode::retrying && ev.sourceList == 1) ++(failed ? counters_.writesFailed : counters_.writesGood);
        if (!failed && ev.status != tarvik::StatusCode::retrying && ev.sourceList == 0) ++counters_.cyclicGood;
    }
    changed_.notify_all();
    if (pollIntervalMs_ > 0 && ev.sourceList == 0 && ev.status != tarvik::StatusCode::retrying) clock_.waitMs(pollIntervalMs_);
    return true;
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
