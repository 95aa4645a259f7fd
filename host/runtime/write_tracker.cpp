// SPDX-License-Identifier: Apache-2.0
#include "write_tracker.h"

#include <QtCore/QStringList>

#include <algorithm>

namespace tarvik::host {

namespace {
// Far from what a host passes to SetRegisterData itself (often 0).
constexpr int kFirstRequestId = 0x40000000;
// After four writes in a row a cyclic choice still proves that no write was waiting; after five it
// may have been forced, so it proves nothing.
constexpr int kWriteStreakLimit = 4;  // the scheduler refuses a sixth write in a row
}  // namespace

WriteTracker::WriteTracker(bool multiStation, int requeueLimit, Queue queue)
    : multiStation_(multiStation), requeueLimit_(requeueLimit), queue_(std::move(queue)),
      nextRequestId_(kFirstRequestId) {}

// Tickets that were added but not yet submitted count as open too.
size_t WriteTracker::open() const {
    return size_t(std::count_if(tickets_.begin(), tickets_.end(), [](const auto &t) { return !t.second.final; }));
}

// Only stores the write; nothing reaches the driver before submit(). Ticket numbers start at 1,
// which leaves 0 free to mean that there was no room.
int WriteTracker::add(int station, int regType, int first, int count, const QByteArray &values) {
    if (open() >= kMaxOpen) return 0;
    Ticket t{station, regType, first, values, std::vector<UnitState>(size_t(std::max(count, 0)), UnitState::pending), {}};
    int number = nextTicket_++;
    tickets_.emplace(number, std::move(t));
    return number;
}

void WriteTracker::submit() {
    for (auto &[n, t] : tickets_) {
        if (t.submitted) continue;
        int id = nextRequestId_++;
        t.submitted = true;
        // Remembers how many choices came before, so that only a later choice can show that this
        // write was never sent.
        t.openedAt = choices_;
        t.attemptIds.push_back(id);
        // A write without units is refused without asking the driver. A refused ticket is final at
        // once, though its units still say pending.
        t.refused = t.units.empty() || queue_(t.station, t.regType, t.first, int(t.units.size()), t.values, id) <= 0;
        t.final = t.refused;
    }
}

// A ticket number that was never issued, or that settle() has since erased, gives the default
// report with state unknown.
WriteReport WriteTracker::report(int ticket) const {
    WriteReport r;
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return r;
    const Ticket &t = it->second;
    r.units = t.units;
    r.failureStatus = t.failureStatus;
    r.requeues = t.requeues;
    if (t.requeues) r.requeueReason = unitText(t.requeuedFrom, t.failureStatus);
    size_t written = size_t(std::count(t.units.begin(), t.units.end(), UnitState::written));
    // Refusal is tested first because a refused ticket is also final, and one without units would
    // otherwise pass as written (0 of 0). With 3 of 8 units written the state is partlyWritten.
    r.state = t.refused                     ? WriteReport::State::refused
              : !t.final                    ? WriteReport::State::pending
              : written == t.units.size()   ? WriteReport::State::written
              : written == 0                ? WriteReport::State::notWritten
                                            : WriteReport::State::partlyWritten;
    r.text = describeWrite(r, bitView(t));
    return r;
}

// Sets the state of the units from..from+count-1, relative to the ticket's first unit. A unit
// keeps its first outcome, except that written may replace any other.
void WriteTracker::mark(Ticket &t, int from, int count, UnitState s, int status) {
    // The range is clipped to the ticket, so callers may pass one that only partly overlaps it:
    // from -2 with count 5 touches units 0 to 2.
    for (int i = std::max(0, from); i < from + count && i < int(t.units.size()); ++i) {
        UnitState &u = t.units[size_t(i)];
        // A confirmation wins over anything guessed before it.
        if (u != UnitState::pending && !(s == UnitState::written && u != UnitState::written)) continue;
        u = s;
        // Only these three states come with a failure status; the others leave the last one in
        // place.
        if (s == UnitState::abandoned || s == UnitState::dropped || s == UnitState::unsent) t.failureStatus = status;
    }
}

// Looks through all attempts of a ticket, because each re-queued run gets a requestId of its own.
WriteTracker::Ticket *WriteTracker::byRequestId(int requestId, int *number) {
    for (auto &[n, t] : tickets_)
        if (std::find(t.attemptIds.begin(), t.attemptIds.end(), requestId) != t.attemptIds.end()) {
            *number = n;
            return &t;
        }
    return nullptr;
}

void WriteTracker::recordOwn(const ExchangeEvent &ev) {
    int number = 0;
    Ticket *t = byRequestId(ev.item.requestId, &number);
    if (!t) return;
    // For a ticket that starts at word 100, an item at 105 with count 3 marks units 5 to 7. In a
    // bit view each item stands for a single bit.
    const int start = ev.item.startAddress, count = bitView(*t) ? 1 : ev.item.count;
    const bool good = !isFailureStatus(ev.status);
    // If no try of the packet left the host, the write cannot have been applied and may be queued
    // again; otherwise that is uncertain and the part stays abandoned.
    const UnitState failed = packetSent_ ? UnitState::abandoned : UnitState::unsent;
    mark(*t, start - t->first, count, good ? UnitState::written : failed, ev.status);
    // The driver merges a write into an equal one still waiting, which
    // then carries the newer write's requestId: the older one was replaced.
    // requestIds grow in the order writes are queued, re-queues included.
    for (auto &[n, older] : tickets_) {
        // With a record for id 12, a ticket whose last attempt is 10 can have been replaced, but
        // one whose last attempt is 15 was queued later and is skipped.
        if (n == number || older.final || older.attemptIds.empty() || older.attemptIds.back() > ev.item.requestId)
            continue;
        // The range is rebased to the older ticket's first unit, and mark() changes only those
        // units that are still pending.
        if (older.station == t->station && older.regType == t->regType)
            mark(older, start - older.first, count, UnitState::replaced, 0);
    }
}

// A failure takes the waiting writes of its station with it, or all of them when stations are not
// told apart. Must run after recordOwn(), so that the units of the failed request already carry
// their own state and are not marked dropped.
void WriteTracker::dropPending(const ExchangeEvent &ev) {
    for (auto &[n, t] : tickets_)
        if (t.submitted && !t.final && (!multiStation_ || t.station == ev.item.station))
            mark(t, 0, int(t.units.size()), UnitState::dropped, ev.status);
}

// A write submitted after choice 7 has openedAt 7; if choice 8 then shows an empty write list, its
// pending units can no longer be sent.
void WriteTracker::writeListWasEmpty(uint64_t choice) {
    for (auto &[n, t] : tickets_)
        if (t.submitted && !t.final && t.openedAt < choice) mark(t, 0, int(t.units.size()), UnitState::notSent, 0);
}

namespace {
// Abandoned parts are not included, since they may have been applied and a repeat could apply them
// twice.
bool requeueable(UnitState s) { return s == UnitState::dropped || s == UnitState::unsent; }
}  // namespace

// Queues each unbroken run of dropped or unsent units as a write of its own. The whole round
// counts as one re-queue, however many runs it has.
void WriteTracker::requeueDropped(Ticket &t) {
    ++t.requeues;
    t.openedAt = choices_;
    // Has to be read before the loop below turns these units back to pending. If both kinds are
    // present, unsent is the one reported.
    const bool unsent = std::count(t.units.begin(), t.units.end(), UnitState::unsent) > 0;
    t.requeuedFrom = unsent ? UnitState::unsent : UnitState::dropped;
    // The values hold one byte per bit or two bytes per word.
    const int width = bitView(t) ? 1 : 2;
    for (int i = 0; i < int(t.units.size());) {
        if (!requeueable(t.units[size_t(i)])) {
            ++i;
            continue;
        }
        int end = i;
        while (end < int(t.units.size()) && requeueable(t.units[size_t(end)])) ++end;
        int id = nextRequestId_++;
        // For words 3 to 5 this passes first + 3, count 3 and the 6 bytes from offset 6. If the
        // driver refuses the run, its units keep their failed state.
        if (queue_(t.station, t.regType, t.first + i, end - i, t.values.mid(i * width, (end - i) * width), id) > 0) {
            t.attemptIds.push_back(id);
            std::fill(t.units.begin() + i, t.units.begin() + end, UnitState::pending);
        }
        i = end;
    }
}

// Closes tickets that have no pending unit left, or re-queues their lost parts first. Old tickets
// are erased from the front only, so an open oldest ticket keeps the newer ones in the map as
// well.
void WriteTracker::settle() {
    for (auto &[n, t] : tickets_) {
        if (t.final || !t.submitted || std::count(t.units.begin(), t.units.end(), UnitState::pending) > 0) continue;
        bool dropped = std::count_if(t.units.begin(), t.units.end(), requeueable) > 0;
        if (dropped && t.requeues < requeueLimit_) requeueDropped(t);
        // Counted again because the re-queue may have made units pending; if every run was
        // refused, or the limit is reached, the ticket ends here.
        t.final = std::count(t.units.begin(), t.units.end(), UnitState::pending) == 0;
    }
    while (tickets_.size() > kKeptTickets && tickets_.begin()->second.final) tickets_.erase(tickets_.begin());
}

// The order matters: the empty-list test comes first, then the request's own result, then the
// drops it caused, and settle() last, when all units have their state.
void WriteTracker::exchanged(const ExchangeEvent &ev) {
    if (ev.newChoice) {
        ++choices_;
        if (ev.sourceList == tarvik::SourceList::write) ++writeStreak_;
        if (ev.sourceList == tarvik::SourceList::cyclic) {
            // A cyclic read is chosen over a waiting write only after a
            // full streak of writes: below it, the write list was empty.
            if (writeStreak_ <= kWriteStreakLimit) writeListWasEmpty(choices_);
            writeStreak_ = 0;
        }
    }
    // The tries of one packet come in a row; whether any of them left the
    // host decides whether a give-up may have been applied.
    if (ev.newChoice) packetSent_ = false;
    // Tries that were unsent, sent, unsent leave this true, as one of them reached the line.
    packetSent_ = packetSent_ || ev.sent;
    // A retry is not an outcome yet, so no unit changes state.
    if (ev.status == tarvik::StatusCode::retrying) return;
    if (ev.sourceList == tarvik::SourceList::write) recordOwn(ev);
    // This applies to failures from any source list, so a failed read drops waiting writes too.
    if (isFailureStatus(ev.status)) dropPending(ev);
    settle();
}

// A choice that led to no request still advances the choice count and the write streak, which
// keeps both in step with the scheduler.
void WriteTracker::nothingBuilt(int sourceList) {
    ++choices_;
    if (sourceList == tarvik::SourceList::write) ++writeStreak_;
}

QString unitText(UnitState s, int failureStatus) {
    const QString status = QStringLiteral("status %1, %2").arg(failureStatus).arg(statusName(failureStatus).c_str());
    switch (s) {
    case UnitState::pending: return QStringLiteral("pending");
    case UnitState::written: return QStringLiteral("written");
    case UnitState::abandoned: return QStringLiteral("not confirmed, perhaps applied: its request was abandoned (%1)").arg(status);
    case UnitState::dropped: return QStringLiteral("dropped by an abandonment (%1)").arg(status);
    case UnitState::replaced: return QStringLiteral("replaced by a newer write");
    case UnitState::notSent: return QStringLiteral("not sent: the driver built no request for it");
    case UnitState::unsent: return QStringLiteral("not sent: no connection to the controller (%1)").arg(status);
    }
    return QString();
}

// Joins neighbouring units of equal state into runs: two written words and a replaced one give
// "words 0-1 written; words 2 replaced by a newer write".
QString describeWrite(const WriteReport &r, bool bits) {
    auto what = [&](UnitState s) { return unitText(s, r.failureStatus); };
    QStringList runs;
    for (size_t i = 0; i < r.units.size();) {
        size_t end = i;
        while (end < r.units.size() && r.units[end] == r.units[i]) ++end;
        QString range = end - i == 1 ? QString::number(i) : QStringLiteral("%1-%2").arg(i).arg(end - 1);
        runs << QStringLiteral("%1 %2 %3").arg(bits ? "bits" : "words", range, what(r.units[i]));
        i = end;
    }
    QString again = r.requeues ? QStringLiteral(" (re-queued %1 time%2)").arg(r.requeues).arg(r.requeues == 1 ? "" : "s")
                               : QString();
    switch (r.state) {
    case WriteReport::State::written: return "written" + again;
    case WriteReport::State::partlyWritten: return "partly written: " + runs.join("; ") + again;
    case WriteReport::State::notWritten:
        // A single run covers the whole write, so its range is left out; it also guarantees that
        // front() exists.
        return (runs.size() == 1 ? "not written: " + what(r.units.front()) : "not written: " + runs.join("; ")) + again;
    case WriteReport::State::pending: return "pending" + again;
    case WriteReport::State::refused: return QStringLiteral("refused by the driver");
    case WriteReport::State::unknown: break;
    }
    return QStringLiteral("unknown write");
}

}  // namespace tarvik::host
