// SPDX-License-Identifier: Apache-2.0
#include "driver_api.h"
#include "present.h"
#include "quality.h"
#include "../support/variables.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tarvik::host;

namespace {

const int kGood = tarvik::StatusCode::good, kRetry = tarvik::StatusCode::retrying, kNoReply = 41;
const int kCyclic = tarvik::SourceList::cyclic, kWrite = tarvik::SourceList::write;

using fixtures::var;

HostConfig config(std::initializer_list<VariableConfig> vars, bool multiStation = false) {
    HostConfig c;
    c.maxAgeMs = 1000;
    c.multiStation = multiStation;
    for (const auto &v : vars) c.variables.append(v);
    return c;
}

VarItem block(int type, int word, int count, int station = 0) {
    VarItem i;
    i.regType = type;
    i.startAddress = word;
    i.count = count;
    i.station = station;
    return i;
}

VarItem writeItem(int type, int start, int count, int station = 0) {
    VarItem i = block(type, start, count, station);
    i.isWrite = 1;
    return i;
}

// The variables placed by the driver's own address conversion.
const DriverApi &driver() {
    static DriverLibrary library;
    static const bool loaded = [] {
        std::string error;
        const bool ok = library.load(TARVIK_DRIVER_FILE, &error);
        if (!ok) ADD_FAILURE() << error;
        return ok;
    }();
    (void)loaded;
    return library.api();
}

struct Tracked {
    explicit Tracked(HostConfig c) : config(std::move(c)), index(config, firstUnits(driver(), config)), t(config, index) {}
    HostConfig config;
    VariableIndex index;
    QualityTracker t;
};

Quality q(const QualityTracker &t, int index, int64_t now) { return t.quality(index, now).quality; }

TEST(QualityTest, ReadsMakeAVariableGoodAndTimeOrFailureMakeItStale) {
    Tracked tRig(config({var("a", 6, "10", 2)}));
    QualityTracker &t = tRig.t;
    EXPECT_EQ(q(t, 0, 0), Quality::neverRead);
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
    t.onResult(block(6, 8, 8), kNoReply, kCyclic, 1400);
    EXPECT_EQ(q(t, 0, 1400), Quality::stale);  // failed since its last good read
    EXPECT_EQ(t.quality(0, 1400).lastGoodMs, 1300);
    t.onResult(block(6, 8, 8), tarvik::StatusCode::foreignGood, kCyclic, 1500);
    EXPECT_EQ(t.quality(0, 1500).lastGoodMs, 1300);  // stored nothing
}

TEST(QualityTest, OnlyOverlappingBlocksCount) {
    // Words 10..11 of area 2, and bits 0x13..0x14 of area 0 (word 1).
    Tracked tRig(config({var("w", 6, "10", 2), var("b", 0, "13", 2)}));
    QualityTracker &t = tRig.t;
    struct {
        VarItem item;
        Quality w, b;
    } steps[] = {
        {block(6, 12, 4), Quality::neverRead, Quality::neverRead},  // after the words
        {block(7, 10, 2), Quality::neverRead, Quality::neverRead},  // another area
        {block(4, 1, 1), Quality::neverRead, Quality::good},        // area 0 word view
        {block(2, 9, 3), Quality::good, Quality::good},             // area 2 bit view, words 9..11
    };
    for (const auto &s : steps) {
        t.onResult(s.item, kGood, kCyclic, 10);
        EXPECT_EQ(q(t, 0, 10), s.w) << s.item.regType << ":" << s.item.startAddress;
        EXPECT_EQ(q(t, 1, 10), s.b) << s.item.regType << ":" << s.item.startAddress;
    }
}

TEST(QualityTest, AVariableOverSeveralBlocksIsAsOldAsItsOldestPart) {
    Tracked tRig(config({var("long", 6, "0", 100)}));
    QualityTracker &t = tRig.t;
    t.onResult(block(6, 0, 64), kGood, kCyclic, 100);
    EXPECT_EQ(q(t, 0, 100), Quality::neverRead);  // words 64..99 still zeros
    t.onResult(block(6, 64, 36), kGood, kCyclic, 200);
    t.onResult(block(6, 0, 64), kGood, kCyclic, 300);
    EXPECT_EQ(t.quality(0, 300).lastGoodMs, 200);
    t.onResult(block(6, 64, 36), kNoReply, kCyclic, 400);
    t.onResult(block(6, 0, 64), kGood, kCyclic, 500);
    EXPECT_EQ(q(t, 0, 500), Quality::stale);
}

TEST(QualityTest, WritesArePendingUntilSettledAndFailedUntilReadBack) {
    Tracked tRig(config({var("a", 6, "10", 2), var("b", 6, "20", 1)}));
    QualityTracker &t = tRig.t;
    t.onResult(block(6, 8, 16), kGood, kCyclic, 0);
    t.onWriteQueued(0);
    t.onWriteQueued(0);
    EXPECT_EQ(q(t, 0, 1), Quality::writePending);
    EXPECT_EQ(q(t, 1, 1), Quality::good);
    // The acknowledgement of a write item is no read.
    t.onResult(writeItem(6, 10, 2), kGood, kWrite, 2);
    t.onWriteSettled(0, true);
    EXPECT_EQ(q(t, 0, 2), Quality::writePending);  // the second is still out
    t.onWriteSettled(0, false);
    EXPECT_EQ(q(t, 0, 3), Quality::failed);  // the local copy holds a value the controller lacks
    t.onResult(block(6, 20, 1), kGood, kCyclic, 4);
    EXPECT_EQ(q(t, 0, 4), Quality::failed);  // another block's read
    t.onResult(block(6, 8, 16), kGood, kCyclic, 5);
    EXPECT_EQ(q(t, 0, 5), Quality::good);
    t.onWriteQueued(1);
    t.onWriteSettled(1, false);
    t.onWriteQueued(1);
    t.onWriteSettled(1, true);  // a newer write written in full
    EXPECT_EQ(q(t, 1, 6), Quality::good);
    t.onWriteQueued(7);  // no such variable: ignored
}

TEST(QualityTest, StationsAreApartOnlyWithMultiStation) {
    Tracked multiRig(config({var("s1", 6, "0", 1, 1), var("s2", 6, "0", 1, 2)}, true));
    QualityTracker &multi = multiRig.t;
    multi.onResult(block(6, 0, 4, 1), kGood, kCyclic, 10);
    EXPECT_EQ(q(multi, 0, 10), Quality::good);
    EXPECT_EQ(q(multi, 1, 10), Quality::neverRead);
    Tracked singleRig(config({var("a", 6, "0", 1)}));
    QualityTracker &single = singleRig.t;
    single.onResult(block(6, 0, 4, 7), kGood, kCyclic, 10);  // the block's station is not compared
    EXPECT_EQ(q(single, 0, 10), Quality::good);
}

// A loss of the link stales what was read before it, of its station only;
// a write confirmed in full refreshes only the registers it carried.
TEST(QualityTest, LinkLossesAndConfirmedWritesMoveTheTimeOfWhatTheyCover) {
    Tracked rig(config({var("s1", 6, "0", 2, 1), var("s2", 6, "0", 1, 2), var("never", 6, "50", 1, 1)}, true));
    QualityTracker &t = rig.t;
    t.onResult(block(6, 0, 4, 1), kGood, kCyclic, 10);
    t.onResult(block(6, 0, 4, 2), kGood, kCyclic, 10);
    t.onLinkLost(1);
    EXPECT_EQ(q(t, 0, 11), Quality::stale);
    EXPECT_EQ(q(t, 1, 11), Quality::good);
    EXPECT_EQ(q(t, 2, 11), Quality::neverRead);  // nothing shown to call stale
    t.onResult(block(6, 0, 4, 1), kGood, kCyclic, 20);
    EXPECT_EQ(q(t, 0, 20), Quality::good);
    t.onWriteQueued(0);
    t.onWriteSettled(0, true, Span{2, 1, 0, 16}, 500);  // word 0 of its 2
    EXPECT_EQ(t.quality(0, 500).lastGoodMs, 20);  // word 1 was last read at 20
    t.onWriteQueued(0);
    t.onWriteSettled(0, true, rig.index.span(0), 600);
    EXPECT_EQ(t.quality(0, 600).lastGoodMs, 600);
}

// Passes longer than half the bound widen it: a value read every pass is
// never stale for that alone.
TEST(QualityTest, TheStaleBoundGrowsWithThePass) {
    Tracked rig(config({var("a", 6, "0", 1)}));  // maxAgeMs 1000
    QualityTracker &t = rig.t;
    t.onResult(block(6, 0, 1), kGood, kCyclic, 0);
    EXPECT_EQ(q(t, 0, 1500), Quality::stale);
    t.setPassMs(1200);
    EXPECT_EQ(t.staleAfterMs(), 2400);
    EXPECT_EQ(q(t, 0, 1500), Quality::good);
    EXPECT_EQ(q(t, 0, 2401), Quality::stale);
    t.setPassMs(100);
    EXPECT_EQ(t.staleAfterMs(), 1000);
}

// The journal names a variable when a read may show something new: not
// when a good one is read again with the very bytes of the block's last reply.
TEST(QualityTest, TheJournalSkipsReadsThatChangeOnlyTheAge) {
    Tracked rig(config({var("a", 6, "10", 2)}));  // maxAgeMs 1000
    QualityTracker &t = rig.t;
    uint64_t cursor = 0;
    auto journaled = [&] {
        std::vector<int> out;
        bool all = false;
        cursor = t.changes(cursor, &out, &all);
        return all || std::find(out.begin(), out.end(), 0) != out.end();
    };
    journaled();
    struct Step {
        const char *what;
        int status;
        bool sameBytes;
        int64_t at;
        bool named;
    } steps[] = {{"first good read", kGood, true, 100, true},
                 {"same bytes again", kGood, true, 200, false},
                 {"new bytes", kGood, false, 300, true},
                 {"same bytes, but older than maxAgeMs meanwhile", kGood, true, 1400, true},
                 {"no reply", kNoReply, false, 1500, true},
                 {"same bytes after a failure", kGood, true, 1600, true},
                 {"same bytes, settled again", kGood, true, 1700, false}};
    for (const Step &s : steps) {
        t.onResult(block(6, 8, 8), s.status, kCyclic, s.at, s.sameBytes);
        EXPECT_EQ(journaled(), s.named) << s.what;
    }
    t.onLinkLost(0);
    EXPECT_TRUE(journaled());
    t.onResult(block(6, 8, 8), kGood, kCyclic, 1800, true);
    EXPECT_TRUE(journaled()) << "same bytes after the link was lost";
    t.onWriteQueued(0);
    EXPECT_TRUE(journaled());
    t.onResult(block(6, 8, 8), kGood, kCyclic, 1900, true);
    EXPECT_TRUE(journaled()) << "same bytes while a write is pending";
}

// Ageing is found without a question per variable: the last good reads in
// a window, a value over several blocks by its oldest part, and the
// earliest read after the window (when the next value may age).
TEST(QualityTest, TheLastGoodReadsInAWindowSayWhatAged) {
    Tracked rig(config({var("a", 6, "0", 1), var("long", 6, "10", 100), var("never", 6, "500", 1)}));
    QualityTracker &t = rig.t;
    t.onResult(block(6, 0, 64), kGood, kCyclic, 100);   // a and long's words 10..63
    t.onResult(block(6, 64, 46), kGood, kCyclic, 300);  // the rest of long
    t.onResult(block(6, 0, 64), kGood, kCyclic, 400);
    t.onResult(block(6, 0, 64), kNoReply, kCyclic, 450);  // a failure moves no read time
    struct Case {
        int64_t since, before;
        std::vector<int> aged;
        int64_t next;
    } cases[] = {{0, 300, {}, 300}, {0, 301, {1}, 400}, {301, 500, {0}, INT64_MAX}, {0, 1000, {0, 1}, INT64_MAX}};
    for (const Case &c : cases) {
        std::vector<int> aged;
        EXPECT_EQ(t.readGoodBetween(c.since, c.before, &aged), c.next) << c.since << ".." << c.before;
        EXPECT_EQ(aged, c.aged) << c.since << ".." << c.before;
    }
    t.onWriteQueued(1);
    t.onWriteSettled(1, true, rig.index.span(1), 900);  // confirmed whole: as new as the confirmation
    std::vector<int> aged;
    EXPECT_EQ(t.readGoodBetween(0, 900, &aged), 900);
    EXPECT_EQ(aged, std::vector<int>{0});
}

VariableConfig wide(const char *name, int type, const char *address, int count, DataFormat format) {
    VariableConfig v = var(name, type, address, count);
    v.format.type = format;
    return v;
}

using Parts = std::vector<std::pair<int64_t, int64_t>>;

// Where the cyclic blocks cut a wide value; one-register values never count.
TEST(QualityTest, AValueIsSplitWhenABlockEdgeFallsInsideIt) {
    const DataFormat f32 = DataFormat::float32;
    struct Case {
        VariableConfig v;
        bool split;
        Parts parts;
    } cases[] = {
        {wide("at99", 6, "99", 2, f32), true, {{99, 99}, {100, 100}}},
        {wide("at98", 6, "98", 2, f32), false, {}},
        {wide("pair98", 6, "98", 4, f32), false, {}},  // two whole floats, one per block
        {wide("pair97", 6, "97", 4, f32), true, {{97, 99}, {100, 100}}},
        {wide("text", 6, "95", 20, DataFormat::string), true, {{95, 99}, {100, 109}, {110, 114}}},
        {wide("int16s", 6, "99", 2, DataFormat::int16), false, {}},
        {var("words", 6, "99", 2), false, {}},
        {var("bits", 2, "99F", 2), false, {}},  // bits 1599..1600: words 99 and 100
        {wide("hex", 4, "63", 2, DataFormat::uint32), true, {{99, 99}, {100, 100}}},  // area 0 word 99
    };
    HostConfig c = config({});
    for (const Case &k : cases) c.variables.append(k.v);
    Tracked rig(c);
    QualityTracker &t = rig.t;
    const int n = c.variables.size();
    // A failed record still tells where its block lies; a one-shot read
    // (another request of its own) is no cyclic block.
    t.onResult(block(6, 96, 3), kGood, tarvik::SourceList::onceRead, 5);
    for (int type : {6, 4}) {
        t.onResult(block(type, 0, 100), kGood, kCyclic, 10);
        if (type == 6) {
            EXPECT_FALSE(t.splitRead(4).complete);  // the string's last part is still to come
        }
        t.onResult(block(type, 100, 10), kNoReply, kCyclic, 20);
        t.onResult(block(type, 110, 90), kRetry, kCyclic, 30);
    }
    for (int i = 0; i < n; ++i) {
        const SplitRead s = t.splitRead(i);
        EXPECT_EQ(s.split, cases[i].split) << qPrintable(c.variables[i].name);
        EXPECT_EQ(s.parts, cases[i].parts) << qPrintable(c.variables[i].name);
        EXPECT_EQ(splitNote(c.variables[i], s).isEmpty(), !s.split);
    }
    EXPECT_TRUE(t.splitRead(4).complete);
    EXPECT_EQ(splitNote(c.variables[0], t.splitRead(0)),
              "at99: float32 at 6:99 is read in 2 requests (words 99, 100); its parts may come from different "
              "moments; a maxBlockWords that puts it in one block avoids this");
    EXPECT_TRUE(splitNote(c.variables[8], t.splitRead(8)).contains("at 4:63 is read in 2 requests (words 63, 64)"));
}

// A search started from the last one's end finds what a full search finds,
// whatever order the blocks come in; a long variable makes maxEnd jump.
TEST(QualityTest, AnIndexSearchFromAHintFindsWhatAFullSearchFinds) {
    HostConfig c = config({var("long", 6, "5", 20), var("other", 7, "0", 4)});
    for (int w = 0; w < 40; w += 3)
        c.variables.append(var(qPrintable(QString("v%1").arg(w)), 6, qPrintable(QString::number(w)), 3));
    Tracked rig(c);
    const std::pair<int, int> blocks[] = {{0, 6}, {6, 6}, {12, 9}, {21, 20}, {0, 3}, {30, 3}, {4, 2},
                                          {26, 1}, {26, 1}, {39, 5}, {50, 2}, {1, 60}, {2, 2}};
    size_t hint = 0;
    for (int type : {6, 7, 6}) {
        for (const auto &b : blocks) {
            const Span s = itemSpan(block(type, b.first, b.second), false);
            std::vector<int> full, hinted;
            rig.index.forEachOverlap(s, [&](int i) { full.push_back(i); });
            rig.index.forEachOverlap(s, [&](int i) { hinted.push_back(i); }, &hint);
            EXPECT_EQ(hinted, full) << type << ":" << b.first << "+" << b.second;
        }
    }
}

TEST(QualityTest, Names) {
    EXPECT_STREQ(qualityName(Quality::neverRead), "never read");
    EXPECT_STREQ(qualityName(Quality::writePending), "write pending");
}

}  // namespace
