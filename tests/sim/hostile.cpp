// SPDX-License-Identifier: Apache-2.0
// sim_hostile: a real tarvik-sim process on loopback against a hostile
// network, bounded in count and time. While thousands of idle and
// half-sent connections push it past its descriptor limit, while peers
// reset connections right after a request, and while a delayed UDP flood
// asks for the largest replies, a well-behaved client must keep being
// served within a bound, the simulator must not spin, and its memory must
// stay bounded. A flood of idle connections from one
// address must not push out clients that pause a second between requests,
// from another address or from the same one. Exit code 0 when every check
// holds.
//
//   sim_hostile PATH-TO-TARVIK-SIM
#include "frames.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace simtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr rlim_t kSimFiles = 256;         // the simulator's descriptor limit
constexpr int kIdle = 1500, kPartial = 1500;
constexpr long kMaxRssKiB = 96 * 1024;    // the simulator's peak resident memory
constexpr double kMaxCpuShare = 0.5;      // of one core, while hostile connections sit open
std::atomic<int> g_failures{0};

void check(bool ok, const std::string &what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++g_failures;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// tarvik-sim with a low descriptor limit; the port from its first line.
struct Sim {
    pid_t pid = -1;
    uint16_t port = 0;

    Sim(const char *path, std::vector<std::string> args)
    {
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            const rlimit limit{kSimFiles, kSimFiles};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<char *> argv = {const_cast<char *>(path)};
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        unsigned p = 0;
        if (std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &p) == 1) port = uint16_t(p);
    }
    ~Sim()
    {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the simulator stops cleanly on SIGTERM");
    }
    long statusKiB(const char *field) const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
        return -1;
    }
    // User and system CPU seconds so far.
    double cpuSeconds() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stod(f);
            if (i == 15) stime = std::stod(f);
        }
        return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
};

// `from`: the local address (127.0.0.2 is another peer on loopback).
int connectTo(uint16_t port, bool blocking, const char *from = nullptr)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (from && fd >= 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    const sockaddr_in a = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 &&
        (blocking || errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool receiveAll(int fd, size_t n, int guardMs)
{
    uint8_t buf[256];
    for (size_t have = 0; have < n;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, guardMs) != 1) return false;
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - have), 0);
        if (got <= 0) return false;
        have += size_t(got);
    }
    return true;
}

// The well-behaved client: a 10-word read every `pauseMs` (2 ms) on one
// connection, reconnecting if it is closed; each window reports its round
// trips, the slowest and the failures.
class GoodClient {
public:
    struct Window {
        long trips = 0, failures = 0;
        double worstMs = 0;
    };
    explicit GoodClient(uint16_t port, int pauseMs = 2, const char *from = nullptr)
        : port_(port), pauseMs_(pauseMs), from_(from), thread_([this] { run(); })
    {
    }
    ~GoodClient()
    {
        stop_ = true;
        thread_.join();
    }
    Window take()
    {
        Window w;
        w.trips = trips_.exchange(0);
        w.failures = failures_.exchange(0);
        w.worstMs = worstUs_.exchange(0) / 1000.0;
        return w;
    }

private:
    void run()
    {
        int fd = -1;
        while (!stop_) {
            if (fd < 0) fd = connectTo(port_, true, from_);
            const auto start = Clock::now();
            const bool ok = fd >= 0 && ::send(fd, kReadB.data(), kReadB.size(), MSG_NOSIGNAL) == ssize_t(kReadB.size()) &&
                            receiveAll(fd, 50, 10000);
            const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
            if (ok) {
                ++trips_;
                long worst = worstUs_;
                while (us > worst && !worstUs_.compare_exchange_weak(worst, us)) {
                }
            } else {
                ++failures_;
                if (fd >= 0) ::close(fd);
                fd = -1;
            }
            for (int slept = 0; slept < pauseMs_ && !stop_; slept += 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (fd >= 0) ::close(fd);
    }
    uint16_t port_;
    int pauseMs_;
    const char *from_;
    std::atomic<bool> stop_{false};
    std::atomic<long> trips_{0}, failures_{0}, worstUs_{0};
    std::thread thread_;
};

// Watches the good client for `windows` windows of `windowMs`: served in
// each, never slower than `boundMs`, never failed.
void watch(GoodClient &good, int windows, int windowMs, double boundMs, const char *during)
{
    GoodClient::Window all;
    bool servedEachSecond = true;
    for (int i = 0; i < windows; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
        const GoodClient::Window w = good.take();
        servedEachSecond = servedEachSecond && w.trips > 0;
        all.trips += w.trips;
        all.failures += w.failures;
        all.worstMs = std::max(all.worstMs, w.worstMs);
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s: good client served in every %d ms (%ld round trips, slowest %.0f ms, bound %.0f ms, %ld failed)",
                  during, windowMs, all.trips, all.worstMs, boundMs, all.failures);
    check(servedEachSecond && all.worstMs < boundMs && all.failures == 0, text);
}

// Connections opened without waiting; each writable one is sent `start`
// (the beginning of a request that never ends), or nothing.
std::vector<int> crowd(uint16_t port, int n, const Bytes &start)
{
    std::vector<int> fds;
    for (int i = 0; i < n; ++i)
        if (int fd = connectTo(port, false); fd >= 0) fds.push_back(fd);
    if (start.empty()) return fds;
    std::vector<pollfd> ps;
    for (int fd : fds) ps.push_back({fd, POLLOUT, 0});
    ::poll(ps.data(), ps.size(), 1000);
    for (const pollfd &p : ps)
        if (p.revents & POLLOUT) (void)!::send(p.fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return fds;
}

// How many of `fds` the simulator has closed (or refused) by now.
int closedByPeer(const std::vector<int> &fds)
{
    int closed = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        uint8_t b;
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP) || ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0))
            ++closed;
    }
    return closed;
}

void checkMemory(const Sim &sim, const char *during)
{
    const long peak = sim.statusKiB("VmHWM:");
    check(peak > 0 && peak < kMaxRssKiB, std::string(during) + ": simulator peak memory " + std::to_string(peak / 1024) +
                                             " MiB, bound " + std::to_string(kMaxRssKiB / 1024) + " MiB");
}

void hostileTcp(const char *path)
{
    Sim sim(path, {"--port", "0", "--idle-timeout", "2", "--request-timeout", "1", "--max-connections", "4096"});
    check(sim.port != 0, "simulator started with a limit of " + std::to_string(kSimFiles) + " descriptors");
    if (!sim.port) return;
    GoodClient good(sim.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    good.take();
    const double cpu0 = sim.cpuSeconds();
    const auto t0 = Clock::now();
    Bytes partial = frameA(0x15, 1, 0, 65535);
    partial.resize(60000, 0x55);  // a 131,100-byte write, cut short
    std::vector<int> idle = crowd(sim.port, kIdle, {}), half = crowd(sim.port, kPartial, partial);
    watch(good, 5, 1000, 1000, "idle and half-sent connections past the descriptor limit");
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double share = (sim.cpuSeconds() - cpu0) / wall;
    check(share < kMaxCpuShare, "simulator CPU " + std::to_string(int(share * 100)) + " % of a core meanwhile (no spin)");
    const int closed = closedByPeer(idle) + closedByPeer(half);
    check(closed >= (kIdle + kPartial) / 3, std::to_string(closed) + " of " + std::to_string(kIdle + kPartial) +
                                                " hostile connections closed by the simulator (turned away or timed out)");
    checkMemory(sim, "hostile TCP");
    for (int fd : idle) ::close(fd);
    for (int fd : half) ::close(fd);
    // A client arriving afterwards is served too; its first connect may wait
    // for a retry while the listen queue still holds the crowd's leftovers.
    GoodClient late(sim.port);
    watch(late, 1, 3000, 3000, "after the crowd left, a new client");
}

// 2,000 idle connections from 127.0.0.2, renewed in waves while clients
// that pause a second between requests (the host's default pacing) are
// served: one from 127.0.0.1, one from 127.0.0.2 that did its work first.
// At the connection cap the longest-quiet connection used to make room,
// and that was a pausing client; the bar is every one of their requests.
void idleFloodFromOneAddress(const char *path)
{
    Sim sim(path, {"--port", "0", "--max-connections", "128"});
    if (!sim.port) return check(false, "simulator started for the idle flood");
    GoodClient other(sim.port, 1000, "127.0.0.1"), same(sim.port, 1000, "127.0.0.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::thread flood([&] {
        std::vector<std::vector<int>> waves;
        while (!stop) {
            std::vector<int> wave;
            for (int i = 0; i < 500; ++i)
                if (int fd = connectTo(sim.port, false, "127.0.0.2"); fd >= 0) wave.push_back(fd);
            opened += long(wave.size());
            waves.push_back(std::move(wave));
            if (waves.size() > 4) {  // 2,000 held open, the oldest wave renewed
                for (int fd : waves.front()) ::close(fd);
                waves.erase(waves.begin());
            }
            for (int i = 0; i < 25 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (auto &wave : waves)
            for (int fd : wave) ::close(fd);
    });
    other.take();
    same.take();
    std::thread alongside(
        [&] { watch(same, 3, 2000, 1000, "idle flood from its own address, a client pausing 1 s that worked first"); });
    watch(other, 3, 2000, 1000, "idle flood from another address, a client pausing 1 s");
    alongside.join();
    stop = true;
    flood.join();
    std::printf("     (%ld flood connections opened)\n", opened.load());
}

// Peers that reset their connection right after a request, so the reply's
// send fails: every such connection must be let go (on the ring, the failed
// send took the receive linked behind it down without a completion, and
// each connection stayed in memory).
void resetBeforeReply(const char *path)
{
    constexpr long kResets = 4000;
    Sim sim(path, {"--port", "0"});
    if (!sim.port) return check(false, "simulator started for resets after requests");
    GoodClient good(sim.port);
    std::atomic<bool> stop{false};
    std::atomic<long> resets{0};
    std::thread crowd([&] {
        const sockaddr_in a = loopback(sim.port);
        const linger now{1, 0};
        while (!stop && resets < kResets) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 &&
                ::send(fd, kReadB.data(), kReadB.size(), MSG_NOSIGNAL) > 0)
                ++resets;
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(fd);
        }
    });
    watch(good, 2, 2000, 1000, "connections reset right after their request");
    stop = true;
    crowd.join();
    std::printf("     (%ld connections reset)\n", resets.load());
    checkMemory(sim, "connections reset right after their request");
}

void delayedUdpFlood(const char *path)
{
    Sim sim(path, {"--port", "0", "--delay", "1000"});
    if (!sim.port) return check(false, "simulator started for the UDP flood");
    GoodClient good(sim.port);
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(sim.port);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        const Bytes big = frameB(0, 0, 4, 0, 32000);  // 22 bytes asking for a 64,030-byte reply
        while (!stop)
            if (::send(fd, big.data(), big.size(), 0) > 0) ++sent;
        ::close(fd);
    });
    watch(good, 2, 2000, 3000, "delayed UDP flood of the largest replies (replies delayed 1000 ms)");
    stop = true;
    flood.join();
    std::printf("     (%ld flood datagrams sent)\n", sent.load());
    checkMemory(sim, "delayed UDP flood");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sim_hostile PATH-TO-TARVIK-SIM\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    hostileTcp(argv[1]);
    idleFloodFromOneAddress(argv[1]);
    resetBeforeReply(argv[1]);
    delayedUdpFlood(argv[1]);
    std::printf("%s\n", g_failures ? "sim_hostile: FAILED" : "sim_hostile: all checks hold");
    return g_failures ? 1 : 0;
}
