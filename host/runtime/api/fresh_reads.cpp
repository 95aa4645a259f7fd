// SPDX-License-Identifier: Apache-2.0
#include "fresh_reads.h"

#include <algorithm>

namespace tarvik::runtime {

// Tracks, for each requested range, which words good replies have brought since a start moment.
// The constructor sets up one flag per word; exchanged then sets flags or counts failures, and
// finished sums up the result.
FreshReads::FreshReads(int64_t sinceMs, bool multiStation, const std::vector<Range> &ranges)
    : sinceMs_(sinceMs), multiStation_(multiStation) {
    // At least one flag, since with none no reply could overlap the range and it would never
    // finish.
    for (const Range &r : ranges) parts_.push_back({r, std::vector<bool>(size_t(std::max(1, r.words)), false)});
}

void FreshReads::exchanged(const host::ExchangeEvent &ev) {
    // A request that began before the moment brings an older value.
    if (ev.startedMs < sinceMs_ || ev.item.isWrite != 0 || ev.sourceList == tarvik::SourceList::write ||
        ev.status == tarvik::StatusCode::retrying)
        return;
    const bool good = ev.status == tarvik::StatusCode::good, failed = host::isFailureStatus(ev.status);
    const int from = ev.item.startAddress, to = from + ev.item.count;
    for (Part &p : parts_) {
        const Range &r = p.range;
        if (p.read || r.area != tarvik::areaOf(ev.item.regType) || (multiStation_ && r.station != ev.item.station))
            continue;
        // A range of words 10 to 13 and a reply from 8 with count 4 give lo 10 and hi 12, so two
        // flags are set.
        const int lo = std::max(from, r.firstWord), hi = std::min(to, r.firstWord + int(p.seen.size()));
        if (lo >= hi) continue;
        if (failed) ++p.abandons;
        if (!good) continue;
        for (int w = lo; w < hi; ++w) p.seen[size_t(w - r.firstWord)] = true;
        p.read = std::all_of(p.seen.begin(), p.seen.end(), [](bool b) { return b; });
    }
}

bool FreshReads::finished() const {
    return std::all_of(parts_.begin(), parts_.end(), [](const Part &p) { return p.read || p.abandons > 0; });
}

}  // namespace tarvik::runtime
