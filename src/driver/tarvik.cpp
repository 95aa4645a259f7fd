// SPDX-License-Identifier: Apache-2.0
// The driver object and the small configuration operations.
#include "driver/driver.h"

#include "core/cominfo.h"

#include <cstring>

Tarvik::Tarvik()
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
    std::memset(&image, 0, sizeof image);
}

Tarvik::~Tarvik() = default;

namespace tarvik {

void setComInfo(Tarvik &t, ComInfo *info) {
    t.comInfo = info;
    setComInfoWord(t, ComInfoWord::forcedEight, 8);
    setComInfoWord(t, ComInfoWord::forcedZero, 0);
}

void registerCallbacks(Tarvik &t, ItemCallback item, FailCallback fail) {
    t.itemCallback = item;
    t.failCallback = fail;
}

void flashLocalRegister(Tarvik &t, int a, int b, int c) {
    t.flashValues[0] = a;
    t.flashValues[1] = b;
    t.flashValues[2] = c;
}

}  // namespace tarvik
