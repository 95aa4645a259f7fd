// SPDX-License-Identifier: Apache-2.0
// What became of each write the host queued, told from the driver's result
// records alone: every item of a write carries the write's requestId, and
// every bit or word of it ends written, abandoned with its own request,
// dropped by another request's abandonment, replaced by a newer write of
// the same registers, or not sent at all (the driver built no request, or
// every try of its request fell while there was no connection).
#ifndef TARVIK_HOST_WRITE_TRACKER_H
#define TARVIK_HOST_WRITE_TRACKER_H

#include "comm_loop.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <vector>

namespace tarvik::host {

// unsent: its request was given up without a byte of it leaving the host
// (every try fell into the reconnect back-off), so it cannot have been
// applied; it is queued again like a dropped part.
enum class UnitState : uint8_t { pending, written, abandoned, dropped, replaced, notSent, unsent };

struct WriteReport {
    enum class State { unknown, pending, written, partlyWritten, notWritten, refused };
    State state = State::unknown;
    bool final() const { return state != State::pending && state != State::unknown; }
    std::vector<UnitState> units;  // one per bit or word of the write
    int failureStatus = 0;         // the status that abandoned or dropped a part
    int requeues = 0;              // times dropped or unsent parts were queued again
    QString text;                  // "written", "partly written: ...", ...
    QString requeueReason;         // what the last re-queue followed: "dropped by an abandonment (...)"
};

class WriteTracker {
public:
    // Queues `count` bits or words from unit `first` (a bit number for the
    // bit views, else a word number) with this requestId; returns the
    // driver's result (SetRegisterData's).
    using Queue =
        std::function<int(int station, int regType, int first, int count, const QByteArray &values, int requestId)>;

    WriteTracker(bool multiStation, int requeueLimit, Queue queue);

    // A write to be queued by the next submit(); returns its ticket (> 0),
    // or 0 when kMaxOpen writes are still without an outcome.
    int add(int station, int regType, int first, int count, const QByteArray &values);
    // Queues every added write (on the communication thread while the loop
    // runs, so that the records that follow are seen in order).
    void submit();
    WriteReport report(int ticket) const;

    // From the communication loop, in order.
    void exchanged(const ExchangeEvent &ev);
    void nothingBuilt(int sourceList);

    // Writes without an outcome yet; add() refuses more than kMaxOpen of
    // them, so a flood of writes to an unreachable controller stays bounded.
    size_t open() const;
    static constexpr size_t kKeptTickets = 1024;
    static constexpr size_t kMaxOpen = 4096;

private:
    struct Ticket {
        int station, regType, first;
        QByteArray values;
        std::vector<UnitState> units;
        std::vector<int> attemptIds;  // requestIds of this ticket's attempts
        int failureStatus = 0, requeues = 0;
        UnitState requeuedFrom = UnitState::dropped;  // the state the last re-queue took parts from
        uint64_t openedAt = 0;  // choices made before it was queued
        bool submitted = false, refused = false, final = false;
    };
    bool bitView(const Ticket &t) const { return tarvik::isBitView(t.regType); }
    void mark(Ticket &t, int from, int count, UnitState s, int status);
    void recordOwn(const ExchangeEvent &ev);
    void dropPending(const ExchangeEvent &ev);
    void writeListWasEmpty(uint64_t choice);
    void settle();
    void requeueDropped(Ticket &t);
    Ticket *byRequestId(int requestId, int *ticket);

    bool multiStation_;
    int requeueLimit_;
    Queue queue_;
    std::map<int, Ticket> tickets_;  // by ticket number, oldest first
    int nextTicket_ = 1, nextRequestId_ = 1;
    uint64_t choices_ = 0;
    int writeStreak_ = 0;  // the scheduler's, as far as the records show it
    bool packetSent_ = false;  // some try of the current packet left the host
};

QString describeWrite(const WriteReport &r, bool bits);
// One part's state as the reports say it ("written", "dropped by ...").
QString unitText(UnitState s, int failureStatus);

}  // namespace tarvik::host

#endif
