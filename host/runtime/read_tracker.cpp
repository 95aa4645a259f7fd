// SPDX-License-Identifier: Apache-2.0
#include "read_tracker.h"

#include <algorithm>

namespace tarvik::host {

// Follows how far each variable has been read by marking its words as cyclic replies arrive. begin
// resets the marks, exchanged finds the variables that a result's block overlaps, and touch
// updates them. The counts read_ and failed_ move with each change of state, so finished and
// allRead need no walk over the ranges.
ReadTracker::ReadTracker(const HostConfig &config, const std::vector<int> &firstUnits)
    : multiStation_(config.multiStation), index_(config, firstUnits) {
    ranges_.reserve(size_t(index_.size()));
    for (int i = 0; i < index_.size(); ++i) {
        // Whole words of the area: a bit view's bits lie inside them.
        const Span &s = index_.span(i);
        // Spans count bits, end exclusive: 40 to 72 covers words 2 to 4, as 71 / 16 is 4. An empty
        // span still gets one word.
        const int64_t firstWord = s.begin / 16, lastWord = s.end > s.begin ? (s.end - 1) / 16 : firstWord;
        ranges_.push_back({int(firstWord), std::vector<bool>(size_t(lastWord - firstWord + 1), false)});
    }
}

void ReadTracker::begin() {
    for (Range &r : ranges_) {
        std::fill(r.seen.begin(), r.seen.end(), false);
        r.abandons = 0;
        r.read = false;
    }
    read_ = failed_ = 0;
}

void ReadTracker::exchanged(const ExchangeEvent &ev) {
    if (ev.sourceList != tarvik::SourceList::cyclic || ev.status == tarvik::StatusCode::retrying) return;
    const bool good = ev.status == tarvik::StatusCode::good, failed = isFailureStatus(ev.status);
    if (!good && !failed) return;
    const Span block = itemSpan(ev.item, multiStation_);
    const int from = ev.item.startAddress, to = from + ev.item.count;  // words of the block
    index_.forEachOverlap(block, [&](int i) {
        Range &r = ranges_[size_t(i)];
        const int lo = std::max(from, r.firstWord), hi = std::min(to, r.firstWord + int(r.seen.size()));
        // A variable already read stays so until begin, whatever fails later.
        if (!r.read && lo < hi) touch(r, lo, hi, good, failed);
    });
}

void ReadTracker::touch(Range &r, int lo, int hi, bool good, bool failed) {
    const ReadState before = state(r);
    // Failures add up over all blocks that touch the variable, and a good reply does not reset
    // them.
    if (failed) ++r.abandons;
    if (good) {
        for (int w = lo; w < hi; ++w) r.seen[size_t(w - r.firstWord)] = true;
        r.read = std::all_of(r.seen.begin(), r.seen.end(), [](bool b) { return b; });
    }
    const ReadState after = state(r);
    // A late good reply can still turn failed into read: read_ gains one and failed_ loses one.
    read_ += (after == ReadState::read) - (before == ReadState::read);
    failed_ += (after == ReadState::failed) - (before == ReadState::failed);
}

ReadState ReadTracker::state(const Range &r) const {
    return r.read ? ReadState::read : r.abandons >= kAbandonsToFail ? ReadState::failed : ReadState::pending;
}

ReadState ReadTracker::state(int variable) const { return state(ranges_.at(size_t(variable))); }

bool ReadTracker::finished() const { return read_ + failed_ == int(ranges_.size()); }

bool ReadTracker::allRead() const { return read_ == int(ranges_.size()); }

}  // namespace tarvik::host
