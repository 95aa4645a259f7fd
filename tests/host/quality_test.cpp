// SPDX-License-Identifier: Apache-2.0
#include "quality.h"

#include <gtest/gtest.h>

using namespace tarvik::host;

namespace {

// kNoReply stands for a failed exchange: its value is neither good nor retrying, and the tracker
// must answer it with failed or stale.
const int kGood = tarvik::StatusCode::good, kRetry = tarvik::StatusCode::retrying, kNoReply = 41;
const int kCyclic = tarvik::SourceList::cyclic, kWrite = tarvik::SourceList::write;

// Variables left at station -1 are still matched by blocks of station 0 in the tests without
// multiStation.
VariableConfig var(const char *name, int type, const char *address, int count, int station = -1) {
    VariableConfig v;
    v.name = name;
    v.regType = type;
    v.address = address;
    v.count = count;
    v.station = station;
    return v;
}

// Times in these tests are chosen around this limit of 1000 ms: a good read at 100 has aged 1001
// ms at 1101 and is stale.
HostConfig config(std::initializer_list<VariableConfig> vars, bool multiStation = false) {
    HostConfig c;
    c.maxAgeMs = 1000;
    c.multiStation = multiStation;
    for (const auto &v : vars) c.variables.append(v);
    return c;
}

// A read block counts in words even when its type is a bit type, so its start must not be given as
// a bit number.
VarItem block(int type, int word, int count, int station = 0) {
    VarItem i;
    i.regType = type;
    i.startAddress = word;
    i.count = count;
    i.station = station;
    return i;
}

// Unlike a read block, a write of a bit type counts in bits: address "50" is hexadecimal, word 5
// bit 0, so its start is 5 * 16 + 0 = 80.
VarItem writeItem(int type, int start, int count, int station = 0) {
    VarItem i = block(type, start, count, station);
    i.isWrite = 1;
    return i;
}

// The caller passes the time, so values age here without any sleeping.
Quality q(const QualityTracker &t, int index, int64_t now) { return t.quality(index, now).quality; }

TEST(QualityTest, ReadsMakeAVariableGoodAndTimeOrFailureMakeItStale) {
    QualityTracker t(config({var("a", 6, "10", 2)}));
    EXPECT_EQ(q(t, 0, 0), Quality::neverRead);
    // Words 8..15 contain the variable's words 10..11, so the outcome of this block counts for it.
    t.onResult(block(6, 8, 8), kNoReply, kCyclic, 50);
    EXPECT_EQ(q(t, 0, 60), Quality::failed);  // nothing good to show yet
    t.onResult(block(6, 8, 8), kGood, kCyclic, 100);
    VariableQuality now = t.quality(0, 400);
    EXPECT_EQ(now.quality, Quality::good);
    EXPECT_EQ(now.lastGoodMs, 100);
    EXPECT_EQ(now.ageMs, 300);
    EXPECT_EQ(now.lastStatus, kGood);
    EXPECT_EQ(q(t, 0, 1101), Quality::stale);  // older than maxAgeMs
    t.onResult(block(6, 8, 8), kRetry, kCyclic, 1200);
    EXPECT_EQ(q(t, 0, 1200), Quality::stale);  // a retry is no outcome
    t.onResult(block(6, 8, 8), kGood, kCyclic, 1300);
    // At 1400 the last good read is only 100 ms old, so the stale result below comes from the
    // failure and not from age.
    t.onResult(block(6, 8, 8), kNoReply, kCyclic, 1400);
    EXPECT_EQ(q(t, 0, 1400), Quality::stale);  // failed since its last good read
    EXPECT_EQ(t.quality(0, 1400).lastGoodMs, 1300);
    t.onResult(block(6, 8, 8), tarvik::StatusCode::foreignGood, kCyclic, 1500);
    EXPECT_EQ(t.quality(0, 1500).lastGoodMs, 1300);  // stored nothing
}

TEST(QualityTest, OnlyOverlappingBlocksCount) {
    // Words 10..11 of area 2, and bits 0x13..0x14 of area 0 (word 1).
    QualityTracker t(config({var("w", 6, "10", 2), var("b", 0, "13", 2)}));
    struct {
        VarItem item;
        Quality w, b;
    } steps[] = {
        {block(6, 12, 4), Quality::neverRead, Quality::neverRead},  // after the words
        {block(7, 10, 2), Quality::neverRead, Quality::neverRead},  // another area
        {block(4, 1, 1), Quality::neverRead, Quality::good},        // area 0 word view
        {block(2, 9, 3), Quality::good, Quality::good},             // area 2 bit view, words 9..11
    };
    // All steps feed one tracker, so their order matters: "b" is good in the last row only because
    // the third row read word 1, and a good result is kept when later blocks miss the variable.
    for (const auto &s : steps) {
        t.onResult(s.item, kGood, kCyclic, 10);
        EXPECT_EQ(q(t, 0, 10), s.w) << s.item.regType << ":" << s.item.startAddress;
        EXPECT_EQ(q(t, 1, 10), s.b) << s.item.regType << ":" << s.item.startAddress;
    }
}

TEST(QualityTest, AVariableOverSeveralBlocksIsAsOldAsItsOldestPart) {
    QualityTracker t(config({var("long", 6, "0", 100)}));
    t.onResult(block(6, 0, 64), kGood, kCyclic, 100);
    EXPECT_EQ(q(t, 0, 100), Quality::neverRead);  // words 64..99 still zeros
    t.onResult(block(6, 64, 36), kGood, kCyclic, 200);
    // The parts now date from 300 (words 0..63) and 200 (words 64..99). The variable takes the
    // smaller time, so re-reading one part cannot make the whole look fresh.
    t.onResult(block(6, 0, 64), kGood, kCyclic, 300);
    EXPECT_EQ(t.quality(0, 300).lastGoodMs, 200);
    // Only the second part fails. The good read of the first part at 500 must not hide that,
    // although the oldest good data is just 300 ms old and within the limit.
    t.onResult(block(6, 64, 36), kNoReply, kCyclic, 400);
    t.onResult(block(6, 0, 64), kGood, kCyclic, 500);
    EXPECT_EQ(q(t, 0, 500), Quality::stale);
}

TEST(QualityTest, WritesArePendingUntilEveryPartIsAnswered) {
    QualityTracker t(config({var("wide", 6, "10", 4), var("bits", 2, "50", 3)}));
    // Words 0..63 of area 2 hold both variables, the bits being in word 5, so each has a good read
    // to fall back on once its write is settled.
    t.onResult(block(6, 0, 64), kGood, kCyclic, 0);
    // The second argument is the number of units still to be answered, words here and bits in the
    // next call. Results of write items count it down.
    t.onWriteQueued(0, 4);
    t.onWriteQueued(1, 3);
    EXPECT_EQ(q(t, 0, 1), Quality::writePending);
    // One item answers all four words at once, which ends the pending state in a single step.
    t.onResult(writeItem(6, 10, 4), kGood, kWrite, 2);
    EXPECT_EQ(q(t, 0, 2), Quality::good);
    // Three bit writes, one per bit: bits 80, 81, 82 (word 5, bits 0..2).
    t.onResult(writeItem(2, 80, 1), kGood, kWrite, 3);
    // A retry settles nothing, so bit 81 counts as answered only with the good result that
    // follows. After that, bit 82 is still open and the variable stays pending.
    t.onResult(writeItem(2, 81, 1), kRetry, kWrite, 4);
    t.onResult(writeItem(2, 81, 1), kGood, kWrite, 5);
    EXPECT_EQ(q(t, 1, 5), Quality::writePending);
    t.onResult(writeItem(2, 82, 1), kGood, kWrite, 6);
    EXPECT_NE(q(t, 1, 6), Quality::writePending);
}

TEST(QualityTest, AnAbandonmentFailsTheWritesTheDriverDrops) {
    // With multiStation only the failed station's writes are dropped.
    QualityTracker t(config({var("s1", 6, "0", 1, 1), var("s2", 6, "0", 1, 2), var("s2b", 6, "5", 1, 2)}, true));
    t.onWriteQueued(0, 1);
    t.onWriteQueued(1, 1);
    t.onWriteQueued(2, 1);
    // The failed block is a cyclic read of words 100..109, which overlaps no variable. The writes
    // of station 2 fail all the same, because they are dropped by station and not by address.
    t.onResult(block(6, 100, 10, 2), kNoReply, kCyclic, 10);
    EXPECT_EQ(q(t, 0, 10), Quality::writePending);
    EXPECT_EQ(q(t, 1, 10), Quality::failed);
    EXPECT_EQ(q(t, 2, 10), Quality::failed);
    // Words 0..3 include "s2" at word 0 but not "s2b" at word 5, so only the first recovers from
    // its failed write.
    t.onResult(block(6, 0, 4, 2), kGood, kCyclic, 20);
    EXPECT_EQ(q(t, 1, 20), Quality::good);  // read back from the controller
    EXPECT_EQ(q(t, 2, 20), Quality::failed);
    t.onResult(writeItem(6, 0, 1, 1), 42, kWrite, 30);
    EXPECT_EQ(q(t, 0, 30), Quality::failed);
    EXPECT_EQ(t.quality(0, 30).lastStatus, 42);
}

TEST(QualityTest, WithoutMultiStationEveryWriteIsDropped) {
    QualityTracker t(config({var("a", 6, "0", 1), var("b", 7, "0", 1)}));
    t.onWriteQueued(0, 1);
    t.onWriteQueued(1, 1);
    // The failed item addresses only "a", yet "b" in another area loses its queued write too:
    // without multiStation one abandonment drops the whole queue.
    t.onResult(writeItem(6, 0, 1), 42, kWrite, 10);
    EXPECT_EQ(q(t, 0, 10), Quality::failed);
    EXPECT_EQ(q(t, 1, 10), Quality::failed);
}

TEST(QualityTest, Names) {
    // EXPECT_STREQ compares the characters, where EXPECT_EQ on C strings would compare pointers.
    EXPECT_STREQ(qualityName(Quality::neverRead), "never read");
    EXPECT_STREQ(qualityName(Quality::writePending), "write pending");
}

}  // namespace
