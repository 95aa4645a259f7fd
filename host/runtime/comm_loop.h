// SPDX-License-Identifier: Apache-2.0
// The communication loop: one thread asks the driver for the next request,
// carries it to the controller and hands the reply back, exactly once per
// packet.
#ifndef TARVIK_HOST_COMM_LOOP_H
#define TARVIK_HOST_COMM_LOOP_H

#include "backoff.h"
#include "clock.h"
#include "driver_api.h"
#include "transport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik::host {

// How one exchange with the controller went, as the host saw it.
enum class Outcome {
    reply,           // the expected number of bytes arrived
    timeout,         // nothing arrived within the time-out
    partialReply,    // fewer bytes than expected within the time-out (a datagram: a short one)
    overlongReply,   // more bytes than expected (a datagram: a long one)
    connectionLost,  // the peer closed or the socket failed while waiting
    sendFailed,      // the request could not be sent
    notConnected,    // no connection could be opened in time
};
// The short text trace shows ("timeout", "connection lost"...); "" for reply.
const char *outcomeNote(Outcome outcome);

// One request and what became of it, for tracing.
struct ExchangeEvent {
    uint64_t seq = 0;
    QByteArray frame;
    int replyLength = 0;         // what a correct reply has
    std::vector<uint8_t> reply;  // what arrived (possibly partial)
    int lengthGiven = 0;         // the length passed to DataCom
    VarItem item;                // the packet's copy of its item
    int status = 0;              // from the result record
    int sourceList = 100;
    bool sent = false;  // false: no connection, failure fed to the driver
    int64_t roundTripUs = -1;  // from the send to the end of the wait for the reply; -1: not sent
    bool newChoice = true;  // a packet the driver chose now, not a retry
    Outcome outcome = Outcome::reply;
    std::string note;   // outcomeNote(outcome)
    int64_t startedMs = 0;  // when the step began, on the loop's clock
    size_t staleDropped = 0;  // bytes that came before the send, dropped
    bool duplicate = false;   // a sign of a reply sent twice (LoopCounters::duplicates)
};

struct LoopCounters {
    uint64_t exchanges = 0;      // DataCom calls
    uint64_t sent = 0;           // frames sent
    uint64_t timeouts = 0;       // nothing or a partial reply within the time-out
    uint64_t notSent = 0;        // failures fed while there was no connection
    uint64_t connects = 0;       // successful opens
    uint64_t connectFailures = 0;
    uint64_t peerCloses = 0;     // closed by the controller after a reply, opened again at once
    uint64_t staleDiscarded = 0;  // sends preceded by discarding waiting bytes
    // Signs of a reply sent twice: surplus after a reply, bytes waiting
    // before a send, a datagram on a socket whose exchange had its reply.
    uint64_t duplicates = 0;
    uint64_t abandoned = 0;       // results with a failure code
    uint64_t writesGood = 0;      // write items finished with 1 or 100
    uint64_t writesFailed = 0;    // write items finished with a failure code
    uint64_t cyclicGood = 0;
    int lastStatus = -1;
    bool cycleDone = false;
    std::map<int, uint64_t> statusCounts;
    std::string lastError;  // last connect failure
    // Evidence for giving up early: exchanges and connection attempts that
    // failed since the last complete reply, and what went wrong last.
    uint64_t replies = 0;             // exchanges that brought a complete reply
    uint64_t failuresInARow = 0;      // exchanges without one since the last
    uint64_t connectFailuresInARow = 0;
    std::string lastCause;  // "no reply within 200 ms from 127.0.0.1:5010 (UDP)", ...
};

// Told of every exchange after DataCom, and of every request the driver
// chose but built no frame for; on the communication thread.
class LoopObserver {
public:
    virtual ~LoopObserver() = default;
    virtual void exchanged(const ExchangeEvent &ev) = 0;
    virtual void nothingBuilt(int sourceList) = 0;
};

bool isFailureStatus(int status);
std::string statusName(int status);

class CommLoop {
public:
    CommLoop(const DriverApi &api, Transport &transport, Clock &clock, Backoff backoff, int timeoutMs,
             ComInfo *comInfo);

    // Handles at most one packet; false when the driver had nothing to send.
    bool step();
    // Steps until *stop is set.
    void run(const std::atomic<bool> &stop);
    void setStopFlag(const std::atomic<bool> *stop) { stop_ = stop; }
    // Pacing of the cyclic reads: a pass starts at most every `intervalMs`
    // (start to start), and cyclic requests go out at most `maxRate` a
    // second. A queued write or one-shot read ends a pause (wake). 0: none.
    void setPacing(int intervalMs, double maxRate) {
        pollIntervalMs_ = intervalMs;
        maxRate_ = maxRate;
    }
    // Runs on the communication thread before each request is chosen (the
    // runtime queues its tracked writes there), and after every DataCom
    // before the hook.
    void setTasks(std::function<void()> tasks) { tasks_ = std::move(tasks); }
    void setObserver(LoopObserver *observer) { observer_ = observer; }

    // Runs on the communication thread after every DataCom.
    void setHook(std::function<void(const ExchangeEvent &)> hook) { hook_ = std::move(hook); }

    LoopCounters counters() const;
    // Waits until pred(counters) holds, re-checking after every exchange.
    bool waitFor(const std::function<bool(const LoopCounters &)> &pred, int timeoutMs);
    // Wakes the loop from an idle wait (a write or one-shot read was queued).
    void wake() { clock_.wake(); }

    int64_t nextAttemptMs() const { return nextAttempt_; }
    // How long the last whole pass of the cyclic reads took, start to start
    // (pauses included); 0 until one has.
    int64_t lastPassMs() const { return lastPassMs_.load(std::memory_order_relaxed); }

private:
    // The three parts of a step: a connection (reopened where needed, stale
    // bytes dropped), the exchange on it, and the report to the driver.
    bool connect();
    Outcome exchange(const RequestPacket &packet, ExchangeEvent *ev, size_t *extra);
    bool reopenAfterPeerClose();
    bool sendAndReceive(const uint8_t *bytes, size_t size, size_t expected, ExchangeEvent *ev);
    void report(ExchangeEvent &ev, size_t extra, bool discarded);
    bool ensureOpen(int64_t deadline);
    void resync();
    // A stream is in step again once nothing has come for this long.
    static constexpr int kResyncQuietMs = 2;
    // Every reconnect waits its turn on the back-off.
    void closeTransport();
    void countExchange(const ExchangeEvent &ev, bool discarded);
    std::string causeOf(const ExchangeEvent &ev) const;
    std::string lostCause(const char *what, const std::string &peer) const;
    void pace(const ExchangeEvent &ev);
    bool stopping() const { return stop_ && stop_->load(); }

    const DriverApi &api_;
    Transport &transport_;
    Clock &clock_;
    Backoff backoff_;
    int timeoutMs_;
    int pollIntervalMs_ = 0;
    double maxRate_ = 0;
    std::function<void()> tasks_;
    LoopObserver *observer_ = nullptr;
    const ResultRecord *lastResult_ = nullptr;  // the driver's record, once seen
    ComInfo *comInfo_;
    const std::atomic<bool> *stop_ = nullptr;
    std::function<void(const ExchangeEvent &)> hook_;

    // Connection state: when the next open may be tried, and whether the
    // current connection ever brought a complete reply (a peer that accepts
    // and closes at once must not be reconnected to in a tight loop).
    int64_t nextAttempt_ = 0;
    bool repliedOnConnection_ = false;
    bool lastWasReply_ = false;  // the last exchange on it ended in step, with its reply
    bool copySeen_ = false;      // this step's drain found bytes after a complete reply

    // Communication thread only: whether the next packet is a new choice,
    // and the pass of cyclic reads (its first and last block, its start).
    bool nextIsNew_ = true;
    struct BlockKey {
        int station = -1, regType = -1, start = -1, count = -1;
        bool operator==(const BlockKey &o) const {
            return station == o.station && regType == o.regType && start == o.start && count == o.count;
        }
    };
    bool havePassFirst_ = false, havePassLast_ = false;
    BlockKey passFirst_, passLast_, previousCyclic_;
    int64_t passStartMs_ = 0;
    std::atomic<int64_t> lastPassMs_{0};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    LoopCounters counters_;
    uint64_t seq_ = 0;  // communication thread only
    QByteArray replyBuffer_;  // what DataCom is given; communication thread only
    std::vector<uint8_t> replySpare_;  // the last exchange's reply storage, reused
};

}  // namespace tarvik::host

#endif
