// SPDX-License-Identifier: Apache-2.0
// ComCommunication: hands the host one request at a time. Writes go first,
// then one-shot reads, at most five of each in a row, then one cyclic read.
#include "driver/driver.h"
#include "frames/frames.h"
#include "image/image.h"

#include "core/cominfo.h"
#include "core/lock.h"

namespace tarvik {

namespace {

constexpr int kStreakLimit = 5;

// The frame of the configured format for `head`, built in the queue's spare
// slot; false when the builder declines it.
bool buildFrame(DriverState &t, const VarItem &head, bool isWrite, RequestPacket &packet) {
    const bool formatB = comInfoWord(t, ComInfoWord::frameFormat) != 0;
    const bool multi = comInfoWord(t, ComInfoWord::multiStation) != 0;
    if (isWrite) return formatB ? buildItemWrite(head, multi, packet) : buildWriteRequest(head, packet);
    return formatB ? buildItemRead(head, multi, packet) : buildReadRequest(head, packet);
}

// Queues the packet for the head of `list` and arms the counters so that
// one accepted reply finishes the item. A write reaches the local copy as
// it goes out: in format B always; in format A while replies are good,
// since while they fail SetRegisterData applies writes itself. An item its
// frame cannot express would otherwise stay at the head of its list and
// block every later one, so it leaves the list at once; as it never goes
// out, the local copy keeps the controller's values.
template <class List>
void buildHead(DriverState &t, List &list, bool isWrite) {
    const VarItem &head = list.first();
    RequestPacket &packet = t.packetQueue.spare();
    if (!buildFrame(t, head, isWrite, packet)) {
        list.removeFirst();
        return;
    }
    t.packetQueue.append();
    setComInfoWord(t, ComInfoWord::packetsAnswered, 0);
    setComInfoWord(t, ComInfoWord::packetsExpected, 1);
    if (isWrite && (comInfoWord(t, ComInfoWord::frameFormat) != 0 || t.commFailed.load() == 0))
        writeThrough(t, head);
}

}  // namespace

RequestPacket *comCommunication(DriverState &t) {
    if (!t.comInfo) return nullptr;
    if (!t.packetQueue.isEmpty()) return &t.packetQueue.first();

    Lock lock(t.listMutex);
    if (!t.writeList.isEmpty() && t.writeStreak < kStreakLimit) {
        t.result.sourceList = SourceList::write;
        buildHead(t, t.writeList, true);
        ++t.writeStreak;
    } else if (!t.onceReadList.isEmpty() && t.onceReadStreak < kStreakLimit) {
        t.result.sourceList = SourceList::onceRead;
        buildHead(t, t.onceReadList, false);
        ++t.onceReadStreak;
    } else if (!t.cyclicReadList.isEmpty()) {
        t.result.sourceList = SourceList::cyclic;
        buildHead(t, t.cyclicReadList, false);
        t.writeStreak = 0;
        t.onceReadStreak = 0;
    } else {
        t.writeStreak = 0;
        t.onceReadStreak = 0;
        setComInfoWord(t, ComInfoWord::cycleDone, 1);
    }
    return t.packetQueue.isEmpty() ? nullptr : &t.packetQueue.first();
}

}  // namespace tarvik
