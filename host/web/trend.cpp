// SPDX-License-Identifier: Apache-2.0
#include "trend.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvik::web {

// Keeps the latest points_ samples of each variable in rings that share one write slot, head_, and
// one ring of times. reset() sizes the tables; after it, each instant runs begin(), set() for the
// variables that have a value, then end(), which alone advances head_. series() unrolls a ring
// into time order.
void TrendStore::reset(const std::vector<size_t> &variablesPerController) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.assign(points_, 0);
    head_ = count_ = 0;
    rings_.assign(variablesPerController.size(), {});
    touched_.assign(variablesPerController.size(), {});
    for (size_t c = 0; c < variablesPerController.size(); ++c) {
        rings_[c].resize(variablesPerController[c]);
        touched_[c].assign(variablesPerController[c], 0);
    }
}

void TrendStore::begin(int64_t tMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (points_ == 0) return;
    times_[head_] = tMs;
    for (auto &t : touched_) std::fill(t.begin(), t.end(), 0);
}

void TrendStore::set(size_t controller, size_t variable, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (points_ == 0 || controller >= rings_.size() || variable >= rings_[controller].size()) return;
    std::vector<float> &ring = rings_[controller][variable];
    // The NaN fill turns the instants before the variable's first number into gaps instead of
    // zeros.
    if (ring.empty()) ring.assign(points_, std::numeric_limits<float>::quiet_NaN());
    ring[head_] = float(value);
    touched_[controller][variable] = 1;
}

void TrendStore::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (points_ == 0) return;
    // After a wrap the slot still holds the value from points_ instants ago, so an unset variable
    // must overwrite it.
    for (size_t c = 0; c < rings_.size(); ++c)
        for (size_t v = 0; v < rings_[c].size(); ++v)
            if (!touched_[c][v] && !rings_[c][v].empty()) rings_[c][v][head_] = std::numeric_limits<float>::quiet_NaN();
    head_ = (head_ + 1) % points_;
    if (count_ < points_) ++count_;
}

TrendStore::Series TrendStore::series(size_t controller, size_t variable) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Series s;
    if (controller >= rings_.size() || variable >= rings_[controller].size()) return s;
    const std::vector<float> &ring = rings_[controller][variable];
    // This also covers points_ 0: set() then never allocates a ring, so the modulo below cannot
    // divide by zero.
    if (ring.empty()) return s;
    // Adding points_ first keeps the unsigned subtraction from wrapping: with 5 points, head_ 3
    // and count_ 3 give 0; head_ 2 and count_ 5 give 2.
    const size_t first = (head_ + points_ - count_) % points_;
    for (size_t k = 0; k < count_; ++k) {
        const size_t at = (first + k) % points_;
        s.timesMs.push_back(times_[at]);
        s.values.push_back(double(ring[at]));
    }
    return s;
}

size_t TrendStore::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = times_.size() * sizeof(int64_t);
    for (const auto &c : rings_)
        for (const auto &r : c) n += r.size() * sizeof(float);
    return n;
}

}  // namespace tarvik::web
