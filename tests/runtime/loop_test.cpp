// SPDX-License-Identifier: Apache-2.0
// The communication loop against a scripted driver, transport and clock:
// no sockets and no sleeping.
#include "backoff.h"
#include "comm_loop.h"

#include <gtest/gtest.h>

#include <deque>

using namespace tarvik::host;

namespace {

// --- a driver with one packet that is always pending ---
struct FakeDriver {
    RequestPacket packet;
    ResultRecord result;
    std::vector<int> lengths;  // every DataCom length, in order
};
FakeDriver *g_driver = nullptr;

RequestPacket *fakeComCommunication() { return &g_driver->packet; }
ResultRecord *fakeDataCom(QByteArray *reply, int length) {
    EXPECT_EQ(reply->size(), std::min(length, int(reply->size())));
    g_driver->lengths.push_back(length);
    g_driver->result.currentItem.status = length == g_driver->packet.replyLength ? 1 : 0;
    return &g_driver->result;
}

// --- a transport that follows a script and logs what the loop did ---
class ScriptedTransport : public Transport {
public:
    struct Reply {
        size_t bytes;        // how many bytes arrive
        bool lost = false;   // then the connection drops
        size_t extra = 0;    // surplus bytes that come with the reply
        bool unread = false;  // lost: the peer had closed before the request came
    };
    explicit ScriptedTransport(bool stream) : stream_(stream) {}

    std::deque<bool> opens;  // result of each open(); true once empty
    std::deque<Reply> replies;
    size_t waitingBeforeSend = 0;  // bytes waiting before the next send
    bool silent = false;           // once the script ends: never answer
    size_t surplus = 0;            // once the script ends: bytes too many
    std::vector<std::string> log;
    std::vector<int64_t> openTimes;
    Clock *clock = nullptr;

    bool open(int, std::string *error) override {
        if (clock) openTimes.push_back(clock->nowMs());
        bool ok = opens.empty() || opens.front();
        if (!opens.empty()) opens.pop_front();
        log.push_back(ok ? "open" : "open failed");
        if (!ok) *error = "refused";
        open_ = ok;
        return ok;
    }
    void close() override {
        if (open_) log.push_back("close");
        open_ = closedByPeer = false;
    }
    bool closedByPeer = false;  // the peer's end is closed (until reopened)
    bool peerClosed() const override { return closedByPeer; }
    bool isOpen() const override { return open_; }
    bool isStream() const override { return stream_; }
    bool send(const uint8_t *, size_t) override {
        log.push_back("send");
        return true;
    }
    void receive(std::vector<uint8_t> *reply, size_t expected, int timeoutMs, bool *lost) override {
        Reply r = replies.empty() ? (silent ? Reply{0} : Reply{expected + surplus}) : replies.front();
        if (!replies.empty()) replies.pop_front();
        if (clock && r.bytes < expected && !r.lost) clock->waitMs(timeoutMs);  // the wait runs out
        reply->assign(r.bytes + r.extra, 0xAA);
        *lost = r.lost;
        unread_ = r.unread;
    }
    bool requestUnread() const override { return unread_; }
    size_t discardWaiting() override {
        size_t n = waitingBeforeSend;
        waitingBeforeSend = 0;
        if (n) log.push_back("discard " + std::to_string(n));
        return n;
    }
    bool noisy = false;  // a drain never goes quiet
    size_t drainUntilQuiet(int, int, bool *quiet) override {
        log.push_back("drain");
        *quiet = !noisy;
        return 0;
    }

private:
    bool stream_;
    bool open_ = false;
    bool unread_ = false;
};

class FakeClock : public Clock {
public:
    int64_t now = 0;
    int64_t nowMs() override { return now; }
    void waitMs(int64_t ms) override { now += std::max<int64_t>(ms, 0); }
    void wake() override {}
};

// Jitter pinned to the top of its range, so delays are the nominal ones.
Backoff nominalBackoff() { return Backoff(50, 5000, [] { return 1.0; }); }

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver.packet.frame = QByteArray(30, '\0');
        driver.packet.frameLength = 30;
        driver.packet.replyLength = 38;
        g_driver = &driver;
        api.ComCommunication = fakeComCommunication;
        api.DataCom = fakeDataCom;
    }
    void TearDown() override { g_driver = nullptr; }

    CommLoop makeLoop(Transport &t, int timeoutMs = 100) {
        return CommLoop(api, t, clock, nominalBackoff(), timeoutMs, nullptr);
    }

    FakeDriver driver;
    DriverApi api;
    FakeClock clock;
};

TEST(BackoffTest, DoublesFrom50msToA5sCapWithinItsJitterRange) {
    const int64_t nominal[] = {50, 100, 200, 400, 800, 1600, 3200, 5000, 5000};
    Backoff top(50, 5000, [] { return 1.0; }), bottom(50, 5000, [] { return 0.0; });
    for (int64_t n : nominal) {
        EXPECT_EQ(top.next(), n);
        EXPECT_EQ(bottom.next(), n / 2);
    }
    top.reset();
    EXPECT_EQ(top.next(), 50);

    Backoff random;  // the default jitter source stays inside the range
    for (int64_t n : nominal) {
        int64_t d = random.next();
        EXPECT_GE(d, n / 2);
        EXPECT_LE(d, n);
    }
}

TEST_F(LoopTest, RefusedConnectionIsRetriedOnTheBackoffScheduleWhileFailuresAreFed) {
    ScriptedTransport t(true);
    t.clock = &clock;
    t.opens = {false, false, false, false};  // then accepted
    CommLoop loop = makeLoop(t, 100);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(loop.step());

    // Attempts at 0, then 50, 100, 200 and 400 ms after each failure.
    EXPECT_EQ(t.openTimes, (std::vector<int64_t>{0, 50, 150, 350, 750}));
    // One failed reply per time-out while unreachable, then the real one.
    EXPECT_EQ(driver.lengths, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 38}));
    LoopCounters c = loop.counters();
    EXPECT_EQ(c.notSent, 7u);
    EXPECT_EQ(c.connectFailures, 4u);
    EXPECT_EQ(c.statusCounts[0], 7u);
    EXPECT_EQ(c.statusCounts[1], 1u);
}

TEST_F(LoopTest, GoodReplyResetsTheBackoff) {
    ScriptedTransport t(true);
    t.clock = &clock;
    t.opens = {false, false, true, false};
    t.replies = {{38}, {0, true}};  // a good reply, then the peer closes
    CommLoop loop = makeLoop(t, 1000);
    for (int i = 0; i < 3; ++i) loop.step();
    // 0 fail, 50 fail, 150 ok; lost after a reply: reopened after the
    // first delay again (200), refused, then 100 ms later.
    EXPECT_EQ(t.openTimes, (std::vector<int64_t>{0, 50, 150, 200, 300}));
}

// Against a controller that accepts and never answers, or answers with the
// wrong length, every reconnect waits its turn on the back-off.
TEST_F(LoopTest, NoConnectionStormWhateverTheCause) {
    struct Case {
        const char *what;
        bool silent;
        size_t surplus;
    } cases[] = {{"accepts, never answers", true, 0}, {"answers one byte too long", false, 1}};
    for (const Case &c : cases) {
        ScriptedTransport t(true);
        t.clock = &clock;
        t.silent = c.silent;
        t.surplus = c.surplus;
        clock.now = 0;
        CommLoop loop = makeLoop(t, 100);
        while (clock.now < 20000) loop.step();
        // 50 ms doubling to the 5 s cap: about ten connections in 20 s,
        // where one per request would be hundreds.
        EXPECT_LE(t.openTimes.size(), 12u) << c.what;
        for (size_t i = 1; i < t.openTimes.size(); ++i)
            EXPECT_GE(t.openTimes[i] - t.openTimes[i - 1], std::min<int64_t>(50 << (i - 1), 5000)) << c.what;
    }
}

TEST_F(LoopTest, PeerThatClosesBeforeAnyReplyIsReopenedWithBackoff) {
    ScriptedTransport t(true);
    t.clock = &clock;
    t.replies = {{0, true}, {0, true}, {0, true}};
    CommLoop loop = makeLoop(t, 1000);
    for (int i = 0; i < 3; ++i) loop.step();
    EXPECT_EQ(t.openTimes, (std::vector<int64_t>{0, 50, 150}));
    EXPECT_EQ(driver.lengths, (std::vector<int>{0, 0, 0}));
}

// A controller that closes its end after a reply (after so many requests,
// or when idle) is reopened before the next send, at once and without a
// failed exchange; one that closes before it ever answered waits its turn.
TEST_F(LoopTest, PeerThatClosedInStepIsReopenedAtOnceWithoutAFailure) {
    const struct {
        const char *what;
        std::vector<ScriptedTransport::Reply> replies;
        bool closedBeforeFirst;
        std::vector<int> lengths;
        std::vector<int64_t> openTimes;
        uint64_t peerCloses;
    } cases[] = {
        {"closed after a reply", {{38}, {38}}, false, {38, 38}, {0, 0}, 1},
        {"closed before any reply", {{0, true}, {38}}, true, {0, 38}, {0, 50}, 0},
    };
    for (const auto &c : cases) {
        driver.lengths.clear();
        clock.now = 0;
        ScriptedTransport t(true);
        t.clock = &clock;
        t.replies = {c.replies.begin(), c.replies.end()};
        CommLoop loop = makeLoop(t, 1000);
        t.closedByPeer = c.closedBeforeFirst;
        loop.step();
        t.closedByPeer = true;
        loop.step();
        EXPECT_EQ(driver.lengths, c.lengths) << c.what;
        EXPECT_EQ(t.openTimes, c.openTimes) << c.what;
        EXPECT_EQ(loop.counters().peerCloses, c.peerCloses) << c.what;
    }
}

// A close that came with the request: when the controller never read it
// (it had closed after its last reply) the request goes again at once on a
// new connection, once; when it may have read it, the driver hears of the
// failure and retries by its own rules.
TEST_F(LoopTest, ARequestTheClosingPeerNeverReadIsSentAgainOnce) {
    using R = ScriptedTransport::Reply;
    const struct {
        const char *what;
        std::vector<R> replies;
        std::vector<int> lengths;
        std::vector<std::string> log;
    } cases[] = {
        {"unread, then answered", {{38}, {0, true, 0, true}, {38}}, {38, 38},
         {"open", "send", "send", "close", "open", "send"}},
        {"read, then closed", {{38}, {0, true}, {38}}, {38, 0}, {"open", "send", "send", "close"}},
        {"unread twice", {{38}, {0, true, 0, true}, {0, true, 0, true}}, {38, 0},
         {"open", "send", "send", "close", "open", "send", "close"}},
    };
    for (const auto &c : cases) {
        driver.lengths.clear();
        ScriptedTransport t(true);
        t.replies = {c.replies.begin(), c.replies.end()};
        CommLoop loop = makeLoop(t);
        loop.step();
        loop.step();
        EXPECT_EQ(driver.lengths, c.lengths) << c.what;
        EXPECT_EQ(t.log, c.log) << c.what;
    }
}

// What the loop does around one reply on each kind of transport.
struct ReplyCase {
    const char *what;
    bool stream;
    size_t waitingBeforeSend;
    ScriptedTransport::Reply first;
    int lengthGiven;
    std::vector<std::string> log;  // for two packets
};

TEST_F(LoopTest, AReplyIsOnlyTakenWhileItsRequestIsOutstanding) {
    const ReplyCase cases[] = {
        {"stream, good reply: connection kept", true, 0, {38}, 38, {"open", "send", "send"}},
        {"stream, time-out: reopened before the retry", true, 0, {0}, 0, {"open", "send", "close", "open", "send"}},
        {"stream, partial reply: reopened", true, 0, {10}, 10, {"open", "send", "close", "open", "send"}},
        {"stream, over-long reply: refused by length, reopened",
         true, 0, {38, false, 3}, 41, {"open", "send", "close", "open", "send"}},
        {"stream, bytes waiting before a send: reopened",
         true, 5, {38}, 38, {"open", "discard 5", "close", "open", "send", "send"}},
        {"datagram, good reply: socket kept", false, 0, {38}, 38, {"open", "send", "send"}},
        {"datagram, waiting datagram discarded", false, 5, {38}, 38, {"open", "discard 5", "send", "send"}},
        {"datagram, time-out: socket replaced", false, 0, {0}, 0, {"open", "send", "close", "open", "send"}},
        {"datagram, wrong length: taken as it is", false, 0, {39}, 39, {"open", "send", "send"}},
    };
    for (const auto &c : cases) {
        driver.lengths.clear();
        ScriptedTransport t(c.stream);
        t.waitingBeforeSend = c.waitingBeforeSend;
        t.replies = {c.first, {38}};
        CommLoop loop = makeLoop(t);
        loop.step();
        loop.step();
        EXPECT_EQ(driver.lengths, (std::vector<int>{c.lengthGiven, 38})) << c.what;
        EXPECT_EQ(t.log, c.log) << c.what;
    }
}

// A reply sent twice shows on a stream as surplus after a reply, or as bytes
// waiting before the next send. After a good reply that costs the exchange
// it lands on and a drain until the stream is quiet, not the connection; a
// second sign in a row, or a drain that never goes quiet, reopens it (on the
// back-off). Each sign is counted.
TEST_F(LoopTest, ACopyOnAStreamCostsItsExchangeAndADrain) {
    using R = ScriptedTransport::Reply;
    const struct {
        const char *what;
        std::vector<R> replies;
        size_t waitingAfterFirst;
        bool noisy;
        std::vector<int> lengths;
        std::vector<std::string> log;
        uint64_t duplicates;
    } cases[] = {
        {"surplus after a good reply", {{38}, {38, false, 38}, {38}}, 0, false, {38, 76, 38},
         {"open", "send", "send", "drain", "send"}, 1},
        {"bytes waiting before a send", {{38}, {38}, {38}}, 38, false, {38, 38, 38},
         {"open", "send", "discard 38", "drain", "send", "send"}, 1},
        {"surplus twice in a row", {{38}, {38, false, 38}, {38, false, 38}}, 0, false, {38, 76, 76},
         {"open", "send", "send", "drain", "send", "close", "open"}, 2},
        {"a drain that never goes quiet", {{38}, {38, false, 38}, {38}}, 0, true, {38, 76, 38},
         {"open", "send", "send", "drain", "close", "open", "send"}, 1},
    };
    for (const auto &c : cases) {
        driver.lengths.clear();
        ScriptedTransport t(true);
        t.noisy = c.noisy;
        t.replies = {c.replies.begin(), c.replies.end()};
        CommLoop loop = makeLoop(t);
        loop.step();
        t.waitingBeforeSend = c.waitingAfterFirst;
        loop.step();
        loop.step();
        EXPECT_EQ(driver.lengths, c.lengths) << c.what;
        EXPECT_EQ(t.log, c.log) << c.what;
        EXPECT_EQ(loop.counters().duplicates, c.duplicates) << c.what;
    }
}

TEST_F(LoopTest, NothingToSendWaitsAndDoesNotCallDataCom) {
    api.ComCommunication = [] { return static_cast<RequestPacket *>(nullptr); };
    ScriptedTransport t(true);
    CommLoop loop = makeLoop(t);
    EXPECT_FALSE(loop.step());
    EXPECT_GT(clock.now, 0);
    EXPECT_TRUE(driver.lengths.empty());
    EXPECT_TRUE(t.log.empty());
}

// Three cyclic blocks, one request each; a pass is the three of them.
TEST_F(LoopTest, PacingSpacesCyclicRequestsAndPasses) {
    struct Case {
        const char *what;
        int intervalMs;
        double maxRate;
        std::vector<int64_t> starts;  // when each of 7 requests went out
    } cases[] = {
        {"flat out only when asked for", 0, 0, {0, 0, 0, 0, 0, 0, 0}},
        {"rate cap", 0, 50, {0, 20, 40, 60, 80, 100, 120}},
        // The first pass is learnt; from then on passes start 1 s apart.
        {"pass interval", 1000, 0, {0, 0, 0, 0, 0, 0, 1000}},
        {"both", 1000, 50, {0, 20, 40, 60, 80, 100, 1060}},
    };
    for (const Case &c : cases) {
        ScriptedTransport t(true);
        clock.now = 0;
        driver.result.sourceList = 0;  // cyclic
        CommLoop loop = makeLoop(t);
        loop.setPacing(c.intervalMs, c.maxRate);
        std::vector<int64_t> starts;
        loop.setHook([&](const ExchangeEvent &ev) { starts.push_back(ev.startedMs); });
        for (int i = 0; i < 7; ++i) {
            driver.packet.item.startAddress = 100 * (i % 3);
            loop.step();
        }
        EXPECT_EQ(starts, c.starts) << c.what;
    }
}

TEST_F(LoopTest, WritesAreNotPaced) {
    ScriptedTransport t(true);
    CommLoop loop = makeLoop(t, 100);
    loop.setPacing(1000, 10);
    driver.result.sourceList = 1;  // a write
    loop.step();
    loop.step();
    EXPECT_EQ(clock.now, 0);
    driver.result.sourceList = 0;  // a cyclic read waits out the rate cap
    loop.step();
    EXPECT_EQ(clock.now, 100);
}

TEST_F(LoopTest, StopDuringReconnectStillAnswersThePacketOnce) {
    ScriptedTransport t(true);
    t.opens = {false, false, false};
    std::atomic<bool> stop{true};
    CommLoop loop = makeLoop(t, 10000);
    loop.setStopFlag(&stop);
    loop.step();
    EXPECT_EQ(driver.lengths, (std::vector<int>{0}));
    EXPECT_LT(clock.now, 10000);
}

TEST(StatusNameTest, NamesFailureCodesWithTheirKind) {
    EXPECT_EQ(statusName(1), "good");
    EXPECT_EQ(statusName(0), "retrying");
    EXPECT_EQ(statusName(41), "no reply, kind 0");
    EXPECT_EQ(statusName(52), "no reply, kind 11");
    EXPECT_EQ(statusName(74), "wrong length, kind 3");
    EXPECT_EQ(statusName(141), "no reply (stale tag), kind 0");
    EXPECT_TRUE(isFailureStatus(41));
    EXPECT_FALSE(isFailureStatus(100));
}

}  // namespace
