// SPDX-License-Identifier: Apache-2.0
// Write outcomes and read completion, from result records alone: each
// scenario is the sequence of records the driver gives for it.
#include "read_tracker.h"
#include "write_tracker.h"
#include "../support/variables.h"

#include <gtest/gtest.h>

using namespace tarvik::host;

namespace {

constexpr int kCyclic = tarvik::SourceList::cyclic, kWrite = tarvik::SourceList::write;
constexpr int kGood = tarvik::StatusCode::good, kNoReply = tarvik::StatusCode::noReply + 1;  // 41

ExchangeEvent record(int sourceList, int status, int requestId, int regType, int start, int count, int station = 0,
                     bool newChoice = true, bool sent = true) {
    ExchangeEvent ev;
    ev.sent = sent;
    ev.sourceList = sourceList;
    ev.status = status;
    ev.newChoice = newChoice;
    ev.item.requestId = requestId;
    ev.item.regType = regType;
    ev.item.startAddress = start;
    ev.item.count = count;
    ev.item.station = station;
    return ev;
}

struct Queued {
    int station, regType, first, count, requestId;
    QByteArray values;
};

class WriteTrackerTest : public ::testing::Test {
protected:
    WriteTracker make(bool multi = false, int requeues = 0) {
        return WriteTracker(multi, requeues, [this](int st, int rt, int first, int count, const QByteArray &v, int id) {
            queued.push_back({st, rt, first, count, id, v});
            return refuse ? 0 : 1;
        });
    }
    // The records of a bit write: one item per bit, in order.
    void bitRecords(WriteTracker &w, const Queued &q, int from, int to, int status = kGood) {
        for (int b = from; b < to; ++b) w.exchanged(record(kWrite, status, q.requestId, q.regType, q.first + b, 1));
    }
    std::vector<Queued> queued;
    bool refuse = false;
};

TEST_F(WriteTrackerTest, AllPiecesConfirmedIsWritten) {
    WriteTracker w = make();
    int t = w.add(0, 6, 200, 20, QByteArray(40, 'x'));
    EXPECT_EQ(w.report(t).state, WriteReport::State::pending);
    w.submit();
    ASSERT_EQ(queued.size(), 1u);
    w.exchanged(record(kWrite, kGood, queued[0].requestId, 6, 200, 16));
    EXPECT_FALSE(w.report(t).final());
    // A record of another write, and a retry, change nothing.
    w.exchanged(record(kWrite, kGood, 12345, 6, 216, 4));
    w.exchanged(record(kWrite, tarvik::StatusCode::retrying, queued[0].requestId, 6, 216, 4));
    EXPECT_FALSE(w.report(t).final());
    w.exchanged(record(kWrite, kGood, queued[0].requestId, 6, 216, 4));
    EXPECT_EQ(w.report(t).state, WriteReport::State::written);
    EXPECT_EQ(w.report(t).text, "written");
}

TEST_F(WriteTrackerTest, AnAbandonmentDropsTheRestAndSaysWhich) {
    WriteTracker w = make();
    int t = w.add(0, 0, 0x40, 16, QByteArray(16, 1));
    w.submit();
    bitRecords(w, queued[0], 0, 6);
    w.exchanged(record(kWrite, kNoReply, queued[0].requestId, 0, 0x46, 1));
    WriteReport r = w.report(t);
    EXPECT_EQ(r.state, WriteReport::State::partlyWritten);
    EXPECT_EQ(r.failureStatus, kNoReply);
    EXPECT_EQ(r.text.toStdString(),
              "partly written: bits 0-5 written; bits 6 not confirmed, perhaps applied: its request was abandoned (status 41, no "
              "reply, kind 0); bits 7-15 dropped by an abandonment (status 41, no reply, kind 0)");
}

TEST_F(WriteTrackerTest, DroppedPartsAreQueuedAgainUpToTheLimit) {
    WriteTracker w = make(false, 1);
    QByteArray values;
    for (int i = 0; i < 10; ++i) values.append(char(i)).append('\0');
    int t = w.add(0, 6, 300, 10, values);
    w.submit();
    // The abandonment of a cyclic read that was on the wire (chosen
    // before the write was queued) drops the whole waiting write.
    w.exchanged(record(kCyclic, kNoReply, -1, 6, 0, 4, 0, /*newChoice=*/false));
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].first, 300);
    EXPECT_EQ(queued[1].count, 10);
    EXPECT_EQ(queued[1].values, values);
    EXPECT_EQ(w.report(t).state, WriteReport::State::pending);
    EXPECT_EQ(w.report(t).requeues, 1);
    w.exchanged(record(kWrite, kGood, queued[1].requestId, 6, 300, 10));
    EXPECT_EQ(w.report(t).text, "written (re-queued 1 time)");

    // The limit reached, a second drop is final.
    int u = w.add(0, 6, 300, 2, values.left(4));
    w.submit();
    w.exchanged(record(kCyclic, kNoReply, -1, 6, 0, 4, 0, false));
    w.exchanged(record(kCyclic, kNoReply, -1, 6, 0, 4, 0, false));
    EXPECT_EQ(queued.size(), 4u);
    EXPECT_EQ(w.report(u).state, WriteReport::State::notWritten);
    EXPECT_TRUE(w.report(u).text.startsWith("not written: dropped by an abandonment")) << qPrintable(w.report(u).text);
}

// A part whose every try fell while there was no connection cannot have
// been applied: it is not sent, and queued again like a dropped part. One
// try on the wire is enough to leave it in doubt.
TEST_F(WriteTrackerTest, APartThatNeverLeftTheHostIsNotSentAndQueuedAgain) {
    constexpr int kRetrying = tarvik::StatusCode::retrying;
    struct Case {
        const char *what;
        std::vector<bool> triesSent;  // the last try gives up
        int requeueLimit;
        const char *text;
    } cases[] = {
        {"never sent, queued again and written", {false, false, false}, 1, "written (re-queued 1 time)"},
        {"never sent, no re-queue left", {false, false}, 0,
         "not written: not sent: no connection to the controller (status 41, no reply, kind 0)"},
        {"sent once, then no connection", {true, false, false}, 1,
         "not written: not confirmed, perhaps applied: its request was abandoned (status 41, no reply, kind 0)"},
    };
    for (const Case &c : cases) {
        queued.clear();
        WriteTracker w = make(false, c.requeueLimit);
        int t = w.add(0, 6, 40, 1, "ab");
        w.submit();
        for (size_t i = 0; i < c.triesSent.size(); ++i) {
            const bool last = i + 1 == c.triesSent.size();
            w.exchanged(record(kWrite, last ? kNoReply : kRetrying, queued[0].requestId, 6, 40, 1, 0, i == 0,
                               c.triesSent[i]));
        }
        if (queued.size() == 2) w.exchanged(record(kWrite, kGood, queued[1].requestId, 6, 40, 1));
        EXPECT_EQ(queued.size(), c.text[0] == 'w' ? 2u : 1u) << c.what;
        EXPECT_EQ(w.report(t).text.toStdString(), c.text) << c.what;
        EXPECT_TRUE(w.report(t).final()) << c.what;
    }
}

TEST_F(WriteTrackerTest, OnlyTheFailedStationsWritesAreDroppedWithSeveralStations) {
    WriteTracker w = make(true);
    int one = w.add(1, 6, 10, 1, "ab"), three = w.add(3, 6, 10, 1, "cd");
    w.submit();
    w.exchanged(record(kCyclic, kNoReply, -1, 6, 0, 4, /*station=*/3, /*newChoice=*/false));
    EXPECT_EQ(w.report(three).state, WriteReport::State::notWritten);
    EXPECT_FALSE(w.report(one).final());
    w.exchanged(record(kWrite, kGood, queued[0].requestId, 6, 10, 1, 1));
    EXPECT_EQ(w.report(one).state, WriteReport::State::written);
}

TEST_F(WriteTrackerTest, AWriteMergedIntoByANewerOneIsReplaced) {
    WriteTracker w = make();
    int older = w.add(0, 6, 10, 1, "ab");
    w.submit();
    int newer = w.add(0, 6, 10, 1, "cd");
    w.submit();
    w.exchanged(record(kWrite, kGood, queued[1].requestId, 6, 10, 1));
    EXPECT_EQ(w.report(newer).state, WriteReport::State::written);
    EXPECT_EQ(w.report(older).state, WriteReport::State::notWritten);
    EXPECT_EQ(w.report(older).text, "not written: replaced by a newer write");
}

// 20 bits of which the driver builds requests for 16: the other four leave
// the write list without a record. Once a cyclic read is chosen short of a
// full streak of writes, the list was empty.
TEST_F(WriteTrackerTest, PartsTheDriverNeverSentEndTheWriteAsNotSent) {
    WriteTracker w = make();
    int t = w.add(0, 2, 655350, 20, QByteArray(20, 1));
    w.submit();
    for (int b = 0; b < 16; ++b) {
        bitRecords(w, queued[0], b, b + 1);
        if (b % 5 == 4) w.exchanged(record(kCyclic, kGood, -1, 6, 0, 4));  // after five writes: no evidence
    }
    EXPECT_FALSE(w.report(t).final());
    for (int i = 0; i < 4; ++i) w.nothingBuilt(kWrite);  // declined: still counted in the streak
    w.exchanged(record(kCyclic, kGood, -1, 6, 0, 4));
    EXPECT_FALSE(w.report(t).final());
    w.exchanged(record(kCyclic, kGood, -1, 6, 0, 4));
    WriteReport r = w.report(t);
    EXPECT_EQ(r.state, WriteReport::State::partlyWritten);
    EXPECT_EQ(r.text, "partly written: bits 0-15 written; bits 16-19 not sent: the driver built no request for it");
}

TEST_F(WriteTrackerTest, WritesWithoutAnOutcomeAreBounded) {
    WriteTracker w = make();
    for (size_t i = 0; i < WriteTracker::kMaxOpen; ++i) ASSERT_GT(w.add(0, 6, 10, 1, "ab"), 0);
    EXPECT_EQ(w.add(0, 6, 10, 1, "ab"), 0);
    w.submit();
    w.exchanged(record(kCyclic, kNoReply, -1, 6, 0, 4, 0, false));  // every one dropped: final
    EXPECT_EQ(w.open(), 0u);
    EXPECT_GT(w.add(0, 6, 10, 1, "ab"), 0);
}

TEST_F(WriteTrackerTest, ARefusedWriteIsFinalAtOnce) {
    refuse = true;
    WriteTracker w = make();
    int t = w.add(0, 6, 10, 1, "ab");
    w.submit();
    EXPECT_EQ(w.report(t).state, WriteReport::State::refused);
    EXPECT_EQ(w.report(t + 1).state, WriteReport::State::unknown);
}

using fixtures::var;

TEST(ReadTrackerTest, EveryWordGoodSinceThePassBeganAndDeadStationsFail) {
    HostConfig cfg;
    cfg.multiStation = true;
    cfg.frameFormat = 1;
    cfg.variables = {var("a", 6, "0", 20, 1), var("b", 2, "100F", 2, 1), var("c", 6, "0", 4, 7)};
    // b: bits 1615..1616, words 100 and 101 of area 2.
    ReadTracker r(cfg, {0, 100 * 16 + 15, 0});
    r.exchanged(record(kCyclic, kGood, -1, 6, 0, 16, 1));
    EXPECT_EQ(r.state(0), ReadState::pending);  // 16 of 20 words
    r.exchanged(record(kCyclic, tarvik::StatusCode::foreignGood, -1, 6, 16, 4, 1));  // not stored: not read
    EXPECT_EQ(r.state(0), ReadState::pending);
    r.exchanged(record(kCyclic, kGood, -1, 6, 16, 4, 1));
    EXPECT_EQ(r.state(0), ReadState::read);
    r.exchanged(record(kCyclic, kGood, -1, 2, 100, 2, 1));
    EXPECT_EQ(r.state(1), ReadState::read);
    // Station 7 is dead: abandoned twice, and the read is over.
    r.exchanged(record(kCyclic, kNoReply, -1, 6, 0, 4, 7));
    EXPECT_FALSE(r.finished());
    r.exchanged(record(kCyclic, tarvik::StatusCode::retrying, -1, 6, 0, 4, 7));
    r.exchanged(record(kCyclic, kNoReply, -1, 6, 0, 4, 7));
    EXPECT_EQ(r.state(2), ReadState::failed);
    EXPECT_TRUE(r.finished());
    EXPECT_FALSE(r.allRead());
    r.begin();
    EXPECT_EQ(r.state(0), ReadState::pending);
    EXPECT_EQ(r.state(2), ReadState::pending);
}

}  // namespace
