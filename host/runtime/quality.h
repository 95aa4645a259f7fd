// SPDX-License-Identifier: Apache-2.0
// Per-variable quality, derived from the driver's result records: whether
// what the local copy shows was read from the controller, how long ago,
// and whether a write to it is still on its way or failed.
#ifndef TARVIK_HOST_QUALITY_H
#define TARVIK_HOST_QUALITY_H

#include "config.h"
#include "variable_index.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvik::host {

enum class Quality { neverRead, good, stale, writePending, failed };
// "never read", "good", "stale", "write pending", "failed"
const char *qualityName(Quality q);

struct VariableQuality {
    Quality quality = Quality::neverRead;
    int64_t lastGoodMs = -1;  // when all of it was last read good; -1: never
    int64_t ageMs = -1;       // now - lastGoodMs; -1: never read
    int lastStatus = -1;      // last final status of a request that covered it
};

// How the cyclic read blocks serve a wide value (a string, or a format of
// more than one register): split when a block begins or ends inside one
// value, so its registers come from requests sent at different times and a
// change in between shows a value the controller never held.
struct SplitRead {
    bool split = false;
    bool followed = false;  // a wide value: one that block edges can split
    bool complete = false;  // every register of it came in some cyclic block
    // The first and last word of each part between block edges, in order.
    std::vector<std::pair<int64_t, int64_t>> parts;
};

// Thread-safe: results arrive on the communication thread, screens ask from
// theirs. Times are milliseconds on any one clock the caller keeps to. Each
// result costs what the variables of its block cost, however many there are.
class QualityTracker {
public:
    // `index` (the configuration's variables, as the driver placed them)
    // must outlive the tracker.
    QualityTracker(const HostConfig &config, const VariableIndex &index);

    // One DataCom: the packet's item and the status and source list of the
    // result record. Reads refresh or fail the variables they cover;
    // retries (status 0), writes and stale-tag replies change nothing here.
    // `sameBytes`: the reply carried exactly the bytes of this block's last
    // reply, so no value it covers changed (only their age).
    void onResult(const VarItem &item, int status, int sourceList, int64_t nowMs, bool sameBytes = false);
    // A write to variable `index` was queued for the controller; it is
    // pending until settled. A write not written in full (dropped, given
    // up, not sent) leaves the variable failed until its next good read.
    void onWriteQueued(int index);
    // A write confirmed in full is what the controller holds now: the
    // registers it covered (`written`) show the confirmation's time.
    void onWriteSettled(int index, bool written, const Span &covered = {}, int64_t nowMs = 0);
    // A request given up for a cause of the link, not of its block (no
    // answer at all, connection lost or refused): every value of `station`
    // (numbered as in Span) read before now is stale until read again.
    void onLinkLost(int station);
    // The bound beyond which a good value is stale: maxAgeMs, or twice the
    // time a pass of the cyclic reads took where that is longer, so that a
    // value read every pass never turns stale merely because passes are long.
    void setPassMs(int64_t passMs);
    int64_t staleAfterMs() const;
    VariableQuality quality(int index, int64_t nowMs) const;
    SplitRead splitRead(int index) const;

    // The variables that results, writes and losses of the link touched
    // since `cursor` (what the last call returned; 0 the first time), into
    // *out, in order and possibly repeated, for a front end that redoes only
    // what changed. *all when more changed than is kept, or on the first
    // call: then any variable may have. Ageing is not told: a value that
    // turns stale with time alone is found by asking quality(); nor is a
    // good read that repeats its block's last reply (only the age moved).
    uint64_t changes(uint64_t cursor, std::vector<int> *out, bool *all) const;
    // What the journal leaves out, ageing: the variables whose last good
    // read (of all of them) lies in [sinceMs, beforeMs), into *out. With
    // beforeMs = now - staleAfterMs() and sinceMs the last call's beforeMs,
    // those that aged into stale since, in one pass over a plain array of
    // times instead of a question per variable. Returns the earliest last
    // good read at or after beforeMs (INT64_MAX: none): nothing else can
    // age into stale before that time plus the bound.
    int64_t readGoodBetween(int64_t sinceMs, int64_t beforeMs, std::vector<int> *out) const;

private:
    // Parts of a variable split where read blocks begin and end, each with
    // its own last good read.
    struct Piece {
        int64_t begin, end;
        int64_t lastGoodMs = -1;
        uint64_t goodSeq = 0;  // results seen when it was last read good
        bool failedSince = false;
    };
    struct VarState {
        std::vector<Piece> pieces;
        int pendingWrites = 0;
        bool writeFailed = false;  // until a good read after it
        int lastStatus = -1;
        // Wide values only (valueWords 0: one value over all of it; 1: not
        // followed): where cyclic blocks begin or end inside the variable,
        // as word offsets, and which words some cyclic block covered.
        int valueWords = 1;
        std::vector<int64_t> cuts;
        std::vector<bool> covered;
        int64_t coveredWords = 0;
    };

    void noteCyclicBlock(const Span &s);
    void onRead(const Span &s, bool good, int status, int64_t nowMs, bool sameBytes);
    bool unchangedByRead(const VarState &v, const Piece &p, int status, int64_t nowMs, uint64_t lostSeq) const;
    void mark(int index, const Span &s, bool good, int64_t nowMs);

    bool multiStation_;
    int64_t maxAgeMs_, passMs_ = 0;
    const VariableIndex &index_;
    VariableIndex wide_;  // only the values a block edge can split
    size_t readHint_ = 0;  // where the last read's search ended (forEachOverlap)
    mutable std::mutex mutex_;
    std::vector<VarState> vars_;
    std::vector<int64_t> goodMs_;  // by variable: its pieces' oldest last good read, -1 if one was never read
    void touched(int index) const {
        if (!journal_.empty()) journal_[size_t(journalHead_++ % journal_.size())] = index;
    }
    void touchedAll() const { journalHead_ += journal_.size() + 1; }
    // Kept from the first changes() on, as a ring; journalHead_ counts every
    // entry ever made.
    mutable std::vector<int> journal_;
    mutable uint64_t journalHead_ = 1;
    uint64_t seq_ = 1;                  // results seen, numbering the good reads
    QHash<int, uint64_t> linkLostSeq_;  // by station: the last loss of the link
};

}  // namespace tarvik::host

#endif
