// SPDX-License-Identifier: Apache-2.0
// What the scheduler does with the builders' packets: it alone queues them,
// arms the counters and applies writes to the local copy.
#include "frame_cases.h"

namespace {

using namespace frames;

bool isWrite(Build b) { return b == Build::writeA || b == Build::writeB; }
bool isFormatB(Build b) { return b == Build::readB || b == Build::writeB; }

// A driver whose only pending item is `item`, on the list its kind is
// served from.
void pend(Driver &d, Build b, const VarItem &item) {
    d[W::frameFormat] = isFormatB(b);
    if (isWrite(b)) {
        d->writeList.append(item);
    } else {
        d->cyclicReadList.append(item);
    }
}

TEST(Scheduler, QueuesEveryKindOfRequestAndArmsTheCounters) {
    for (const FrameCase &c : frameCases()) {
        Driver d;
        pend(d, c.build, c.item);
        d[W::packetsAnswered] = 9;
        d[W::packetsExpected] = 9;
        RequestPacket *p = tarvik::comCommunication(*d);
        ASSERT_EQ(d->packetQueue.size(), 1) << c.name;
        ASSERT_EQ(p, &d->packetQueue.first()) << c.name;
        EXPECT_EQ(p->frame.toHex(), QByteArray(c.frame)) << c.name;
        EXPECT_EQ(p->replyLength, c.replyLength) << c.name;
        EXPECT_EQ(d[W::packetsAnswered], 0) << c.name;
        EXPECT_EQ(d[W::packetsExpected], 1) << c.name;
    }
}

// A declined item leaves its list so that it blocks no later one, and
// neither the counters nor the local copy change.
TEST(Scheduler, DeclinedItemsQueueNothingAndLeaveTheStoreAlone) {
    for (const DeclineCase &c : declineCases()) {
        Driver d;
        d[W::multiStation] = c.multiStation;
        d[W::packetsExpected] = 9;
        pend(d, c.build, c.item);
        EXPECT_EQ(tarvik::comCommunication(*d), nullptr) << c.name;
        EXPECT_TRUE(d->packetQueue.isEmpty()) << c.name;
        EXPECT_EQ(d[W::packetsExpected], 9) << c.name;
        EXPECT_TRUE(d->writeList.isEmpty() && d->cyclicReadList.isEmpty()) << c.name;
        EXPECT_TRUE(d->blockCache.isEmpty()) << c.name;  // the local copy keeps the controller's values
        EXPECT_EQ(d->image.area[0][0], 0) << c.name;
    }
}

// The local copy follows a format A write only while replies are good; a
// format B write always.
TEST(Scheduler, WritesReachTheImageAsTheyAreQueued) {
    for (auto [formatB, failed, expected] :
         {std::tuple{false, 0, 0x1234}, {false, 1, 0}, {true, 0, 0x1234}, {true, 1, 0x1234}}) {
        Driver d;
        d->commFailed = uint8_t(failed);
        pend(d, formatB ? Build::writeB : Build::writeA, itemB(1, 4, 16, 1, hex("3412")));
        ASSERT_NE(tarvik::comCommunication(*d), nullptr);
        EXPECT_EQ(d->image.area[0][16], expected) << "format B " << formatB << " commFailed " << failed;
    }
}

// The queue reuses its slots: a packet the host holds stays where it is
// until its reply is handled, and the next request is built in place.
TEST(Scheduler, PacketsStayPutUntilAnsweredAndSlotsAreReused) {
    Driver d;
    d->cyclicReadList.append(readItem(4, 0, 1));
    d->cyclicReadList.append(readItem(4, 7, 2));
    const QByteArray reply(32, '\0'), longer(34, '\0');
    RequestPacket *first = tarvik::comCommunication(*d);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tarvik::comCommunication(*d), first);
    tarvik::dataCom(*d, &reply, reply.size());
    RequestPacket *second = tarvik::comCommunication(*d);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->item.startAddress, 7);
    EXPECT_EQ(second->replyLength, 34);
    tarvik::dataCom(*d, &longer, longer.size());
    EXPECT_TRUE(d->packetQueue.isEmpty());
    EXPECT_EQ(tarvik::comCommunication(*d)->item.startAddress, 0);
}

}  // namespace
