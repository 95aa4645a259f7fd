// SPDX-License-Identifier: Apache-2.0
// Byte transports to the controller: a TCP stream or UDP datagrams.
#ifndef TARVIK_HOST_TRANSPORT_H
#define TARVIK_HOST_TRANSPORT_H

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::host {

class Transport {
public:
    virtual ~Transport() = default;
    virtual bool open(int timeoutMs, std::string *error) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // A stream has no message boundaries: after a time-out or a partial
    // reply the next bytes cannot be told apart from a late reply.
    virtual bool isStream() const = 0;
    // False when the connection is gone.
    virtual bool send(const uint8_t *bytes, size_t size) = 0;
    // Collects one reply into *reply: a stream reads until `expected` bytes
    // arrived, and may return more when surplus bytes came with them; a
    // datagram transport takes the first datagram whole. Returns at
    // `timeoutMs` with what has arrived. *lost is set when the peer
    // closed the connection or the socket failed.
    virtual void receive(std::vector<uint8_t> *reply, size_t expected, int timeoutMs, bool *lost) = 0;
    // Reads and discards, without waiting, whatever is already waiting;
    // returns the number of bytes discarded.
    virtual size_t discardWaiting() = 0;
    // Reads and discards until nothing has arrived for `quietMs`, for at
    // most `capMs`; *quiet is false when bytes kept coming to the end.
    virtual size_t drainUntilQuiet(int quietMs, int capMs, bool *quiet) {
        (void)quietMs, (void)capMs;
        *quiet = true;
        return discardWaiting();
    }
    // After a time-out: the socket whose reply did not come is not used
    // again, so its late reply finds nobody waiting.
    virtual void retireSocket() { close(); }
    // Signs of a reply sent twice since the last call: bytes that came
    // after a complete reply and before the next send.
    virtual size_t takeDuplicates() { return 0; }
    // "127.0.0.1:5010 (TCP)", for messages.
    virtual std::string peer() const { return "the controller"; }
    // Whether waiting bytes must be drained before the next send. A
    // transport that recognises stale bytes as they arrive (and drops them
    // from the reply) needs no drain of its own in the common case.
    virtual bool needsDrain() { return true; }
    // Bytes dropped by receive() since the last call, for the counters.
    virtual size_t takeStaleDropped() { return 0; }
    // The errno that made the last send or receive report the connection
    // lost; 0 when the peer closed it or nothing is known.
    virtual int lostErrno() const { return 0; }
    // A stream whose peer has closed its end (in order, or with a reset),
    // as the last discardWaiting() found it: a request sent now would find
    // nobody to answer it.
    virtual bool peerClosed() const { return false; }
    // After receive() found the stream closed with no reply: the peer reset
    // the connection at the request, so it had closed before reading it.
    virtual bool requestUnread() const { return false; }
};

class SocketTransport : public Transport {
public:
    SocketTransport(bool udp, std::string host, uint16_t port);
    ~SocketTransport() override;
    bool open(int timeoutMs, std::string *error) override;
    void close() override;
    bool isOpen() const override { return udp_ ? !pool_.empty() : fd_ >= 0; }
    bool isStream() const override { return !udp_; }
    bool send(const uint8_t *bytes, size_t size) override;
    void receive(std::vector<uint8_t> *reply, size_t expected, int timeoutMs, bool *lost) override;
    size_t discardWaiting() override;
    size_t drainUntilQuiet(int quietMs, int capMs, bool *quiet) override;
    void retireSocket() override;
    size_t takeDuplicates() override;
    std::string peer() const override;
    bool needsDrain() override;
    size_t takeStaleDropped() override;
    int lostErrno() const override { return lostErrno_; }
    bool peerClosed() const override { return peerClosed_; }
    bool requestUnread() const override { return unread_; }
    // How long a close with no reply waits for the reset that tells an
    // unread request (one round trip on the controller's network).
    static constexpr int64_t kResetWaitMs = 50;

    // A send this long after the last reply on a stream drains first.
    static constexpr int64_t kDrainAfterMs = 1;
    // UDP: each request goes out from the socket of the pool used longest
    // ago, so a copy of a reply (or a late one) lands on a socket nobody
    // waits on, to be dropped when that socket is used again. The pool
    // grows while its oldest socket was used less than kReuseAfterUs ago;
    // at kMaxSockets a send waits for that age instead.
    static constexpr size_t kFirstSockets = 2, kMaxSockets = 32;
    static constexpr int64_t kReuseAfterUs = 1000;

private:
    struct Slot {
        int fd = -1;
        int rcvTimeoutMs = -1;    // SO_RCVTIMEO, -1 when not set
        int64_t usedUs = 0;       // when its last request went out
        bool answered = false;    // its last exchange brought a complete reply
        bool wasAnswered = false;  // the exchange before the current one did
    };
    bool openSocket(std::string *error);
    void useSocket(size_t i);
    void chooseSocket();
    size_t discardOn(int fd);
    bool checkTrust(bool *newly);
    // Sets SO_RCVTIMEO unless it already has this value.
    bool setReceiveTimeout(int timeoutMs);
    bool resetFollows(int64_t deadline);
    // recvmsg with the receive time: *stale when it is before the send.
    ssize_t readSome(uint8_t *buf, size_t size, int flags, bool *stale);
    ssize_t waitAndRead(uint8_t *buf, size_t size, int64_t deadline, bool *first, bool *stale);

    bool udp_;
    std::string host_;
    uint16_t port_;
    int fd_ = -1;            // the stream, or the pool's current socket
    int rcvTimeoutMs_ = -1;  // SO_RCVTIMEO on fd_, -1 when not set
    std::vector<Slot> pool_;  // UDP only
    size_t current_ = 0;      // in pool_
    size_t next_ = 0;         // in pool_: the socket used longest ago
    int64_t sentMs_ = -1;     // UDP: the monotonic time of the last send, until its receive
    std::vector<uint8_t> address_;  // UDP: where the pool's sockets connect
    int family_ = 0;
    bool answered_ = false, wasAnswered_ = false;  // TCP: as Slot's
    size_t duplicates_ = 0;
    bool timestamps_ = false;  // SO_TIMESTAMPNS on fd_
    // The kernel stamps packets on arrival only once receive times are
    // switched on system-wide, which it does a little after the first
    // socket asks. A socket of our own keeps them on; until a datagram to
    // itself shows a stamp from before it was read, every send drains.
    int guardFd_ = -1;
    bool stampsTrusted_ = false;
    int64_t lastTrustCheckMs_ = INT64_MIN / 2;
    timespec sentAt_{};        // CLOCK_REALTIME of the last send
    int64_t lastReplyMs_ = 0;  // when the last complete reply was read
    size_t staleDropped_ = 0;
    int lostErrno_ = 0;
    bool unread_ = false;
    bool peerClosed_ = false;  // discardOn found the stream closed
};

}  // namespace tarvik::host

#endif
