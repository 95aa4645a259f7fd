// SPDX-License-Identifier: Apache-2.0
// Variables with a read interval of their own: left out of the cyclic list
// and read by one-shot requests when due. The variables of one interval are
// merged into blocks as the cyclic list would (same station and area,
// within maxBlockWords), so an interval costs its blocks' requests and no
// more: blocks / interval requests a second.
#ifndef TARVIK_HOST_READ_SCHEDULE_H
#define TARVIK_HOST_READ_SCHEDULE_H

#include "config.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace tarvik::host {

class ReadSchedule {
public:
    struct Block {
        int regType = 0, station = 0;
        QString address;  // of the block's first unit, as the variable writes it
        int first = 0;    // that unit as the driver numbers it
        int count = 0;    // units (bits or words)
        int intervalMs = 0;
        int64_t dueMs = 0;
    };
    ReadSchedule() = default;
    // `firstUnits`: each variable's first unit as the driver numbers it.
    ReadSchedule(const HostConfig &config, const std::vector<int> &firstUnits, int64_t nowMs);
    // Calls `read` for every block due at nowMs; the next time keeps the
    // phase, so a late round does not shift the rate.
    void runDue(int64_t nowMs, const std::function<void(const Block &)> &read);
    const std::vector<Block> &blocks() const { return blocks_; }
    bool empty() const { return blocks_.empty(); }

private:
    std::vector<Block> blocks_;
    int64_t nextDueMs_ = INT64_MAX;
};

}  // namespace tarvik::host

#endif
