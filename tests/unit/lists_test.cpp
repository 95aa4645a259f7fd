// SPDX-License-Identifier: Apache-2.0
#include "fixture.h"

#include "vars/order.h"

#include <climits>
#include <random>

namespace {

struct RebuildCase {
    const char *name;
    // A nonzero multiStation groups pieces by station and type before merging, while at 0 the bit
    // and word entries of one area can share a block. maxBlockWords limits both the cut of a long
    // range and the span of a merge, gap included: words 100..109 and 150..154 span 55 words, so
    // they merge at 100 and stay apart at 50.
    int multiStation, maxBlockWords;
    // The address is text whose notation follows the type. For type 4 "10" is hexadecimal and
    // means word 16, for type 6 "100" is decimal. For type 2 the last character is the bit, so
    // "10A" with a count of 20 runs from bit 10 of word 10 to bit 13 of word 11 and gives 2 words.
    std::vector<std::tuple<int, const char *, int, int>> vars;  // type, address, count, station
    // The expected blocks in exact list order, each as type, start, count and station.
    std::vector<Block> blocks;
};

// Blocks as the merge rules give them, observed in the cyclic read list.
const RebuildCase kRebuildCases[] = {
    {"neighbours within the maximum merge across the gap", 0, 100,
     {{6, "100", 10, 0}, {6, "150", 5, 0}}, {{6, 100, 55, 0}}},
    {"neighbours beyond the maximum stay apart", 0, 50,
     {{6, "100", 10, 0}, {6, "150", 5, 0}}, {{6, 100, 10, 0}, {6, 150, 5, 0}}},
    {"a piece inside the block is dropped", 0, 100,
     {{6, "100", 20, 0}, {6, "105", 5, 0}}, {{6, 100, 20, 0}}},
    {"an overlap grows the block to its end", 0, 100,
     {{6, "100", 20, 0}, {6, "110", 20, 0}}, {{6, 100, 30, 0}}},
    {"bits cover the words they touch", 0, 100, {{2, "10A", 20, 0}}, {{2, 10, 2, 0}}},
    {"a long range is cut at the maximum", 0, 100, {{6, "0", 250, 0}}, {{6, 0, 100, 0}, {6, 100, 100, 0}, {6, 200, 50, 0}}},
    {"bit and word entries of one area share a block", 0, 100,
     {{4, "6", 1, 0}, {0, "50", 16, 0}}, {{0, 5, 2, 0}}},
    {"areas come out in the order 0, 1, 2, 3", 0, 100,
     {{7, "5", 1, 0}, {5, "5", 1, 0}, {6, "5", 1, 0}, {4, "5", 1, 0}},
     {{4, 5, 1, 0}, {5, 5, 1, 0}, {6, 5, 1, 0}, {7, 5, 1, 0}}},
    {"refused addresses, unknown types and negative counts are skipped", 0, 100,
     {{4, "G", 1, 0}, {9, "5", 1, 0}, {6, "7", -3, 0}, {6, "9", 1, 0}}, {{6, 9, 1, 0}}},
    {"a range of 0 words is one empty piece", 0, 100, {{6, "40", 0, 0}}, {{6, 40, 0, 0}}},
    {"ranges stop at the end of the register space", 0, 100,
     {{6, "65530", 20, 0}, {6, "70000", 5, 0}}, {{6, 65530, 6, 0}}},
    {"without a usable maximum every range is one block", 0, 0,
     {{6, "0", 250, 0}, {6, "10", 5, 0}, {6, "300", 5, 0}}, {{6, 0, 250, 0}, {6, 300, 5, 0}}},
    {"without a usable maximum a piece still fits the count field", 0, 0,
     {{6, "0", 65536, 0}}, {{6, 0, 65535, 0}, {6, 65535, 1, 0}}},
    {"a maximum beyond the count field cuts and merges at 65535", 0, 70000,
     {{6, "0", 40000, 0}, {6, "40000", 25535, 0}, {6, "65535", 1, 0}}, {{6, 0, 65535, 0}, {6, 65535, 1, 0}}},
    {"several stations: a piece fits the count field", 1, -1,
     {{4, "0", 65536, 7}}, {{4, 0, 65535, 7}, {4, 65535, 1, 7}}},
    {"stations and types form groups in order of first appearance", 1, 100,
     {{6, "100", 1, 2}, {6, "100", 1, 1}, {6, "101", 1, 2}}, {{6, 100, 2, 2}, {6, 100, 1, 1}}},
    {"bit and word entries of one area are separate groups", 1, 100,
     {{0, "50", 16, 0}, {4, "6", 1, 0}}, {{0, 5, 1, 0}, {4, 6, 1, 0}}},
    {"an unknown type is kept unconverted", 1, 100, {{9, "12", 3, 4}}, {{9, 12, 3, 4}}},
    {"a range of 0 words gives no block", 1, 100, {{6, "40", 0, 1}}, {}},
    {"station 255 of one type and station 0 of the next never share", 1, 100,
     {{4, "10", 1, 255}, {5, "11", 1, 0}}, {{4, 16, 1, 255}, {5, 17, 1, 0}}},
    {"a long range is cut per group", 1, 100, {{6, "0", 250, 3}}, {{6, 0, 100, 3}, {6, 100, 100, 3}, {6, 200, 50, 3}}},
};

TEST(CyclicList, RebuildMergesAsTheRulesSay) {
    for (const RebuildCase &c : kRebuildCases) {
        // A new driver per row keeps the lists and settings of one case out of the next.
        Driver d;
        d[W::multiStation] = c.multiStation;
        d[W::maxBlockWords] = c.maxBlockWords;
        HostVars vars;
        for (auto [type, address, count, station] : c.vars) vars.add(type, address, count, station);
        const int result = tarvik::reCreatReadVarList(*d, &vars.list);
        EXPECT_EQ(blocksOf(d->cyclicReadList), c.blocks) << c.name;
        // Only the mode with several stations reports the number of blocks; with one station the
        // rebuild returns 0 however many blocks it made.
        EXPECT_EQ(result, c.multiStation ? int(c.blocks.size()) : 0) << c.name;
    }
}

// A block takes its label and address text from the piece that starts it, and the stamps from the
// settings in force at the rebuild, which is why the settings come first here.
TEST(CyclicList, BlocksCarryTheTemplateAndTheirFirstPiece) {
    Driver d;
    d[W::frameFormat] = 1;
    d[W::configTag] = 42;
    d[W::defaultStation] = 7;
    HostVars vars;
    // Words 100..104 and 103..112 overlap and become 100..112, hence the count of 13 below.
    // Station 3 is given so that the default station 7 in the block shows it was replaced.
    vars.add(6, "100", 5, 3, "first").add(6, "103", 10, 3, "second");
    tarvik::reCreatReadVarList(*d, &vars.list);
    ASSERT_EQ(d->cyclicReadList.size(), 1);
    const VarItem &b = d->cyclicReadList[0];
    EXPECT_EQ(b.requestKind, 0);
    EXPECT_EQ(b.requestId, -1);
    EXPECT_EQ(b.isWrite, 0);
    EXPECT_EQ(b.formatStamp, 1);
    EXPECT_EQ(b.configStamp, 42);
    EXPECT_EQ(b.label, QStringLiteral("first"));
    EXPECT_EQ(b.addressText, QStringLiteral("100"));
    EXPECT_EQ(b.station, 7);  // single-station blocks carry the default station
    EXPECT_EQ(b.count, 13);
    EXPECT_TRUE(b.data.isEmpty());
}

// Equal starts: one station keeps list order, several stations put the
// newest piece of a group first.
TEST(CyclicList, EqualStartsKeepTheirOrderPerMode) {
    // Both pieces start at 100 and the merged block is 10 words long in either mode, so the label
    // is what tells which piece was taken first.
    for (int multi : {0, 1}) {
        Driver d;
        d[W::multiStation] = multi;
        HostVars vars;
        vars.add(6, "100", 5, 0, "a").add(6, "100", 10, 0, "b");
        tarvik::reCreatReadVarList(*d, &vars.list);
        ASSERT_EQ(d->cyclicReadList.size(), 1);
        EXPECT_EQ(d->cyclicReadList[0].label, multi ? QStringLiteral("b") : QStringLiteral("a"));
        EXPECT_EQ(d->cyclicReadList[0].count, 10);
    }
}

TEST(CyclicList, RebuildResetsTheCycleUnlessTheListIsEmpty) {
    Driver d;
    HostVars vars;
    vars.add(6, "0", 1);
    // Values that differ from a fresh state, so that the reset can be seen.
    d->cycleCount = 5;
    d[W::cycleDone] = 1;
    HostVars none;
    tarvik::reCreatReadVarList(*d, &vars.list);
    // The append puts a second entry behind the rebuilt block without merging, and the cycle state
    // still reads as reset afterwards.
    tarvik::addListReadVar(*d, readItem(6, 9, 1));
    EXPECT_EQ(d->cyclicReadList.size(), 2);
    EXPECT_EQ(d->cycleCount, 0);
    EXPECT_EQ(d[W::cycleDone], 0);

    d->cycleCount = 3;
    d[W::cycleDone] = 1;
    // With no variables the old blocks are removed, but the cycle counter and the done flag keep
    // the values set just above.
    EXPECT_EQ(tarvik::reCreatReadVarList(*d, &none.list), 0);
    EXPECT_TRUE(d->cyclicReadList.isEmpty());
    EXPECT_EQ(d->cycleCount, 3);
    EXPECT_EQ(d[W::cycleDone], 1);
}

TEST(CyclicList, AHugeCountStaysInsideTheRegisterSpace) {
    Driver d;
    HostVars vars;
    // The first range counts words and the second bits. Both reach far beyond the space and must
    // be clipped without overflowing, each to words 0..65535.
    vars.add(6, "0", INT_MAX).add(0, "0", INT_MAX);
    tarvik::reCreatReadVarList(*d, &vars.list);
    // The sum is checked instead of the blocks, so the result does not depend on how the ranges
    // are cut: 65536 words for each of the two areas.
    int words = 0;
    for (const VarItem &b : d->cyclicReadList) words += b.count;
    EXPECT_EQ(words, 2 * 65536);
}

// Builds a write whose data is 2 bytes whatever the count. The list tests compare keys, order and
// labels, so the data need not match the length.
VarItem writeItem(int station, int regType, int start, int count, const char *label = "") {
    VarItem item = readItem(regType, start, count, station);
    item.isWrite = 1;
    item.label = QString::fromLatin1(label);
    item.data = bytes({1, 2});
    return item;
}

// The return value is the list size after the call, which tells an append from a merge. Entry 0 is
// left out of the search for an equal write, so the second call appends and the third finds entry
// 1.
TEST(WriteList, HeadAndSecondEntryAreAlwaysAppended) {
    Driver d;
    EXPECT_EQ(tarvik::addListWriteVar(*d, writeItem(0, 6, 10, 1), 0), 1);
    EXPECT_EQ(tarvik::addListWriteVar(*d, writeItem(0, 6, 10, 1), 0), 2);  // equal to entry 0
    EXPECT_EQ(tarvik::addListWriteVar(*d, writeItem(0, 6, 10, 1), 0), 2);  // merges into entry 1
}

TEST(WriteList, AnEqualWaitingWriteIsReplacedInPlace) {
    Driver d;
    tarvik::addListWriteVar(*d, writeItem(0, 6, 10, 1, "a"), 0);
    tarvik::addListWriteVar(*d, writeItem(0, 6, 11, 1, "b"), 0);
    tarvik::addListWriteVar(*d, writeItem(0, 6, 12, 1, "c"), 0);
    // Same station, type, start and count as entry 2, but another label, kind and data: the key
    // decides the match, and the other fields are taken from the new write.
    VarItem update = writeItem(0, 6, 12, 1, "new");
    update.requestKind = 3;
    update.data = bytes({9, 9});
    EXPECT_EQ(tarvik::addListWriteVar(*d, update, 0), 3);
    EXPECT_EQ(d->writeList[2].label, QStringLiteral("new"));
    EXPECT_EQ(d->writeList[2].requestKind, 3);
    EXPECT_EQ(d->writeList[2].data, bytes({9, 9}));
    // Matching only entry 0, which may be on the wire, appends.
    EXPECT_EQ(tarvik::addListWriteVar(*d, writeItem(0, 6, 10, 1, "again"), 0), 4);
    // Any key field differing appends.
    EXPECT_EQ(tarvik::addListWriteVar(*d, writeItem(1, 6, 12, 1), 0), 5);
    EXPECT_EQ(tarvik::addListWriteVar(*d, writeItem(0, 6, 12, 2), 0), 6);
}

// Registers end with the value written last: an equal waiting write keeps
// its place only when no later write touches the same registers.
TEST(WriteList, OverlappingWritesKeepTheHostsOrder) {
    // Each case starts with a write to word 50 that only fills entry 0, since the head is not
    // matched. Bit writes carry a bit number as start: 1603 is bit 3 of word 100, and 1632 is bit
    // 0 of word 102, just past words 100..101. Another area, another station or a neighbouring
    // word does not count as an overlap.
    const struct {
        const char *name;
        std::vector<Block> writes;  // the last one is the new write
        std::vector<Block> after;
    } cases[] = {
        {"a later word write overlaps: the new write goes last",
         {{6, 50, 1, 0}, {6, 100, 2, 0}, {6, 101, 1, 0}, {6, 100, 2, 0}},
         {{6, 50, 1, 0}, {6, 101, 1, 0}, {6, 100, 2, 0}}},
        {"a later bit write on the word: the new write goes last",
         {{6, 50, 1, 0}, {6, 100, 1, 0}, {2, 100 * 16 + 3, 1, 0}, {6, 100, 1, 0}},
         {{6, 50, 1, 0}, {2, 1603, 1, 0}, {6, 100, 1, 0}}},
        {"a later word write over the bit: the new bit write goes last",
         {{6, 50, 1, 0}, {2, 1603, 1, 0}, {6, 99, 3, 0}, {2, 1603, 1, 0}},
         {{6, 50, 1, 0}, {6, 99, 3, 0}, {2, 1603, 1, 0}}},
        {"later writes elsewhere: replaced in place",
         {{6, 50, 1, 0}, {6, 100, 2, 0}, {6, 102, 1, 0}, {7, 100, 2, 0}, {6, 100, 2, 1}, {2, 1632, 1, 0},
          {6, 100, 2, 0}},
         {{6, 50, 1, 0}, {6, 100, 2, 0}, {6, 102, 1, 0}, {7, 100, 2, 0}, {6, 100, 2, 1}, {2, 1632, 1, 0}}},
    };
    for (const auto &c : cases) {
        Driver d;
        for (const Block &b : c.writes) tarvik::addListWriteVar(*d, writeItem(b.station, b.regType, b.start, b.count), 0);
        EXPECT_EQ(blocksOf(d->writeList), c.after) << c.name;
    }
    // At the cap the moved write still finds its place.
    Driver d;
    // The writes cover words 0..2045 in pairs without overlap, so entry 2 holds words 4 and 5. The
    // write to word 5 that follows brings the list to 1024 entries and overlaps entry 2.
    for (int i = 0; i < 1023; ++i) tarvik::addListWriteVar(*d, writeItem(0, 6, 2 * i, 2), 0);
    tarvik::addListWriteVar(*d, writeItem(0, 6, 5, 1), 0);
    VarItem last = writeItem(0, 6, 4, 2, "last");
    // The old entry 2 must go before the cap is applied. The size then stays 1024 and the new
    // write is at the end; a cap test made first would drop it.
    EXPECT_EQ(tarvik::addListWriteVar(*d, last, 0), 1024);
    EXPECT_EQ(d->writeList.last().label, QStringLiteral("last"));
}

TEST(WriteList, TheCapDropsNewWritesButNotRawOnes) {
    Driver d;
    for (int i = 0; i < 1024; ++i) tarvik::addListWriteVar(*d, writeItem(0, 6, i, 1), 0);
    // The list is full and nothing matches register 5000, so the size does not move. The same
    // write with a last argument of 1 goes past the cap in the next call.
    EXPECT_EQ(tarvik::addListWriteVar(*d, writeItem(0, 6, 5000, 1), 0), 1024);
    EXPECT_EQ(tarvik::addListWriteVar(*d, writeItem(0, 6, 5000, 1), 1), 1025);
    // A matching write still replaces at the cap.
    EXPECT_EQ(tarvik::addListWriteVar(*d, writeItem(0, 6, 7, 1, "m"), 0), 1025);
    EXPECT_EQ(d->writeList[7].label, QStringLiteral("m"));
}

// The store mark, reserved field and station get nonzero values so that a test can see whether
// queueing overwrote them or left them alone.
VarItem onceRead(int regType, const char *address, int count, int kind = 1, int id = 7) {
    VarItem item;
    item.regType = regType;
    item.addressText = QString::fromLatin1(address);
    item.count = count;
    item.requestKind = kind;
    item.requestId = id;
    item.storeMark = 5;
    item.reserved = 6;
    item.station = 9;
    return item;
}

TEST(OnceReadList, ConvertsBitsToWordsAndPreparesTheRecord) {
    Driver d;
    d[W::defaultStation] = 4;
    // 20 bits from bit 10 of word 10 touch words 10 and 11. The conversion is written back into
    // the caller's item, so its count changes from 20 bits to 2 words.
    VarItem item = onceRead(2, "10A", 20);
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 0), 1);
    EXPECT_EQ(blocksOf(d->onceReadList), (std::vector<Block>{{2, 10, 2, 4}}));
    EXPECT_EQ(item.startAddress, 10);
    EXPECT_EQ(item.count, 2);
    EXPECT_EQ(item.station, 4);
    EXPECT_EQ(item.storeMark, 0);
    EXPECT_EQ(item.reserved, 0);

    d[W::multiStation] = 1;
    VarItem other = onceRead(6, "5", 1);
    tarvik::addListOnceReadVar(*d, other, 0);
    EXPECT_EQ(other.station, 9);  // several stations: the caller's station stays
}

TEST(OnceReadList, PiecesAndDuplicatesAreQueuedOnce) {
    Driver d;
    VarItem middle = onceRead(6, "200", 100);
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, middle, 0), 1);
    // The range 100..349 is cut into pieces starting at 100, 200 and 300. The one at 200 equals
    // the entry already queued, so two are added.
    VarItem item = onceRead(6, "100", 250);
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 0), 3);  // 100 and 350 are new, 200 was there
    EXPECT_EQ(blocksOf(d->onceReadList), (std::vector<Block>{{6, 200, 100, 0}, {6, 100, 100, 0}, {6, 300, 50, 0}}));
    EXPECT_EQ(item.startAddress, 300);  // left as the last piece set it
    EXPECT_EQ(item.count, 50);

    // A new item is needed because the call above changed the first one. All three of its pieces
    // are now in the list and the size stays 3.
    VarItem sameRequest = onceRead(6, "100", 250);
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, sameRequest, 0), 3);
    // The same words under another request id are a separate request and are queued again.
    VarItem otherId = onceRead(6, "100", 100, 1, 8);
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, otherId, 0), 4);
}

// The address is checked before the item is prepared: the mark, station and count keep the
// caller's values, where an accepted item would have its mark cleared.
TEST(OnceReadList, ARefusedAddressChangesNothing) {
    Driver d;
    VarItem item = onceRead(4, "XYZ", 3);
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 0), 0);
    EXPECT_TRUE(d->onceReadList.isEmpty());
    EXPECT_EQ(item.storeMark, 5);
    EXPECT_EQ(item.station, 9);
    EXPECT_EQ(item.count, 3);
}

// With a last argument of 1 neither the address check, the preparation nor the search for
// duplicates runs, so an address that is otherwise refused is queued twice.
TEST(OnceReadList, RawRecordsAreQueuedAsTheyStand) {
    Driver d;
    VarItem item = onceRead(4, "XYZ", 3);
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 1), 1);
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 1), 2);
    EXPECT_EQ(d->onceReadList[0].storeMark, 5);
    EXPECT_EQ(d->onceReadList[0].count, 3);
}

TEST(OnceReadList, EmptyNegativeAndOutOfSpaceRangesQueueNothing) {
    Driver d;
    // The loop variable is a copy because the elements of an initializer list are const and the
    // call writes to its item. The last case is a negative number of bits, which must not turn
    // into words.
    for (VarItem item : {onceRead(6, "5", 0), onceRead(6, "5", -4), onceRead(6, "70000", 2), onceRead(0, "0", -40)})
        EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 0), 0);
    EXPECT_TRUE(d->onceReadList.isEmpty());
}

TEST(OnceReadList, APieceFitsTheCountFieldWhateverTheMaximum) {
    // One value means no usable maximum and the other is one more than the count field holds. Both
    // cut 65536 words into 65535 and 1.
    for (int maxBlockWords : {0, 65536}) {
        Driver d;
        d[W::maxBlockWords] = maxBlockWords;
        VarItem item = onceRead(6, "0", 65536);
        EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 0), 2);
        EXPECT_EQ(blocksOf(d->onceReadList), (std::vector<Block>{{6, 0, 65535, 0}, {6, 65535, 1, 0}}));
    }
}

// Format B carries the station in one byte: with several stations, others
// are refused before anything changes.
TEST(OnceReadList, StationsBeyondOneByteAreRefused) {
    // Cut to one byte these would pass as stations 0, 1 and 255. The untouched mark shows the
    // refusal comes before the item is prepared.
    for (int station : {256, 257, -1}) {
        Driver d;
        d[W::multiStation] = 1;
        VarItem item = onceRead(6, "5", 1);
        item.station = station;
        EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 0), 0) << station;
        EXPECT_TRUE(d->onceReadList.isEmpty());
        EXPECT_EQ(item.storeMark, 5);
    }
    Driver d;
    d[W::multiStation] = 1;
    VarItem item = onceRead(6, "5", 1);
    item.station = 255;
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 0), 1);
}

TEST(OnceReadList, TheCapDropsFurtherPieces) {
    Driver d;
    d[W::maxBlockWords] = 1;
    // One word per piece makes 1100 pieces; the first 1024 fill the list and the other 76 are
    // dropped.
    VarItem item = onceRead(6, "0", 1100);
    EXPECT_EQ(tarvik::addListOnceReadVar(*d, item, 0), 1024);
}

// The rebuild orders long runs of pieces by counting and short ones by
// comparing; on any keys both must give the same stable order.
TEST(PieceOrder, CountingAndComparingAgree) {
    // The fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    // Range 1 makes all keys equal, which leaves only the order of ties to test; 4 gives long runs
    // of ties, 70000 needs more than 16 bits, and the last uses the full 32 bits.
    for (uint32_t range : {1u, 4u, 70000u, 0xFFFFFFFFu}) {
        std::vector<uint32_t> keys(20000);
        for (uint32_t &k : keys) k = range == 0xFFFFFFFFu ? uint32_t(rng()) : uint32_t(rng() % range);
        // The flag turns only the order of equal keys, not that of the keys: for keys {5, 5} the
        // result is {0, 1} without it and {1, 0} with it.
        for (bool reverse : {false, true}) {
            std::vector<uint32_t> counted, compared;
            tarvik::orderByCounting(keys, reverse, counted);
            tarvik::orderByComparing(keys, reverse, compared);
            EXPECT_EQ(counted, compared) << range << " " << reverse;
            ASSERT_EQ(compared.size(), keys.size());
            for (size_t i = 1; i < compared.size(); ++i) {
                const uint32_t a = compared[i - 1], b = compared[i];
                // Agreement alone would let two equally wrong results pass, so the order is also
                // checked against the keys. The comparison is strict, so an index that appears
                // twice in a row fails.
                ASSERT_TRUE(keys[a] < keys[b] || (keys[a] == keys[b] && (reverse ? a > b : a < b))) << i;
            }
        }
    }
}

}  // namespace
