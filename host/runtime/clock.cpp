// SPDX-License-Identifier: Apache-2.0
#include "clock.h"

#include <chrono>

namespace tarvik::host {

// Steady-clock time, and a wait that wake cuts short through a flag guarded by mutex_.
int64_t SystemClock::nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::waitMs(int64_t ms) {
    if (ms <= 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag outlasts the notify, so a wake sent before this wait ends it at once.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken_; });
    woken_ = false;
}

void SystemClock::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

}  // namespace tarvik::host
