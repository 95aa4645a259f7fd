// SPDX-License-Identifier: Apache-2.0
// Capped exponential back-off with jitter for reconnecting to a controller.
#ifndef TARVIK_HOST_BACKOFF_H
#define TARVIK_HOST_BACKOFF_H

#include <cstdint>
#include <functional>

namespace tarvik::host {

class Backoff {
public:
    // `unit` draws a number in [0, 1]; the default is a seeded generator.
    explicit Backoff(int64_t firstMs = 50, int64_t capMs = 5000, std::function<double()> unit = {});

    // Delay before the next attempt: the nominal delay doubles from firstMs
    // up to capMs, and the result lies in [nominal / 2, nominal] ("equal
    // jitter"), so hosts that lost the same controller do not reconnect in
    // lock step but never wait less than half the nominal delay.
    int64_t next();
    void reset() { nominal_ = 0; }
    int64_t nominal() const { return nominal_; }

private:
    int64_t first_, cap_, nominal_ = 0;
    std::function<double()> unit_;
};

}  // namespace tarvik::host

#endif
