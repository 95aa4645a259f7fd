// SPDX-License-Identifier: Apache-2.0
// The simulator over real loopback sockets, started in-process on port 0.
// Every wait below is for a specific event; the poll guard only keeps a
// broken build from hanging the suite.
#include "client.h"
#include "frames.h"

#include <tarvik/sim/simulator.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

using namespace tarvik::sim;
using namespace simtest;

namespace {

class SimLoopback : public ::testing::Test {
protected:
    void startWith(Options options)
    {
        sim_ = std::make_unique<Simulator>(options);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
        ASSERT_NE(sim_->port(), 0);
    }
    std::unique_ptr<Simulator> sim_;
};

TEST_F(SimLoopback, TcpAnswersQueuedRequestsOneByOneOnEachConnection)
{
    startWith({});
    Client a(SOCK_STREAM, sim_->port()), b(SOCK_STREAM, sim_->port());
    ASSERT_TRUE(a.connected() && b.connected());

    // A write and a read of the same words sent as one segment: the read
    // must see the write.
    Bytes both = kWordWriteA;
    const Bytes readBack = frameA(0x14, 1, 16, 2);
    both.insert(both.end(), readBack.begin(), readBack.end());
    ASSERT_TRUE(a.send(both));
    EXPECT_EQ(a.receive(20).size(), 20u);
    const Bytes reply = a.receive(34);
    ASSERT_EQ(reply.size(), 34u);
    EXPECT_EQ(toHex(Bytes(reply.begin() + 30, reply.end())), "34 12 78 56 ");

    // A format B read arriving in two pieces on the other connection.
    sim_->registers().setWord(1, 0, 267, 0xFFEE);
    ASSERT_TRUE(b.send(Bytes(kReadB.begin(), kReadB.begin() + 5)));
    ASSERT_TRUE(b.send(Bytes(kReadB.begin() + 5, kReadB.end())));
    const Bytes replyB = b.receive(50);
    ASSERT_EQ(replyB.size(), 50u);
    EXPECT_EQ(replyB[48], 0xEE);
    EXPECT_EQ(replyB[49], 0xFF);

    const Stats s = sim_->stats();
    EXPECT_EQ(s.connections, 2u);
    EXPECT_EQ(s.requests, 3u);
    EXPECT_EQ(s.replies, 3u);
    EXPECT_EQ(s.refused, 0u);
}

TEST_F(SimLoopback, TcpCloseEveryDropsTheConnectionAtTheNthRequest)
{
    Options options;
    options.faults.closeEvery = 2;
    startWith(options);
    {
        Client c(SOCK_STREAM, sim_->port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(kReadB));
        EXPECT_EQ(c.receive(50).size(), 50u);
        ASSERT_TRUE(c.send(kReadB));
        EXPECT_TRUE(c.closedByPeer());
    }
    Client again(SOCK_STREAM, sim_->port());  // the count starts anew per connection
    ASSERT_TRUE(again.send(kReadB));
    EXPECT_EQ(again.receive(50).size(), 50u);

    const Stats s = sim_->stats();
    EXPECT_EQ(s.requests, 3u);
    EXPECT_EQ(s.replies, 2u);
    EXPECT_EQ(s.faulted, 1u);
}

TEST_F(SimLoopback, TcpClosesAStreamThatCannotBeFramed)
{
    startWith({});
    Client c(SOCK_STREAM, sim_->port());
    ASSERT_TRUE(c.send(hex("FF FF FF FF FF FF")));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(sim_->stats().refused, 1u);
}

TEST_F(SimLoopback, UdpAnswersEachDatagramAndRefusesBrokenOnes)
{
    startWith({});
    Client c(SOCK_DGRAM, sim_->port());
    ASSERT_TRUE(c.connected());

    ASSERT_TRUE(c.send(kBitSetB));
    EXPECT_EQ(c.datagram().size(), 20u);
    EXPECT_TRUE(sim_->registers().bit(1, 2, 805));

    // Datagrams are served in order, so had the cut read been answered its
    // reply would arrive before the good one's.
    ASSERT_TRUE(c.send(Bytes(kReadB.begin(), kReadB.end() - 1)));
    ASSERT_TRUE(c.send(kReadB));
    EXPECT_EQ(c.datagram().size(), 50u);
    EXPECT_EQ(sim_->stats().refused, 1u);

    Faults longer;
    longer.wrongLengthShare = 1;
    sim_->setFaults(longer);
    ASSERT_TRUE(c.send(kReadB));
    EXPECT_EQ(c.datagram().size(), 51u);
    EXPECT_EQ(sim_->stats().faulted, 1u);
}

// A datagram from the loopback broadcast address (a raw socket forges it):
// the reply to it cannot be sent. False where raw sockets are not allowed.
bool sendFromBroadcast(uint16_t port, const Bytes &payload)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    Bytes packet(28 + payload.size());
    const size_t total = packet.size(), udp = 8 + payload.size();
    const uint8_t header[28] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, IPPROTO_UDP, 0, 0,
                                127, 255, 255, 255, 127, 0, 0, 1,  // from, to
                                0x9c, 0x40, uint8_t(port >> 8), uint8_t(port), uint8_t(udp >> 8), uint8_t(udp), 0, 0};
    std::copy(std::begin(header), std::end(header), packet.begin());
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                      ssize_t(packet.size());
    ::close(fd);
    return sent;
}

// A reply that cannot be sent loses only itself, on both loops: the
// datagram receive waiting in the ring (or epoll's) goes on.
TEST_F(SimLoopback, UdpServesOnAfterAReplyCannotBeSent)
{
    for (const bool epoll : {false, true}) {
        SCOPED_TRACE(epoll ? "epoll" : "io_uring");
        if (epoll) ::setenv("TARVIK_SIM_NO_URING", "1", 1);
        startWith({});
        ::unsetenv("TARVIK_SIM_NO_URING");
        if (!sendFromBroadcast(sim_->port(), kReadB)) GTEST_SKIP() << "needs a raw socket (CAP_NET_RAW)";
        for (int i = 0; i < 200 && sim_->stats().requests == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(sim_->stats().requests, 1u);
        Client c(SOCK_DGRAM, sim_->port());
        ASSERT_TRUE(c.send(kReadB));
        EXPECT_EQ(c.datagram().size(), 50u);
        sim_.reset();
    }
}

// Requests sent back to back to a client that does not read for a while:
// the replies fill the socket, and the rest goes out as the client reads.
// Every reply arrives whole and once, in order, on both loops.
TEST_F(SimLoopback, TcpRepliesToAClientThatReadsLateArriveWholeAndInOrder)
{
    constexpr size_t kRequests = 200000, kBurst = 1000;  // 10 MB of replies: more than the sockets hold
    for (const bool epoll : {false, true}) {
        SCOPED_TRACE(epoll ? "epoll" : "io_uring");
        if (epoll) ::setenv("TARVIK_SIM_NO_URING", "1", 1);
        startWith({});
        ::unsetenv("TARVIK_SIM_NO_URING");
        Client c(SOCK_STREAM, sim_->port());
        ASSERT_TRUE(c.connected());
        Bytes burst;
        for (size_t i = 0; i < kBurst; ++i) burst.insert(burst.end(), kReadB.begin(), kReadB.end());
        bool sent = true;
        std::thread sender([&] {
            for (size_t i = 0; i < kRequests / kBurst && sent; ++i) sent = c.send(burst);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the socket fills meanwhile
        const Bytes replies = c.receive(kRequests * 50);
        sender.join();
        ASSERT_TRUE(sent);
        ASSERT_EQ(replies.size(), kRequests * 50);
        const Bytes first(replies.begin(), replies.begin() + 50);
        for (size_t i = 1; i < kRequests; ++i)
            ASSERT_TRUE(std::equal(first.begin(), first.end(), replies.begin() + long(i * 50))) << "reply " << i;
        EXPECT_FALSE(c.waiting());
        EXPECT_EQ(sim_->stats().replies, kRequests);
        sim_.reset();
    }
}

// The duplicate fault sends a reply twice: the copy at once, or later by
// its delay (so nothing else waits right after the reply); behind a delayed
// reply, after it. Over TCP the copy comes in order on the stream.
TEST_F(SimLoopback, DuplicateSendsEachReplyTwiceOnBothTransports)
{
    startWith({});
    const struct {
        int type, delayMs, copyDelayUs;
    } cases[] = {{SOCK_STREAM, 0, 0}, {SOCK_STREAM, 0, 30000}, {SOCK_STREAM, 20, 500},
                 {SOCK_DGRAM, 0, 0},  {SOCK_DGRAM, 0, 30000},  {SOCK_DGRAM, 20, 500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.delayMs) + " " + std::to_string(c.copyDelayUs));
        Faults twice;
        twice.duplicateShare = 1;
        twice.delayMs = c.delayMs;
        twice.duplicateDelayUs = c.copyDelayUs;
        sim_->setFaults(twice);
        const uint64_t before = sim_->stats().duplicated;
        Client client(c.type, sim_->port());
        ASSERT_TRUE(client.send(kReadB));
        const bool stream = c.type == SOCK_STREAM;
        const Bytes reply = stream ? client.receive(50) : client.datagram();
        ASSERT_EQ(reply.size(), 50u);
        if (c.copyDelayUs >= 30000) {
            EXPECT_FALSE(client.waiting());
        }
        EXPECT_EQ(stream ? client.receive(50) : client.datagram(), reply);
        EXPECT_EQ(sim_->stats().duplicated, before + 1);
    }
    // A copy never outlives its connection: closed with one pending, the
    // simulator goes on serving.
    Faults late;
    late.duplicateShare = 1;
    late.duplicateDelayUs = 50000;
    sim_->setFaults(late);
    {
        Client gone(SOCK_STREAM, sim_->port());
        ASSERT_TRUE(gone.send(kReadB));
        ASSERT_EQ(gone.receive(50).size(), 50u);
    }
    sim_->setFaults({});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Client next(SOCK_STREAM, sim_->port());
    ASSERT_TRUE(next.send(kReadB));
    EXPECT_EQ(next.receive(50).size(), 50u);
}

TEST_F(SimLoopback, StopDoesNotWaitForADelayedReply)
{
    startWith({});
    Client c(SOCK_STREAM, sim_->port());
    ASSERT_TRUE(c.send(kReadB));
    ASSERT_EQ(c.receive(50).size(), 50u);  // the connection is being served
    Faults slow;
    slow.delayMs = 600000;
    sim_->setFaults(slow);
    ASSERT_TRUE(c.send(kReadB));
    sim_->stop();  // a hang here is the fault
    EXPECT_TRUE(c.closedByPeer());
}

// The program: ready line on stdout, one request served, clean exit on SIGTERM.
TEST(SimProgram, PrintsItsPortServesAndStopsOnSigterm)
{
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::execl(TARVIK_SIM_PROGRAM, "tarvik-sim", "--port", "0", "--machine", "--station", "7", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, kGuardMs) == 1 && ::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    unsigned port = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &port), 1) << line;

    if (port) {
        Client c(SOCK_STREAM, uint16_t(port));
        ASSERT_TRUE(c.send(frameA(0x14, 3, 0, 2)));  // machine counter and wave
        EXPECT_EQ(c.receive(34).size(), 34u);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SimProgram, RejectsBadOptions)
{
    const std::vector<std::vector<const char *>> bad = {
        {"--bogus"}, {"--drop", "2"}, {"--format", "C"}, {"--port", "70000"}, {"--station", "256"}, {"--delay"},
    };
    for (auto args : bad) {
        SCOPED_TRACE(args[0]);
        args.insert(args.begin(), "tarvik-sim");
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDERR_FILENO);
            ::execv(TARVIK_SIM_PROGRAM, const_cast<char *const *>(args.data()));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}

}  // namespace
