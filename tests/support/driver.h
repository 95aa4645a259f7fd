// SPDX-License-Identifier: Apache-2.0
// A fresh driver object on the heap (it carries a 512 KiB image) with a
// host-owned configuration that lives as long as it does: what the unit
// tests and the benchmarks each start from.
#ifndef TARVIK_TESTS_SUPPORT_DRIVER_H
#define TARVIK_TESTS_SUPPORT_DRIVER_H

#include "driver/driver.h"

#include <memory>

namespace tarvik::support {

struct Driver {
    std::unique_ptr<DriverState> t = std::make_unique<DriverState>();
    ComInfo info{};

    explicit Driver(int multiStation = 0, int frameFormat = 0, int defaultStation = 0) {
        info.word[ComInfoWord::maxBlockWords] = 100;
        info.word[ComInfoWord::defaultStation] = defaultStation;
        info.word[ComInfoWord::retryLimit] = 2;
        info.word[ComInfoWord::writeMode] = 2;
        info.word[ComInfoWord::multiStation] = multiStation;
        info.word[ComInfoWord::frameFormat] = frameFormat;
        tarvik::setComInfo(*t, &info);
    }
    int &operator[](int word) { return info.word[word]; }
    DriverState &operator*() { return *t; }
    DriverState *operator->() { return t.get(); }
};

}  // namespace tarvik::support

#endif
