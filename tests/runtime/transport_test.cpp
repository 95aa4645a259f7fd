// SPDX-License-Identifier: Apache-2.0
// The socket transport against a bare loopback peer: bytes that came before
// a request was sent never pass for its reply, without a drain of their own.
#include "transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tarvik::host;

namespace {

// A listening (TCP) or bound (UDP) socket on a free loopback port.
struct Peer {
    int fd = -1, conn = -1;
    bool udp;
    sockaddr_in host{};  // where the transport sends from (UDP)
    explicit Peer(bool isUdp) : udp(isUdp) {
        fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (!udp) listen(fd, 1);
    }
    ~Peer() {
        if (conn >= 0) close(conn);
        close(fd);
    }
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        return ntohs(a.sin_port);
    }
    void takeRequest() {
        char buf[256];
        if (udp) {
            socklen_t n = sizeof host;
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&host), &n);
        } else {
            if (conn < 0) conn = accept(fd, nullptr, nullptr);
            recv(conn, buf, sizeof buf, 0);
        }
    }
    void answer(char fill, size_t size) {
        std::string bytes(size, fill);
        if (udp) sendto(fd, bytes.data(), size, 0, reinterpret_cast<sockaddr *>(&host), sizeof host);
        else ::send(conn, bytes.data(), size, 0);
    }
};

// A transport opened to a peer of its own, with a request to send and a
// place for what comes back.
struct Link {
    Peer peer;
    SocketTransport t;
    std::vector<uint8_t> reply;
    bool lost = false;
    explicit Link(bool udp) : peer(udp), t(udp, "127.0.0.1", peer.port()) {
        std::string error;
        EXPECT_TRUE(t.open(500, &error)) << error;
    }
    bool send() {
        static const uint8_t request[4] = {1, 2, 3, 4};
        return t.send(request, 4);
    }
    void receive() { t.receive(&reply, 38, 500, &lost); }
};

TEST(SocketTransportTest, BytesFromBeforeTheSendAreNotTheReply) {
    for (bool udp : {true, false}) {
        Link l(udp);
        SocketTransport &t = l.t;
        ASSERT_TRUE(l.send());
        l.peer.takeRequest();
        l.peer.answer('a', 38);
        l.receive();
        ASSERT_EQ(l.reply, std::vector<uint8_t>(38, 'a')) << (udp ? "udp" : "tcp");

        l.peer.answer('x', 38);  // a duplicate, before the next request
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // As the loop does it: drained where the transport asks for it,
        // else told apart by its receive time.
        size_t drained = t.needsDrain() ? t.discardWaiting() : 0;
        ASSERT_TRUE(l.send());
        l.peer.takeRequest();
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            l.peer.answer('b', 38);
        });
        l.receive();
        late.join();
        EXPECT_FALSE(l.lost);
        EXPECT_EQ(l.reply, std::vector<uint8_t>(38, 'b')) << (udp ? "udp" : "tcp");
        EXPECT_EQ(drained + t.takeStaleDropped(), 38u);
        // Receive times are trusted once they show: then a datagram needs
        // no drain at all, and a stream only after a pause.
        // The trust check runs at most once a second and may miss on a busy
        // machine; it must succeed within a few tries.
        if (udp) {
            bool drains = true;
            for (int i = 0; i < 5 && drains; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                drains = t.needsDrain();
            }
            EXPECT_FALSE(drains);
        }
    }
}

// A controller that closes the connection after its reply is seen to have
// done so before the next request goes out; one that keeps it open is not.
TEST(SocketTransportTest, APeerThatClosedAfterItsReplyIsSeenBeforeTheNextSend) {
    for (bool closes : {false, true}) {
        Link l(false);
        ASSERT_TRUE(l.send());
        l.peer.takeRequest();
        l.peer.answer('a', 38);
        if (closes) shutdown(l.peer.conn, SHUT_WR);
        l.receive();
        ASSERT_EQ(l.reply.size(), 38u);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // As the loop does it: a send after a pause is preceded by a drain,
        // which sees the close.
        ASSERT_TRUE(l.t.needsDrain());
        EXPECT_EQ(l.t.discardWaiting(), 0u);
        EXPECT_EQ(l.t.peerClosed(), closes);
    }
}

// A close with no reply says whether the request was read: a peer that had
// closed before it came resets the connection at it; one that read it and
// then closed does not.
TEST(SocketTransportTest, ACloseWithNoReplyTellsWhetherTheRequestWasRead) {
    for (bool readFirst : {false, true}) {
        Link l(false);
        Peer &peer = l.peer;
        peer.conn = accept(peer.fd, nullptr, nullptr);
        if (!readFirst) close(peer.conn);  // closed before the request comes
        ASSERT_TRUE(l.send());
        if (readFirst) {
            peer.takeRequest();
            close(peer.conn);
        }
        peer.conn = -1;
        l.receive();
        EXPECT_TRUE(l.lost);
        EXPECT_EQ(l.t.requestUnread(), !readFirst) << (readFirst ? "read, then closed" : "closed first");
    }
}

// Each request goes out from another socket of a small pool, so a copy of
// a reply that comes after it lands where nobody waits: every later reply
// is the right one, and when that socket comes round again the copy is
// dropped and counted once.
TEST(SocketTransportTest, ADatagramCopyLandsWhereNobodyWaitsAndIsCounted) {
    Link l(true);
    size_t duplicates = 0, stale = 0;
    const size_t rounds = 2 * SocketTransport::kMaxSockets + 2;
    for (size_t i = 0; i < rounds; ++i) {
        l.t.needsDrain();
        ASSERT_TRUE(l.send());
        l.peer.takeRequest();
        l.peer.answer(i == 0 ? 'a' : 'b', 38);
        if (i == 0) l.peer.answer('x', 38);  // the copy, to the same socket, after the reply
        l.receive();
        ASSERT_EQ(l.reply, std::vector<uint8_t>(38, i == 0 ? 'a' : 'b')) << "round " << i;
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the copy arrives meanwhile
        duplicates += l.t.takeDuplicates();
        stale += l.t.takeStaleDropped();
    }
    EXPECT_EQ(duplicates, 1u);
    EXPECT_EQ(stale, 38u);
}

}  // namespace
