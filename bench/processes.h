// SPDX-License-Identifier: Apache-2.0
// Pieces the socket benchmarks share: a bare echo server with nothing of
// ours in it, tarvik-sim as a child process (maybe under a counting tool),
// strace's call total, and median with range.
#ifndef TARVIK_BENCH_PROCESSES_H
#define TARVIK_BENCH_PROCESSES_H

#include "summary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace tarvik::bench {

inline int listenLoopback(int type, uint16_t &port)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 8) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The TCP floor's child: one connection at a time, blocking calls; a whole
// request in, a reply of the given size out.
[[noreturn]] inline void serveTcpEcho(int listener, size_t requestSize, std::vector<char> &in, const std::vector<char> &out)
{
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (;;) {
            size_t have = 0;
            while (have < requestSize) {
                const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
                if (n <= 0) break;
                have += size_t(n);
            }
            if (have < requestSize || ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) break;
        }
        ::close(fd);
    }
}

// The UDP floor's child: a datagram in, one of the reply's size back.
[[noreturn]] inline void serveUdpEcho(int fd, std::vector<char> &in, const std::vector<char> &out)
{
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from), &length) < 0) continue;
        ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
    }
}

// A forked echo server on a free loopback port; stopped when destroyed.
// Its buffers are allocated before the fork: the child of a process with
// threads may not call the allocator.
class EchoServer {
public:
    EchoServer(bool udp, size_t requestSize, size_t replySize) : in_(requestSize + 2048), out_(replySize)
    {
        const int fd = listenLoopback(udp ? SOCK_DGRAM : SOCK_STREAM, port_);
        if (fd < 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (udp) serveUdpEcho(fd, in_, out_);
            serveTcpEcho(fd, requestSize, in_, out_);
        }
        ::close(fd);
        if (pid_ < 0) port_ = 0;
    }
    ~EchoServer()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    EchoServer(const EchoServer &) = delete;
    EchoServer &operator=(const EchoServer &) = delete;
    uint16_t port() const { return port_; }

private:
    std::vector<char> in_, out_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// tarvik-sim as a child, maybe under a counting tool; the port comes from
// its first line, 0 when it did not start.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> command, const std::vector<std::string> &extra = {})
    {
        command.insert(command.end(), {TARVIK_SIM_PATH, "--port", "0"});
        command.insert(command.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (pid_ > 0 && line.size() < 200 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        unsigned p = 0;
        if (std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &p) == 1) port_ = uint16_t(p);
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;
    // Under strace the simulator is the tool's child: it is the one told to
    // stop, so the tool sees it exit and writes its counts.
    void stop()
    {
        if (pid_ <= 0) return;
        const std::string children = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
        pid_t target = pid_;
        std::ifstream(children) >> target;
        ::kill(target, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The "total" row of strace -c: calls are its fourth column.
inline double straceCalls(const std::string &file)
{
    std::ifstream in(file);
    std::string line;
    double calls = -1;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string pct, secs, usecs, n;
        if (row >> pct >> secs >> usecs >> n && line.size() > 5 && line.compare(line.size() - 5, 5, "total") == 0)
            calls = std::stod(n);
    }
    return calls;
}

inline bool onPath(const char *program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline std::string spread(const std::vector<double> &v, const char *fmt)
{
    if (v.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return format(fmt, median(v)) + " (" + format(fmt, *lo) + " .. " + format(fmt, *hi) + ")";
}

}  // namespace tarvik::bench

#endif
