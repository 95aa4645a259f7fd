// SPDX-License-Identifier: Apache-2.0
// The driver object and the small configuration operations.
#include "driver/driver.h"

#include "core/cominfo.h"

#include <cstring>
#include <new>

// The state lives in the object's opaque bytes, which start the object
// (a standard-layout class with one member).
Tarvik::Tarvik() { new (opaque_) tarvik::DriverState; }

Tarvik::~Tarvik() { tarvik::stateOf(*this).~DriverState(); }

tarvik::DriverState &tarvik::stateOf(Tarvik &t) {
    return *std::launder(reinterpret_cast<DriverState *>(reinterpret_cast<unsigned char *>(&t)));
}

tarvik::DriverState::DriverState() : DriverState(ImageZeroed{}) { std::memset(&image, 0, sizeof image); }

tarvik::DriverState::DriverState(ImageZeroed)
    : comInfo(nullptr),
      itemCallback(nullptr),
      failCallback(nullptr),
      writeStreak(0),
      onceReadStreak(0),
      cycleCount(0),
      commFailed(0),
      flashValues{0, 0, 0} {
    cyclicReadList.clear();
    writeList.clear();
    onceReadList.clear();
    packetQueue.clear();
    blockCache.clear();
    result.sourceList = tarvik::SourceList::none;
}

namespace tarvik {

void setComInfo(DriverState &t, ComInfo *info) {
    t.comInfo = info;
    setComInfoWord(t, ComInfoWord::forcedEight, 8);
    setComInfoWord(t, ComInfoWord::forcedZero, 0);
}

void registerCallbacks(DriverState &t, ItemCallback item, FailCallback fail) {
    t.itemCallback = item;
    t.failCallback = fail;
}

void flashLocalRegister(DriverState &t, int a, int b, int c) {
    t.flashValues[0] = a;
    t.flashValues[1] = b;
    t.flashValues[2] = c;
}

}  // namespace tarvik
