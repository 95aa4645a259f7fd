// SPDX-License-Identifier: Apache-2.0
// Per-variable quality, derived from the driver's result records: whether
// what the local copy shows was read from the controller, how long ago,
// and whether a write to it is still on its way or failed.
#ifndef TARVIK_HOST_QUALITY_H
#define TARVIK_HOST_QUALITY_H

#include "config.h"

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

// A register range as bit numbers of one area (word w is bits 16w..16w+15)
// at one station, so bit and word views of an area can be compared.
struct Span {
    int area = 0, station = 0;
    int64_t begin = 0, end = 0;
    bool overlaps(const Span &o) const {
        return area == o.area && station == o.station && begin < o.end && o.begin < end;
    }
};

// How the cyclic read blocks serve a wide value (a string, or a format of
// more than one register): split when a block begins or ends inside one
// value, so its registers come from requests sent at different times and a
// change in between shows a value the controller never held.
struct SplitRead {
    bool split = false;
    bool complete = false;  // every register of it came in some cyclic block
    // The first and last word of each part between block edges, in order.
    std::vector<std::pair<int64_t, int64_t>> parts;
};

// The registers a variable covers; its address must be well formed
// (addressWellFormed).
Span variableSpan(const HostConfig &config, const VariableConfig &var);
// The registers a request item covers.
Span itemSpan(const VarItem &item, bool multiStation);

// Thread-safe: results arrive on the communication thread, screens ask from
// theirs. Times are milliseconds on any one clock the caller keeps to.
class QualityTracker {
public:
    explicit QualityTracker(const HostConfig &config);

    // One DataCom: the packet's item and the status and source list of the
    // result record. Reads refresh or fail the variables they cover;
    // retries (status 0), writes and stale-tag replies change nothing here.
    void onResult(const VarItem &item, int status, int sourceList, int64_t nowMs);
    // A write to variable `index` was queued for the controller; it is
    // pending until settled. A write not written in full (dropped, given
    // up, not sent) leaves the variable failed until its next good read.
    void onWriteQueued(int index);
    void onWriteSettled(int index, bool written);
    VariableQuality quality(int index, int64_t nowMs) const;
    SplitRead splitRead(int index) const;

private:
    // Parts of a variable split where read blocks begin and end, each with
    // its own last good read.
    struct Piece {
        int64_t begin, end;
        int64_t lastGoodMs = -1;
        bool failedSince = false;
    };
    struct VarState {
        Span span;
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
    void onRead(const Span &s, bool good, int status, int64_t nowMs);

    bool multiStation_;
    int64_t maxAgeMs_;
    mutable std::mutex mutex_;
    std::vector<VarState> vars_;
};

}  // namespace tarvik::host

#endif
