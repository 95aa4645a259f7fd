// SPDX-License-Identifier: Apache-2.0
// The simulator against clients that misbehave: idle and stalled
// connections, too many of them, senders outside the allow list, a delayed
// UDP flood, and malformed requests inside a good stream.
#include "client.h"
#include "frames.h"

#include <tarvik/sim/simulator.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace tarvik::sim;
using namespace simtest;

namespace {

class SimLimits : public ::testing::Test {
protected:
    void startWith(Options options)
    {
        sim_ = std::make_unique<Simulator>(options);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
    }
    // The good read every test uses to show that a client is still served.
    static void expectServed(Client &c)
    {
        ASSERT_TRUE(c.send(kReadB));
        EXPECT_EQ(c.receive(50).size(), 50u);
    }
    // For effects with no reply to wait for: polls the counters until `done`
    // holds, within the guard.
    bool waitFor(const std::function<bool(const Stats &)> &done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
        while (!done(sim_->stats()))
        {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::unique_ptr<Simulator> sim_;
};

// Malformed requests whose extent is known are refused and skipped; the
// stream goes on. Only bytes that cannot start a request end it.
TEST_F(SimLimits, SkipsMalformedRequestsOfKnownExtentAndClosesOnlyUnframeableBytes)
{
    startWith({});
    Client c(SOCK_STREAM, sim_->port());
    Bytes stream;
    for (const Bytes &bad : {with(kReadA100, 21, 0x11),            // bad command mark
                             with(kReadA100, 24, 0x01),            // reserved byte set
                             with(kReadA100, 3, 0x1B),             // length byte disagrees
                             with(kReadA100, 4, 0x17),             // unknown request code
                             frameB(1, 1, 8, 0, 1, {1, 0}),        // write to register type 8
                             withCheck(with(kReadB, 0, 0x17))})    // format B length byte disagrees
        stream.insert(stream.end(), bad.begin(), bad.end());
    const Bytes bits = frameB(1, 1, 2, 805, 3, {1, 0, 1});  // three bits, framed by its own length
    stream.insert(stream.end(), bits.begin(), bits.end());
    ASSERT_TRUE(c.send(stream));
    EXPECT_EQ(c.receive(20).size(), 20u);  // the bit write is the first answer
    expectServed(c);
    EXPECT_EQ(sim_->registers().word(1, 2, 50), 0x00A0);
    EXPECT_EQ(sim_->stats().refused, 6u);

    ASSERT_TRUE(c.send(hex("FF FF FF")));
    EXPECT_TRUE(c.closedByPeer());
}

// A connection's buffer is bounded by the largest request; the largest
// requests of both formats, sent in one piece behind each other with a
// read, must still be served whole.
TEST_F(SimLimits, ServesTheLargestRequestsOfBothFormats)
{
    startWith({});
    Client c(SOCK_STREAM, sim_->port());
    Bytes words(2 * 65535);
    for (size_t i = 0; i < words.size(); ++i) words[i] = uint8_t(i * 7);
    Bytes stream = frameA(0x15, 2, 0, 65535, words);             // 131,100 bytes
    const Bytes b = frameB(1, 9, 6, 0, 65535, words);            // 131,092 bytes
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), kReadB.begin(), kReadB.end());
    ASSERT_EQ(stream.size(), 131100u + 131092u + 22u);
    ASSERT_TRUE(c.send(stream));
    EXPECT_EQ(c.receive(20).size(), 20u);
    EXPECT_EQ(c.receive(20).size(), 20u);
    EXPECT_EQ(c.receive(50).size(), 50u);
    EXPECT_EQ(sim_->registers().word(0, 1, 65534), 0xEBE4);  // bytes 131068, 131069
    EXPECT_EQ(sim_->registers().word(9, 2, 65534), 0xEBE4);
    EXPECT_EQ(sim_->stats().refused, 0u);
}

TEST_F(SimLimits, ClosesIdleAndStalledConnections)
{
    Options o;
    o.idleTimeoutMs = 300;
    o.requestTimeoutMs = 150;
    startWith(o);
    Client idle(SOCK_STREAM, sim_->port()), stalled(SOCK_STREAM, sim_->port());
    ASSERT_TRUE(stalled.send(Bytes(kReadA100.begin(), kReadA100.begin() + 12)));
    EXPECT_TRUE(stalled.closedByPeer());
    EXPECT_TRUE(idle.closedByPeer());
    const Stats s = sim_->stats();
    EXPECT_EQ(s.stalledClosed, 1u);
    EXPECT_EQ(s.idleClosed, 1u);
    EXPECT_EQ(s.open, 0u);
}

// At the cap a new connection is closed at once while the open ones are
// active; the open ones keep being served.
TEST_F(SimLimits, TurnsAwayConnectionsBeyondTheCap)
{
    Options o;
    o.maxConnections = 2;
    startWith(o);
    Client a(SOCK_STREAM, sim_->port()), b(SOCK_STREAM, sim_->port());
    expectServed(a);
    expectServed(b);
    Client extra(SOCK_STREAM, sim_->port());
    EXPECT_TRUE(extra.closedByPeer());
    expectServed(a);
    EXPECT_EQ(sim_->stats().turnedAway, 1u);
    EXPECT_EQ(sim_->stats().open, 2u);
}

// At the cap the connection quiet for longest makes room once it has been
// quiet for a second, while one that waits for a delayed reply is not quiet
// and keeps it. Needs more than a second of quiet, so it sleeps.
TEST_F(SimLimits, EvictsTheLongestQuietConnectionButNotOneAwaitingItsReply)
{
    Options o;
    o.maxConnections = 2;
    o.faults.delayMs = 3000;
    startWith(o);
    Client waiting(SOCK_STREAM, sim_->port());
    ASSERT_TRUE(waiting.send(kReadB));  // held for 3 s
    ASSERT_TRUE(waitFor([](const Stats &s) { return s.requests == 1; }));
    sim_->setFaults({});
    Client quiet(SOCK_STREAM, sim_->port());
    ASSERT_TRUE(waitFor([](const Stats &s) { return s.connections == 2; }));  // quiet from here on
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    Client fresh(SOCK_STREAM, sim_->port());
    EXPECT_TRUE(quiet.closedByPeer());
    expectServed(fresh);
    EXPECT_EQ(waiting.receive(50).size(), 50u);
    const Stats s = sim_->stats();
    EXPECT_EQ(s.evicted, 1u);
    EXPECT_EQ(s.turnedAway, 0u);
    EXPECT_EQ(s.open, 2u);
}

// A flood of connections that never send a request, from one address:
// capped per address, and at either cap the flood's own quiet connections
// make room, never a client that has done work (from the same address or
// another) and pauses between its requests. Sleeps past the second of quiet.
TEST_F(SimLimits, AFloodOfIdleConnectionsCannotPushOutAPausingClient)
{
    Options o;
    o.maxConnections = 6;
    o.maxPerPeer = 4;
    startWith(o);
    Client worker(SOCK_STREAM, sim_->port(), "127.0.0.2"), other(SOCK_STREAM, sim_->port());
    expectServed(worker);
    expectServed(other);
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 3; ++i) flood.push_back(std::make_unique<Client>(SOCK_STREAM, sim_->port(), "127.0.0.2"));
    ASSERT_TRUE(waitFor([](const Stats &s) { return s.open == 5; }));
    // 127.0.0.2 is at its cap and nothing is quiet yet: turned away.
    Client early(SOCK_STREAM, sim_->port(), "127.0.0.2");
    EXPECT_TRUE(early.closedByPeer());
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // all of them quiet now, the workers longest
    for (int i = 0; i < 4; ++i) {
        // At the address's cap (and then the connection cap too), a flood
        // connection makes room each time.
        flood.push_back(std::make_unique<Client>(SOCK_STREAM, sim_->port(), i % 2 ? "127.0.0.3" : "127.0.0.2"));
        ASSERT_TRUE(waitFor([&](const Stats &s) { return s.connections == 6u + i; }));
    }
    expectServed(worker);
    expectServed(other);
    const Stats s = sim_->stats();
    EXPECT_EQ(s.turnedAway, 1u);
    EXPECT_EQ(s.evicted, 3u);
    EXPECT_EQ(s.open, 6u);
}

TEST_F(SimLimits, AnswersOnlyAllowedSenders)
{
    for (const char *net : {"10.0.0.0/8", "::1", "127.0.0.1/32"}) {
        SCOPED_TRACE(net);
        Options o;
        o.allow = {"192.168.7.0/24", net};
        startWith(o);
        const bool allowed = std::string(net) == "127.0.0.1/32";
        Client tcp(SOCK_STREAM, sim_->port()), udp(SOCK_DGRAM, sim_->port());
        if (allowed) {
            expectServed(tcp);
        } else {
            EXPECT_TRUE(tcp.closedByPeer());
        }
        ASSERT_TRUE(udp.send(kReadB));
        ASSERT_TRUE(udp.send(kReadB));
        const uint64_t seen = allowed ? 3 : 2;
        EXPECT_TRUE(waitFor([seen](const Stats &s) { return s.requests + s.notAllowed >= seen; }));
        if (allowed) {
            EXPECT_EQ(udp.datagram().size(), 50u);
        }
        EXPECT_EQ(sim_->stats().notAllowed, allowed ? 0u : 2u);
        EXPECT_EQ(sim_->stats().turnedAway, allowed ? 0u : 1u);
    }
}

TEST_F(SimLimits, RefusesABadAllowEntryAtStart)
{
    for (const char *bad : {"10.0.0.0/33", "fe80::/129", "localhost", "10.0.0.1/", "10.0.0.1/x"}) {
        Options o;
        o.allow = {bad};
        Simulator sim(o);
        std::string error;
        EXPECT_FALSE(sim.start(&error)) << bad;
        EXPECT_NE(error.find(bad[0] == 'l' ? "address" : "prefix"), std::string::npos) << bad << ": " << error;
    }
}

// Delayed UDP replies are held up to a bound; the rest are dropped and
// counted, and TCP is served meanwhile.
TEST_F(SimLimits, BoundsHeldUdpReplies)
{
    Options o;
    o.faults.delayMs = 600000;
    o.maxHeldBytes = 10 * 230;  // ten 100-word read replies
    startWith(o);
    Client udp(SOCK_DGRAM, sim_->port());
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(udp.send(kReadA100));
    Client tcp(SOCK_STREAM, sim_->port());
    ASSERT_TRUE(tcp.send(kReadA100));  // delayed too
    ASSERT_TRUE(waitFor([](const Stats &s) { return s.requests == 26; }));
    const Stats s = sim_->stats();
    EXPECT_EQ(s.requests, 26u);
    EXPECT_EQ(s.heldDropped, 15u);
    EXPECT_EQ(s.replies, 11u);
}

}  // namespace
