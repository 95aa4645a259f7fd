// SPDX-License-Identifier: Apache-2.0
#include "read_schedule.h"

#include <algorithm>
#include <tuple>

namespace tarvik::host {

namespace {

// Groups variables that have a poll interval of their own into blocks and hands each block to a
// callback when its time comes. The constructor sorts and merges the variables once; from then on
// runDue only walks the blocks and moves their due times. nextDueMs_ holds the earliest due time,
// so a call before it returns at once.
struct Part {
    int interval, station, regType, first, end;  // end: one past the last unit
    QString address;
};

}  // namespace

ReadSchedule::ReadSchedule(const HostConfig &config, const std::vector<int> &firstUnits, int64_t nowMs) {
    std::vector<Part> parts;
    for (int i = 0; i < config.variables.size(); ++i) {
        const VariableConfig &v = config.variables[i];
        if (v.pollIntervalMs <= 0) continue;
        const int first = firstUnits[size_t(i)];
        parts.push_back({v.pollIntervalMs, config.stationOf(v), v.regType, first, first + v.count, v.address});
    }
    std::sort(parts.begin(), parts.end(), [](const Part &a, const Part &b) {
        return std::tie(a.interval, a.station, a.regType, a.first) < std::tie(b.interval, b.station, b.regType, b.first);
    });
    for (const Part &p : parts) {
        const int maxUnits = config.maxBlockWords * (tarvik::isBitView(p.regType) ? 16 : 1);
        Block *last = blocks_.empty() ? nullptr : &blocks_.back();
        // Parts come sorted by first unit, so only the last block can grow, and a gap is read
        // along: with maxUnits 10, units 0-1 and 6-7 give one block of 8.
        if (last && last->intervalMs == p.interval && last->station == p.station && last->regType == p.regType &&
            std::max(p.end, last->first + last->count) - last->first <= maxUnits) {
            last->count = std::max(p.end, last->first + last->count) - last->first;
            continue;
        }
        blocks_.push_back({p.regType, p.station, p.address, p.first, p.end - p.first, p.interval, nowMs});
    }
    // Every block is due at once, so the first values come with the first pass.
    if (!blocks_.empty()) nextDueMs_ = nowMs;
}

void ReadSchedule::runDue(int64_t nowMs, const std::function<void(const Block &)> &read) {
    if (nowMs < nextDueMs_) return;
    nextDueMs_ = INT64_MAX;
    for (Block &b : blocks_) {
        if (b.dueMs <= nowMs) {
            read(b);
            b.dueMs += b.intervalMs;
            // Due at 1000 with interval 500, a call at 1200 gives 1500, but one at 1700 gives
            // 2200.
            if (b.dueMs <= nowMs) b.dueMs = nowMs + b.intervalMs;  // far behind: no burst to catch up
        }
        nextDueMs_ = std::min(nextDueMs_, b.dueMs);
    }
}

}  // namespace tarvik::host
