// SPDX-License-Identifier: Apache-2.0
#include "read_tracker.h"

#include <algorithm>

namespace tarvik::host {

ReadTracker::ReadTracker(const HostConfig &config, const std::vector<int> &firstUnits)
    : multiStation_(config.multiStation) {
    for (int i = 0; i < config.variables.size(); ++i) {
        const VariableConfig &v = config.variables[i];
        const int first = i < int(firstUnits.size()) ? firstUnits[size_t(i)] : 0;
        const bool bits = tarvik::isBitView(v.regType);
        const int firstWord = bits ? first / 16 : first, lastWord = bits ? (first + v.count - 1) / 16 : first + v.count - 1;
        ranges_.push_back({config.stationOf(v), v.regType & 3, firstWord,
                           std::vector<bool>(size_t(std::max(1, lastWord - firstWord + 1)), false)});
    }
}

void ReadTracker::begin() {
    for (Range &r : ranges_) {
        std::fill(r.seen.begin(), r.seen.end(), false);
        r.abandons = 0;
        r.read = false;
    }
}

void ReadTracker::exchanged(const ExchangeEvent &ev) {
    if (ev.sourceList != tarvik::SourceList::cyclic || ev.status == tarvik::StatusCode::retrying) return;
    const bool good = ev.status == tarvik::StatusCode::good, failed = isFailureStatus(ev.status);
    const int from = ev.item.startAddress, to = from + ev.item.count;  // words of the block
    for (Range &r : ranges_) {
        if (r.read || (r.area != (ev.item.regType & 3)) || (multiStation_ && r.station != ev.item.station)) continue;
        const int lo = std::max(from, r.firstWord), hi = std::min(to, r.firstWord + int(r.seen.size()));
        if (lo >= hi) continue;
        if (failed) ++r.abandons;
        if (!good) continue;
        for (int w = lo; w < hi; ++w) r.seen[size_t(w - r.firstWord)] = true;
        r.read = std::all_of(r.seen.begin(), r.seen.end(), [](bool b) { return b; });
    }
}

ReadState ReadTracker::state(int variable) const {
    const Range &r = ranges_.at(size_t(variable));
    return r.read ? ReadState::read : r.abandons >= kAbandonsToFail ? ReadState::failed : ReadState::pending;
}

bool ReadTracker::finished() const {
    for (int i = 0; i < int(ranges_.size()); ++i)
        if (state(i) == ReadState::pending) return false;
    return true;
}

bool ReadTracker::allRead() const {
    return std::all_of(ranges_.begin(), ranges_.end(), [](const Range &r) { return r.read; });
}

}  // namespace tarvik::host
