// SPDX-License-Identifier: Apache-2.0
#include "machine_clock.h"

#include "tarvik/sim/machine.h"

#include <chrono>

namespace tarvik::sim {

namespace {
// Steps the registers from a background thread until stop or the destructor ends it. Each step
// covers the time since the last one, so a late wake-up loses no counter steps. stop joins the
// thread, so a later start begins again from time 0.
constexpr int64_t kTickMs = 50;  // fine enough for the 500 ms bit
}

MachineClock::MachineClock(RegisterStore &store, std::vector<int> stations)
    : store_(store), stations_(std::move(stations))
{
}

MachineClock::~MachineClock() { stop(); }

void MachineClock::start()
{
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void MachineClock::stop()
{
    {
        // Without the lock, the notify could fall between run's check of stop_ and its wait, and
        // be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MachineClock::run()
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int64_t last = 0;
    machineStep(store_, stations_, 0, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait_until(lock, start + std::chrono::milliseconds(last + kTickMs), [this] { return stop_; });
        if (stop_) break;
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        machineStep(store_, stations_, last, now);
        last = now;
    }
}

}  // namespace tarvik::sim
