// SPDX-License-Identifier: Apache-2.0
// Time for the communication loop, injectable so reconnect and time-out
// behaviour can be tested without sleeping.
#ifndef TARVIK_HOST_CLOCK_H
#define TARVIK_HOST_CLOCK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarvik::host {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t nowMs() = 0;
    // Waits up to `ms` milliseconds; may return early after wake().
    virtual void waitMs(int64_t ms) = 0;
    // Ends a current or the next waitMs early (a write was queued, a stop
    // was asked for).
    virtual void wake() = 0;
};

class SystemClock : public Clock {
public:
    int64_t nowMs() override;
    void waitMs(int64_t ms) override;
    void wake() override;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

}  // namespace tarvik::host

#endif
