// SPDX-License-Identifier: Apache-2.0
#include "backoff.h"

#include <algorithm>
#include <memory>
#include <random>

namespace tarvik::host {

// Keeps one nominal delay, 0 until the first next, and scales it with numbers from unit_; copies
// of a default-built object draw from one shared generator.
Backoff::Backoff(int64_t firstMs, int64_t capMs, std::function<double()> unit)
    : first_(firstMs), cap_(capMs), unit_(std::move(unit)) {
    if (!unit_) {
        auto gen = std::make_shared<std::minstd_rand>(std::random_device{}());
        unit_ = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
    }
}

int64_t Backoff::next() {
    nominal_ = nominal_ == 0 ? first_ : std::min(cap_, nominal_ * 2);
    double u = std::clamp(unit_(), 0.0, 1.0);
    int64_t half = nominal_ / 2;
    // Nominal 50 and u 0.5 give 25 + int64_t(13.0) = 38.
    return half + int64_t(u * double(nominal_ - half) + 0.5);
}

}  // namespace tarvik::host
