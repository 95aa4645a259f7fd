// SPDX-License-Identifier: Apache-2.0
// A plain socket client for the simulator's loopback tests. Every wait is for
// a specific event; the poll guard only keeps a broken build from hanging the
// suite.
#ifndef TARVIK_TESTS_SIM_CLIENT_H
#define TARVIK_TESTS_SIM_CLIENT_H

#include "frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace simtest {

constexpr int kGuardMs = 10000;

class Client {
public:
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // `from`: the local address to send from (127.0.0.2 for another peer on loopback).
    Client(int type, uint16_t port, const char *from = nullptr)
    {
        fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (from && fd_ >= 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Client()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    bool send(const Bytes &bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }

    // TCP: exactly n bytes; fewer when the peer closed first.
    Bytes receive(size_t n)
    {
        Bytes out;
        uint8_t buf[4096];
        while (out.size() < n && readable()) {
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // UDP: the next datagram.
    Bytes datagram()
    {
        Bytes out(65536);
        const ssize_t got = readable() ? ::recv(fd_, out.data(), out.size(), 0) : -1;
        out.resize(got > 0 ? size_t(got) : 0);
        return out;
    }

    // TCP: true once the peer has closed, cleanly or by reset (a socket
    // closed with unread bytes resets), and sent nothing before.
    bool closedByPeer()
    {
        uint8_t b;
        return readable() && ::recv(fd_, &b, 1, 0) <= 0;
    }

    // Whether bytes or a datagram wait right now.
    bool waiting()
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    bool readable()
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, kGuardMs) == 1;
    }
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace simtest

#endif
