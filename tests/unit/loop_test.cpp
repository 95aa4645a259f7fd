// SPDX-License-Identifier: Apache-2.0
// The communication loop driven by a scripted controller: each test answers
// the head packet as it likes and checks what the host would see.
#include "fixture.h"

#include <array>

namespace {

// The callbacks are plain functions without a context argument, so their calls are recorded in
// globals.
std::vector<std::array<int, 4>> itemCalls;       // notifyId, kind, id, result
// Only the size of the list is kept, not its items.
std::vector<std::array<int, 3>> failCalls;       // list size, kind, code
void onItem(int n, int k, int id, int r) { itemCalls.push_back({n, k, id, r}); }
void onFail(QList<VarItem> items, int k, int code) { failCalls.push_back({int(items.size()), k, code}); }

// A test alternates next(), which hands out the head packet, with one of the answers good(),
// none() or length(), each of which returns the status of the finished item. rebuild(), write()
// and once() fill the three lists the packets come from.
struct Loop : Driver {
    Loop() {
        // The records are shared by all loops, so each new one starts by emptying them. A test
        // that makes a second Loop loses the calls of the first.
        itemCalls.clear();
        failCalls.clear();
        // A recognisable number that must come back as the first value of each item call.
        info.word[W::notifyId] = 55;
        tarvik::registerCallbacks(*t, onItem, onFail);
    }
    RequestPacket *next() { return tarvik::comCommunication(*t); }
    // A correct reply: read data are the word numbers' low bytes plus `salt`.
    int good(int salt = 0) {
        // Needs a pending packet, so next() must have returned one before.
        const RequestPacket &p = t->packetQueue.first();
        QByteArray reply(p.replyLength, '\0');
        for (int i = 0; i < p.dataBytes / 2; ++i) {
            // Data starts at byte 30, low byte first. Word 10 is answered with 0A 80 and stored as
            // 0x800A; the high byte 0x80 tells an answered word from one that is still 0.
            reply[30 + 2 * i] = char(p.item.startAddress + i + salt);
            reply[31 + 2 * i] = char(0x80);
        }
        return tarvik::dataCom(*t, &reply, reply.size())->currentItem.status;
    }
    // No reply at all, which counts as a failed attempt.
    int none() { return tarvik::dataCom(*t, nullptr, 0)->currentItem.status; }
    // Sends n bytes of filler, for tests in which only the length of the reply matters.
    int length(int n) {
        QByteArray reply(n, '\x01');
        return tarvik::dataCom(*t, &reply, n)->currentItem.status;
    }
    // One request answered well; returns the list it came from, -1 for none.
    int cycle() {
        if (!next()) return -1;
        // Read before the answer, while the result still names the list that next() chose: 1 for
        // writes, 2 for once reads, 0 for the cyclic list.
        const int source = t->result.sourceList;
        EXPECT_EQ(good(), 1);
        return source;
    }
    void rebuild(std::initializer_list<std::tuple<int, const char *, int, int>> vars) {
        HostVars v;
        for (auto [type, address, count, station] : vars) v.add(type, address, count, station);
        tarvik::reCreatReadVarList(*t, &v.list);
    }
    void write(int regType, int start, QByteArray data, int station = 0) {
        // Types up to 3 write a single bit, so the count is 1; the others count words, two bytes
        // each.
        VarItem w = readItem(regType, start, regType <= 3 ? 1 : data.size() / 2, station);
        w.isWrite = 1;
        w.data = data;
        // Queued raw, so equal test writes are neither merged nor dropped at the cap.
        tarvik::addListWriteVar(*t, w, 1);
    }
    void once(int regType, int start, int count, int kind = 0, int id = 1, int station = 0) {
        VarItem r = readItem(regType, start, count, station);
        r.requestKind = kind;
        r.requestId = id;
        // Stamped with the current tag, so the item is not stale. Tests of stale items build their
        // own.
        r.configStamp = info.word[W::configTag];
        tarvik::addListOnceReadVar(*t, r, 1);
    }
};

TEST(Scheduler, NothingToSendSetsCycleDone) {
    Loop l;
    EXPECT_EQ(l.next(), nullptr);
    EXPECT_EQ(l[W::cycleDone], 1);
    EXPECT_EQ(l->result.sourceList, 100);
}

// With all lists waiting, a round is 5 writes, 5 once reads and 1 cyclic read. The second round
// finds only 2 writes and 2 once reads left, and after that the cyclic list has the loop to
// itself: 5 + 5 + 1 + 2 + 2 + 3 = 18.
TEST(Scheduler, FiveWritesThenFiveOnceReadsThenOneCyclicRead) {
    Loop l;
    l.rebuild({{6, "0", 1, 0}, {6, "200", 1, 0}});
    for (int i = 0; i < 7; ++i) l.write(6, i, hex("0100"));
    for (int i = 0; i < 7; ++i) l.once(6, 100 + i, 1, 0, i);
    std::vector<int> sources;
    for (int i = 0; i < 18; ++i) sources.push_back(l.cycle());
    EXPECT_EQ(sources, (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 1, 1, 2, 2, 0, 0, 0}));
}

// After five writes the turn passes to the other lists even when they are empty, so one call has
// nothing to send although writes wait. The next call goes on with them; 7 of the 8 are sent in
// these 8 calls.
TEST(Scheduler, OnlyWritesPendingLeaveARestAfterFive) {
    Loop l;
    for (int i = 0; i < 8; ++i) l.write(4, i, hex("0100"));
    std::vector<int> sources;
    for (int i = 0; i < 8; ++i) sources.push_back(l.cycle());
    EXPECT_EQ(sources, (std::vector<int>{1, 1, 1, 1, 1, -1, 1, 1}));
    EXPECT_EQ(l[W::cycleDone], 1);
}

TEST(Scheduler, APendingPacketIsReturnedUntilItIsAnswered) {
    Loop l;
    l.rebuild({{6, "0", 1, 0}});
    RequestPacket *p = l.next();
    ASSERT_NE(p, nullptr);
    const QByteArray frame = p->frame;
    // A write normally goes first, but here it must wait: the packet already handed out stays the
    // head through the failure and is sent again with the same bytes until it succeeds.
    l.write(6, 5, hex("0100"));
    EXPECT_EQ(l.next(), p);
    EXPECT_EQ(l.none(), 0);  // failed, to be retried
    EXPECT_EQ(l.next(), p);
    EXPECT_EQ(p->frame, frame);
    EXPECT_EQ(l.good(), 1);
    EXPECT_EQ(l.next()->item.isWrite, 1);
}

TEST(Scheduler, TheConfiguredFormatBuildsTheFrame) {
    Loop l;
    l.rebuild({{6, "0", 1, 0}});
    EXPECT_EQ(l.next()->frameLength, 30);
    l.good();
    // The format is read when a frame is built, so the change shows in the next packet.
    l[W::frameFormat] = 1;
    EXPECT_EQ(l.next()->frameLength, 22);
}

// A write format A cannot express would otherwise block the write list.
TEST(Scheduler, AFormatAWriteWithoutAFrameLeavesTheList) {
    Loop l;
    l.write(9, 0, hex("0100"));
    l.write(4, 3, hex("0100"));
    // This call drops the type 9 write and sends nothing, rather than going on to the next item.
    // The type 4 write then goes out with the following call.
    EXPECT_EQ(l.next(), nullptr);
    EXPECT_EQ(l->writeList.size(), 1);
    EXPECT_EQ(l.cycle(), 1);
    EXPECT_EQ(l->writeList.size(), 0);

    // The other format puts the type into byte 6 as it is, so the same write gets a frame.
    Loop b;
    b[W::frameFormat] = 1;
    b.write(9, 0, hex("0100"));
    RequestPacket *p = b.next();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uint8_t(p->frame[6]), 9);
}

// Whatever maxBlockWords says, no request asks for more words than its
// count field carries; a raw item that does leaves its list unsent.
TEST(Scheduler, NoRequestOutgrowsTheCountField) {
    for (int maxBlockWords : {0, -5, 65536, 100000}) {
        Loop l;
        l[W::maxBlockWords] = maxBlockWords;
        const QString zero = QStringLiteral("0");
        const QByteArray values(2 * 65536, '\x01');
        // 65536 words are one more than two bytes can count, so the write is split into 65535 and
        // 1 whatever the setting.
        tarvik::setRegisterData(*l, nullptr, 6, &zero, 0, &values, 65536, 0, 0);
        EXPECT_EQ(blocksOf(l->writeList), (std::vector<Block>{{6, 0, 65535, 0}, {6, 65535, 1, 0}})) << maxBlockWords;
        RequestPacket *p = l.next();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->frame.mid(28, 2), hex("ffff")) << maxBlockWords;
        EXPECT_EQ(p->frameLength, 30 + 2 * 65535);
    }
    for (int format : {0, 1}) {
        Loop l;
        l[W::frameFormat] = format;
        // Put into the list directly, since a rebuild would cut the block to size. The second
        // block is there to show that only the oversized one is removed.
        l->cyclicReadList.append(readItem(6, 0, 65536));
        l->cyclicReadList.append(readItem(6, 0, 5));
        l.once(6, 0, 65536);
        l.write(6, 0, QByteArray(2 * 65536, '\x01'));
        // Each call takes the head of one list, finds it too large, removes it and returns
        // nothing. The source still names the list: writes, then once reads, then cyclic reads.
        for (int list : {1, 2, 0}) {
            EXPECT_EQ(l.next(), nullptr) << format << "/" << list;
            EXPECT_EQ(l->result.sourceList, list);
        }
        EXPECT_TRUE(l->writeList.isEmpty());
        EXPECT_TRUE(l->onceReadList.isEmpty());
        EXPECT_EQ(blocksOf(l->cyclicReadList), (std::vector<Block>{{6, 0, 5, 0}}));
        EXPECT_EQ(l->image.area[2][0], 0);  // the unsent write did not reach the local copy
    }
}

TEST(Replies, RetriesThenAbandonsWithTheFailureCode) {
    // The limit counts repeats, not sends: with 2 the packet goes out three times with statuses 0,
    // 0 and 41, with 0 the first failure is final.
    for (auto [limit, expected] : {std::pair{2, std::vector<int>{0, 0, 41}}, {0, std::vector<int>{41}}}) {
        Loop l;
        l[W::retryLimit] = limit;
        l.rebuild({{6, "0", 1, 0}});
        std::vector<int> statuses;
        int sends = 0;
        do {
            ASSERT_NE(l.next(), nullptr);
            ++sends;
            statuses.push_back(l.none());
        } while (statuses.back() == 0);
        EXPECT_EQ(statuses, expected);
        EXPECT_EQ(sends, limit + 1);
        EXPECT_EQ(l[W::retryCount], 0);
        EXPECT_TRUE(l->packetQueue.isEmpty());
        EXPECT_EQ(failCalls, (std::vector<std::array<int, 3>>{{0, 0, 1}}));
    }
}

// With a limit of 1 the first failure uses up the only repeat. The good reply leaves the count as
// it is, so the next block is abandoned at its first failure with 41, not 0.
TEST(Replies, AGoodReplyDoesNotResetTheRetryCount) {
    Loop l;
    l[W::retryLimit] = 1;
    l.rebuild({{6, "0", 1, 0}, {6, "500", 1, 0}});
    l.next();
    EXPECT_EQ(l.none(), 0);
    EXPECT_EQ(l.good(), 1);
    l.next();
    EXPECT_EQ(l.none(), 41);
}

// A failure code is a base plus the offset of the kind: 40 for no reply, 70 for a wrong length, 10
// for an isWrite other than 0 or 1. Kinds 0 to 11 have an offset of kind + 1, others 1, so kind 3
// with a short reply gives 70 + 4 = 74. A stale item adds 100, as in 100 + 40 + 3 = 143, and a
// stale success is plain 100.
TEST(Replies, StatusCodesByOutcomeAndRequestKind) {
    struct Case { int kind, isWrite, replyBytes; bool stamped; int expected; };
    const Case cases[] = {
        {0, 0, 0, true, 41},      {11, 0, 0, true, 52},    {12, 0, 0, true, 41},   {-1, 0, 0, true, 41},
        {3, 0, 31, true, 74},     {3, 5, 32, true, 14},    {0, 0, 32, true, 1},    {0, 1, 20, true, 1},
        {2, 0, 0, false, 143},    {2, 0, 33, false, 173},  {2, 7, 32, false, 113}, {2, 0, 32, false, 100},
    };
    for (const Case &c : cases) {
        Loop l;
        // Without repeats the first failure returns its final code instead of 0.
        l[W::retryLimit] = 0;
        l[W::configTag] = 1;
        VarItem r = readItem(6, 0, c.isWrite == 1 ? 1 : 1);
        r.requestKind = c.kind;
        r.isWrite = c.isWrite;
        r.configStamp = c.stamped ? 1 : 0;
        // Only real writes use the write list; the items with isWrite 5 and 7 go through the once
        // list.
        if (c.isWrite == 1) {
            r.data = hex("0100");
            tarvik::addListWriteVar(*l, r, 1);
        } else {
            tarvik::addListOnceReadVar(*l, r, 1);
        }
        ASSERT_NE(l.next(), nullptr);
        EXPECT_EQ(l.length(c.replyBytes), c.expected) << "kind " << c.kind << " isWrite " << c.isWrite << " bytes "
                                                       << c.replyBytes << " stamped " << c.stamped;
    }
    EXPECT_EQ(tarvik::kindOffset(0), 1);
    EXPECT_EQ(tarvik::kindOffset(11), 12);
}

TEST(Replies, AReadReplyIsStoredAndAWriteReplyIsNot) {
    Loop l;
    l.rebuild({{6, "10", 2, 0}});
    l.next();
    EXPECT_EQ(l.good(), 1);
    EXPECT_EQ(l->image.area[2][10], 0x800A);
    EXPECT_EQ(l->image.area[2][11], 0x800B);

    // The write carries 0x1234 and its reply is filled with 0x77. The word must keep the 0x800A
    // from the read, so neither value may reach it.
    l.write(6, 10, hex("3412"));
    l->commFailed = 1;  // keeps the builder from applying the write itself
    l.next();
    QByteArray reply(20, '\x77');
    EXPECT_EQ(tarvik::dataCom(*l, &reply, 20)->currentItem.status, 1);
    EXPECT_EQ(l->image.area[2][10], 0x800A);
}

TEST(Replies, StaleItemsStoreOnlyWhenMarked) {
    // The item is stamped 1 while the tag is 2. With mark 0 the reply is not stored and the status
    // is 100; with mark -1 it is stored and counts as a normal success. The item leaves the list
    // in both cases.
    for (auto [mark, status, stored] : {std::tuple{0, 100, 0}, {-1, 1, 0x8005}}) {
        Loop l;
        l[W::configTag] = 2;
        VarItem r = readItem(6, 5, 1);
        r.configStamp = 1;
        r.storeMark = mark;
        tarvik::addListOnceReadVar(*l, r, 1);
        l.next();
        EXPECT_EQ(l.good(), status);
        EXPECT_EQ(l->image.area[2][5], stored);
        EXPECT_TRUE(itemCalls.empty());  // stale one-shot reads never call back
        EXPECT_TRUE(l->onceReadList.isEmpty());
    }
}

// A request cut into pieces shares one kind and id, and the host hears of it when the last piece
// is done. The first reply is silent because another item with id 9 still waits; the second
// reports id 9 and the third id 10.
TEST(Replies, OnceReadsCallBackOnceForEqualRequests) {
    Loop l;
    l.once(6, 1, 1, 4, 9);
    l.once(6, 2, 1, 4, 9);
    l.once(6, 3, 1, 4, 10);
    l.cycle();
    EXPECT_TRUE(itemCalls.empty());
    l.cycle();
    l.cycle();
    EXPECT_EQ(itemCalls, (std::vector<std::array<int, 4>>{{55, 4, 9, 1}, {55, 4, 10, 1}}));
}

// Both callbacks run: the item call with result 2 where a success gives 1, and the failure call
// with the kind and code 1. The status is 40 + 4 for kind 3.
TEST(Replies, AnAbandonedOnceReadCallsBackWithResult2) {
    Loop l;
    l[W::retryLimit] = 0;
    l.once(6, 1, 1, 3, 21);
    l.next();
    EXPECT_EQ(l.none(), 44);
    EXPECT_EQ(itemCalls, (std::vector<std::array<int, 4>>{{55, 3, 21, 2}}));
    EXPECT_EQ(failCalls, (std::vector<std::array<int, 3>>{{0, 3, 1}}));
}

TEST(Replies, AbandonmentDropsPendingWorkAndRotatesTheBlock) {
    Loop l;
    l[W::retryLimit] = 0;
    l.rebuild({{6, "0", 1, 0}, {6, "500", 1, 0}, {6, "900", 1, 0}});
    l.next();
    // Queued while the cyclic read is on the wire, so the failure that follows belongs to the read
    // and not to these items.
    l.write(6, 1, hex("0100"));
    l.once(6, 1, 1);
    EXPECT_EQ(l.none(), 41);
    EXPECT_TRUE(l->writeList.isEmpty());
    EXPECT_TRUE(l->onceReadList.isEmpty());
    EXPECT_EQ(blocksOf(l->cyclicReadList), (std::vector<Block>{{6, 500, 1, 0}, {6, 900, 1, 0}, {6, 0, 1, 0}}));
    EXPECT_EQ(l[W::cycleDone], 0);
    EXPECT_EQ(l->commFailed, 1);
}

TEST(Replies, WithSeveralStationsOnlyTheFailedStationsWorkIsDropped) {
    Loop l;
    l[W::retryLimit] = 0;
    l[W::multiStation] = 1;
    l.rebuild({{6, "0", 1, 2}});
    l.next();
    // Station 2 comes twice and not side by side, once at the very end, so the removal has to find
    // both entries and keep stations 1 and 3 in their order.
    for (int st : {1, 2, 3, 2}) {
        l.write(6, st, hex("0100"), st);
        l.once(6, st, 1, 0, st, st);
    }
    EXPECT_EQ(l.none(), 41);
    EXPECT_EQ(blocksOf(l->writeList), (std::vector<Block>{{6, 1, 1, 1}, {6, 3, 1, 3}}));
    EXPECT_EQ(blocksOf(l->onceReadList), (std::vector<Block>{{6, 1, 1, 1}, {6, 3, 1, 3}}));
}

// A host may rebuild the cyclic list while a read is on the wire: the reply
// finishes the block that was sent, and rotates the new list only when its
// head is that block.
TEST(Replies, ARebuildDuringARequestFinishesTheBlockThatWasSent) {
    Loop l;
    l.rebuild({{6, "0", 1, 0}, {6, "500", 1, 0}});
    l.next();
    // The reply belongs to the block at 0, which is no longer in the list. Rotating anyway would
    // move 900 to the end before it was read.
    l.rebuild({{6, "900", 1, 0}, {6, "2000", 1, 0}});
    EXPECT_EQ(l.good(), 1);
    EXPECT_EQ(l->result.currentItem.startAddress, 0);
    EXPECT_EQ(blocksOf(l->cyclicReadList), (std::vector<Block>{{6, 900, 1, 0}, {6, 2000, 1, 0}}));

    l.next();
    l.rebuild({{6, "900", 1, 0}, {6, "3000", 1, 0}});  // the same block at the head
    l.good();
    EXPECT_EQ(blocksOf(l->cyclicReadList), (std::vector<Block>{{6, 3000, 1, 0}, {6, 900, 1, 0}}));
}

// An abandonment drops the work of the station that did not answer, not of
// the station whose block a rebuild put at the head.
TEST(Replies, ARebuildDuringARequestDropsOnlyTheSilentStationsWork) {
    Loop l;
    l[W::retryLimit] = 0;
    l[W::multiStation] = 1;
    l.rebuild({{6, "0", 1, 1}});
    l.next();
    // The request on the wire is for station 1, while the head of the list is now for station 2.
    // The station to drop must come from the packet that was sent.
    l.rebuild({{6, "0", 1, 2}});
    for (int st : {1, 2}) {
        l.write(6, st, hex("0100"), st);
        l.once(6, st, 1, 0, st, st);
    }
    EXPECT_EQ(l.none(), 41);
    EXPECT_EQ(l->result.currentItem.station, 1);
    EXPECT_EQ(blocksOf(l->writeList), (std::vector<Block>{{6, 2, 1, 2}}));
    EXPECT_EQ(blocksOf(l->onceReadList), (std::vector<Block>{{6, 2, 1, 2}}));
    EXPECT_EQ(blocksOf(l->cyclicReadList), (std::vector<Block>{{6, 0, 1, 2}}));
}

// The flag needs more good replies than there are blocks: with 3 blocks it is set by the fourth
// reply. It stays set after the fifth, and the counter reads 0.
TEST(Replies, CycleDoneAfterMoreGoodItemsThanBlocks) {
    Loop l;
    l.rebuild({{6, "0", 1, 0}, {6, "500", 1, 0}, {6, "900", 1, 0}});
    std::vector<int> done;
    for (int i = 0; i < 5; ++i) {
        l.cycle();
        done.push_back(l[W::cycleDone]);
    }
    EXPECT_EQ(done, (std::vector<int>{0, 0, 0, 1, 1}));
    EXPECT_EQ(l->cycleCount, 0);
}

TEST(Replies, TheResultRecordIsTheItemWithoutDataThenItsList) {
    Loop l;
    l[W::writeMode] = 2;
    const QString text = QStringLiteral("7"), label = QStringLiteral("lbl");
    const QByteArray values = hex("3412");
    tarvik::setRegisterData(*l, &label, 6, &text, 0, &values, 1, 2, 31);
    l.next();
    const QByteArray ack(20, 0);
    const ResultRecord *r = tarvik::dataCom(*l, &ack, 20);
    // The host gets a pointer to the loop's own record, so the next answer overwrites what it
    // points to.
    EXPECT_EQ(r, &l->result);
    EXPECT_EQ(r->currentItem.status, 1);
    EXPECT_EQ(r->currentItem.requestKind, 2);
    EXPECT_EQ(r->currentItem.requestId, 31);
    EXPECT_EQ(r->currentItem.startAddress, 7);
    EXPECT_EQ(r->currentItem.label, label);
    EXPECT_TRUE(r->currentItem.data.isEmpty());
    EXPECT_EQ(r->sourceList, 1);
    EXPECT_EQ(l->image.area[2][7], 0x1234);  // applied as the frame was built
}

TEST(Replies, AReplyWithNothingPendingChangesNothing) {
    Loop l;
    l.rebuild({{6, "0", 1, 0}});
    l.cycle();
    const VarItem before = l->result.currentItem;
    // A marker value, so that the 1 below shows the status is set anew while the rest of the
    // record stays.
    l->result.currentItem.status = 77;
    QByteArray reply(32, 0);
    const ResultRecord *r = tarvik::dataCom(*l, &reply, 32);
    EXPECT_EQ(r->currentItem.status, 1);
    EXPECT_EQ(r->currentItem.startAddress, before.startAddress);
    EXPECT_EQ(l->cyclicReadList.size(), 1);
    EXPECT_EQ(l[W::retryCount], 0);
}

// Both paths run without callbacks: an abandoned once read, then one that is answered well.
TEST(Replies, MissingCallbacksAreSkipped) {
    Loop l;
    tarvik::registerCallbacks(*l, nullptr, nullptr);
    l[W::retryLimit] = 0;
    l.once(6, 1, 1);
    l.next();
    EXPECT_EQ(l.none(), 41);
    l.once(6, 1, 1);
    EXPECT_EQ(l.cycle(), 2);
}

// A reply longer or shorter than the length the host claims is read only
// within its own bytes.
TEST(Replies, AClaimedLengthBeyondTheReplyReadsNothingPastIt) {
    for (int multi : {0, 1}) {
        Loop l;
        l[W::multiStation] = multi;
        l.rebuild({{6, "0", 100, 0}});
        l.next();
        // 100 words need 30 + 200 = 230 bytes, and that is the length claimed. The reply holds 31,
        // a single data byte, which does not make a whole word, so word 0 stays 0 although the
        // status is 1.
        QByteArray reply(31, '\x05');
        EXPECT_EQ(tarvik::dataCom(*l, &reply, 230)->currentItem.status, 1);
        EXPECT_EQ(l->image.area[2][0], 0);
    }
}

// The whole loop as a host drives it, with values read back by the screens.
TEST(Loop, CyclicValuesWritesAndOnceReadsEndToEnd) {
    for (int format : {0, 1}) {
        Loop l;
        l[W::frameFormat] = format;
        l[W::maxBlockWords] = 4;
        l.rebuild({{6, "0", 10, 0}, {2, "200", 4, 0}});
        // With at most 4 words per block, words 0..9 give three blocks and the bits at "200", in
        // word 20, a fourth, so four cycles read everything once.
        for (int i = 0; i < 4; ++i) l.cycle();
        const QString text = QStringLiteral("2");
        QByteArray out;
        tarvik::getRegisterData(*l, 6, &text, 0, &out, 2);
        // Words 2 and 3 hold 0x8002 and 0x8003, low byte first.
        EXPECT_EQ(out, hex("0280") + hex("0380")) << format;
        const QByteArray value = hex("aa55");
        tarvik::setRegisterData(*l, nullptr, 6, &text, 0, &value, 1, 0, 0);
        EXPECT_EQ(l.cycle(), 1);
        // The new value can be read back without another cyclic read of word 2.
        tarvik::getRegisterData(*l, 6, &text, 0, &out, 1);
        EXPECT_EQ(out.left(2), hex("aa55")) << format;
        l.once(6, 40, 1, 1, 5);
        while (l->onceReadList.size()) l.cycle();
        // The once read makes the only item call; the cyclic reads and the write of kind 0 make
        // none.
        EXPECT_EQ(itemCalls.size(), 1u);
    }
}

}  // namespace
