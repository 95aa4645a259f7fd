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

// An item its frame cannot express would otherwise stay at the head of its
// list and block every later one, so it leaves the list at once.
void buildHead(Tarvik &t, QList<VarItem> &list, bool isWrite) {
    const VarItem &head = list.first();
    bool queued;
    if (isWrite) {
        queued = comInfoWord(t, tarvik::ComInfoWord::frameFormat) != 0 ? buildItemWrite(t, head)
                                                                       : buildWriteRequest(t, head);
    } else {
        queued = comInfoWord(t, tarvik::ComInfoWord::frameFormat) == 0 ? buildReadRequest(t, head)
                                                                       : buildItemRead(t, head);
    }
    if (!queued) list.removeFirst();
}

}  // namespace

RequestPacket *comCommunication(Tarvik &t) {
    if (!t.comInfo) return nullptr;
    if (!t.packetQueue.isEmpty()) return &t.packetQueue.first();

    Lock lock(t.listMutex);
    if (!t.writeList.isEmpty() && t.writeStreak < kStreakLimit) {
        t.result.sourceList = fromWrites;
        buildHead(t, t.writeList, true);
        ++t.writeStreak;
    } else if (!t.onceReadList.isEmpty() && t.onceReadStreak < kStreakLimit) {
        t.result.sourceList = fromOnceReads;
        buildHead(t, t.onceReadList, false);
        ++t.onceReadStreak;
    } else if (!t.cyclicReadList.isEmpty()) {
        t.result.sourceList = fromCyclic;
        buildHead(t, t.cyclicReadList, false);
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
