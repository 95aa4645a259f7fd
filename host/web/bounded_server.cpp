// SPDX-License-Identifier: Apache-2.0
#include "bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvik::web {

namespace {

// Serves the requests of one connection through a buffered reader that counts the bytes each
// request takes. process_and_close_socket makes one BudgetStream per connection and hands it to
// the library's process_request in a loop; the library then reads through it, with fill topping up
// the buffer. Writing an answer restores the count for the next request, while a read that finds
// nothing left marks the stream as over for good, and the loop ends.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int rc;
    do rc = poll(&p, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    // Hangups and errors count as ready too; the recv or send that follows reports them.
    return rc > 0;
}

void address(const sockaddr_storage &a, std::string &ip, int &port) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
        port = ntohs(v6.sin6_port);
    } else {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
        port = ntohs(v4.sin_port);
    }
    ip = buf;
}

// A socket read through a small buffer (the library reads request lines a
// byte at a time) with a budget of bytes per request, renewed when the
// answer starts.
class BudgetStream : public httplib::Stream {
public:
    BudgetStream(int fd, size_t budget, int readMs, int writeMs)
        : fd_(fd), budget_(budget), left_(budget), readMs_(readMs), writeMs_(writeMs) {}
    // Buffered bytes must be checked first, since poll sees only what is still in the socket.
    bool is_readable() const override { return at_ < end_ || waitFor(fd_, POLLIN, readMs_); }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, writeMs_); }
    ssize_t read(char *ptr, size_t size) override {
        // Exactly `budget` bytes may be read; only the next attempt fails. With 10 left and 12
        // buffered, a read of 16 returns 10, and the one after it returns -1 and sets over_.
        if (left_ == 0) return over_ = true, -1;
        if (at_ == end_ && !fill()) return -1;
        const size_t n = std::min({size, end_ - at_, left_});
        memcpy(ptr, buf_ + at_, n);
        at_ += n;
        left_ -= n;
        return ssize_t(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        left_ = budget_;
        if (!is_writable()) return -1;
        ssize_t n;
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and by default end the process.
        do n = send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { name(getpeername, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { name(getsockname, ip, port); }
    socket_t socket() const override { return fd_; }
    bool over() const { return over_; }
    bool pending() const { return at_ < end_; }

private:
    // Called only when the buffer is used up, because it overwrites it from the start.
    bool fill() {
        if (!waitFor(fd_, POLLIN, readMs_)) return false;
        ssize_t n;
        do n = recv(fd_, buf_, sizeof buf_, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        at_ = 0;
        end_ = size_t(n);
        return true;
    }
    template <class F>
    void name(F f, std::string &ip, int &port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (f(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0) address(a, ip, port);
    }
    const int fd_;
    const size_t budget_;
    size_t left_;
    const int readMs_, writeMs_;
    bool over_ = false;
    char buf_[4096];
    size_t at_ = 0, end_ = 0;
};

}  // namespace

// The library's keep-alive loop, over the budget stream: requests on one
// connection until the client closes, the keep-alive count or time runs
// out, the server stops, or a request goes over its budget.
bool BoundedServer::process_and_close_socket(socket_t sock) {
    BudgetStream strm(sock, requestBytes_, int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                      int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    bool ret = false;
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
        // The start of a following request may already sit in the buffer, where poll would not see
        // it and would wait for nothing.
        if (!strm.pending() && !waitFor(sock, POLLIN, int(keep_alive_timeout_sec_ * 1000))) break;
        bool closed = false;
        // On the last permitted request the library is told to close, so the answer can announce
        // it to the client.
        ret = process_request(strm, count == 1 || strm.over(), closed, nullptr);
        if (!ret || closed || strm.over()) break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ret;
}

}  // namespace tarvik::web
