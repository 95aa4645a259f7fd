// SPDX-License-Identifier: Apache-2.0
// Whether every variable has been read since a pass began, told from the
// cyclic result records: a variable is read once every word it covers came
// in a good reply, and failed when its requests were abandoned twice
// without that (a dead station, say).
#ifndef TARVIK_HOST_READ_TRACKER_H
#define TARVIK_HOST_READ_TRACKER_H

#include "comm_loop.h"
#include "config.h"
#include "variable_index.h"

#include <vector>

namespace tarvik::host {

enum class ReadState { pending, read, failed };

class ReadTracker {
public:
    // `firstUnits[i]`: the first bit (bit views) or word of variable i, as
    // the driver converts its address.
    ReadTracker(const HostConfig &config, const std::vector<int> &firstUnits);

    void begin();  // a new pass: nothing read yet
    // Costs what the variables of the exchange's block cost.
    void exchanged(const ExchangeEvent &ev);

    ReadState state(int variable) const;
    bool finished() const;  // every variable read or failed
    bool allRead() const;

    static constexpr int kAbandonsToFail = 2;

private:
    struct Range {
        int firstWord;
        std::vector<bool> seen;  // per word
        int abandons = 0;
        bool read = false;
    };
    ReadState state(const Range &r) const;
    void touch(Range &r, int lo, int hi, bool good, bool failed);

    bool multiStation_;
    VariableIndex index_;
    std::vector<Range> ranges_;
    int read_ = 0, failed_ = 0;  // ranges in each state, kept as they change
};

}  // namespace tarvik::host

#endif
