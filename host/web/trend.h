// SPDX-License-Identifier: Apache-2.0
// The trend: a bounded ring of samples per numeric variable, all taken at
// the same instants, so one ring of times serves every variable. A value
// ring exists only once its variable had a number; a sample without a good
// value is NaN (a gap in the plot). Values are kept as float: a plot needs
// no more than its 7 digits, and it halves the memory.
#ifndef TARVIK_WEB_TREND_H
#define TARVIK_WEB_TREND_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarvik::web {

class TrendStore {
public:
    explicit TrendStore(int points) : points_(points > 0 ? size_t(points) : 0) {}
    // One entry per controller: its number of variables. Forgets every sample.
    void reset(const std::vector<size_t> &variablesPerController);
    // One sampling instant: begin, set the variables that have a value, end.
    // A variable not set in between gets a gap.
    void begin(int64_t tMs);
    void set(size_t controller, size_t variable, double value);
    void end();

    struct Series {
        std::vector<int64_t> timesMs;
        std::vector<double> values;  // NaN: no good value then
    };
    // Oldest first; empty for a variable that never had a number.
    Series series(size_t controller, size_t variable) const;
    size_t points() const { return points_; }
    size_t bytes() const;  // memory held by the samples

private:
    const size_t points_;
    mutable std::mutex mutex_;
    std::vector<int64_t> times_;
    size_t head_ = 0, count_ = 0;  // next slot to write; samples held
    std::vector<std::vector<std::vector<float>>> rings_;  // [controller][variable], empty until a number
    std::vector<std::vector<char>> touched_;              // set() during the current instant
};

}  // namespace tarvik::web

#endif
