// SPDX-License-Identifier: Apache-2.0
// ComCommunication: hands the host one request at a time. Writes go first,
// then one-shot reads, at most five of each in a row, then one cyclic read.
#include "driver/driver.h"
#include "frames/frames.h"

#include "driver/lock.h"

namespace tarvik {

namespace {

constexpr int kStreakLimit = 5;

enum Source { fromCyclic = 0, fromWrites = 1, fromOnceReads = 2 };

void buildRead(Tarvik &t, const VarItem &item) {
    if (comInfoWord(t, tarvik::ComInfoWord::frameFormat) == 0) {
        buildReadRequest(t, item);
    } else {
        buildItemRead(t, item);
    }
}

void buildWrite(Tarvik &t) {
    if (comInfoWord(t, tarvik::ComInfoWord::frameFormat) != 0) {
        buildItemWrite(t, t.writeList.first());
        return;
    }
    // A write that format A cannot express would otherwise stay at the head
    // of the list and block every later write.
    if (!buildWriteRequest(t, t.writeList.first())) t.writeList.removeFirst();
}

}  // namespace

RequestPacket *comCommunication(Tarvik &t) {
    if (!t.comInfo) return nullptr;
    if (!t.packetQueue.isEmpty()) return &t.packetQueue.first();

    Lock lock(t.listMutex);
    if (!t.writeList.isEmpty() && t.writeStreak < kStreakLimit) {
        t.result.sourceList = fromWrites;
        buildWrite(t);
        ++t.writeStreak;
    } else if (!t.onceReadList.isEmpty() && t.onceReadStreak < kStreakLimit) {
        t.result.sourceList = fromOnceReads;
        buildRead(t, t.onceReadList.first());
        ++t.onceReadStreak;
    } else if (!t.cyclicReadList.isEmpty()) {
        t.result.sourceList = fromCyclic;
        buildRead(t, t.cyclicReadList.first());
        t.writeStreak = 0;
        t.onceReadStreak = 0;
    } else {
        t.writeStreak = 0;
        t.onceReadStreak = 0;
        setComInfoWord(t, tarvik::ComInfoWord::cycleDone, 1);
    }
    return t.packetQueue.isEmpty() ? nullptr : &t.packetQueue.first();
}

}  // namespace tarvik
