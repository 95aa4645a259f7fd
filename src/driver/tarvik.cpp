// SPDX-License-Identifier: Apache-2.0
// The driver object and the small configuration operations.
#include "driver/driver.h"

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
    result.sourceList = 100;
    std::memset(&image, 0, sizeof image);
}

Tarvik::~Tarvik() = default;

namespace tarvik {

void setComInfo(Tarvik &t, ComInfo *info) {
    t.comInfo = info;
    setComInfoWord(t, tarvik::ComInfoWord::forcedEight, 8);
    setComInfoWord(t, tarvik::ComInfoWord::forcedZero, 0);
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

void takeIntoCurrentItem(Tarvik &t, const VarItem &item) {
    VarItem &c = t.result.currentItem;
    c = item;
    c.data = QByteArray();
}

}  // namespace tarvik
