// SPDX-License-Identifier: Apache-2.0
// Machine clock: a thread that runs machine mode's pure step every tick.
#ifndef TARVIK_SIM_MACHINE_CLOCK_H
#define TARVIK_SIM_MACHINE_CLOCK_H

#include "tarvik/sim/registers.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::sim {

class MachineClock {
public:
    MachineClock(RegisterStore &store, std::vector<int> stations);
    ~MachineClock();  // stops
    void start();
    void stop();

private:
    void run();

    RegisterStore &store_;
    const std::vector<int> stations_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_MACHINE_CLOCK_H
