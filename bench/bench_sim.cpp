// SPDX-License-Identifier: Apache-2.0
// tarvik-sim's cost per request: a bare client reading 100 words from the
// simulator (its own process, TCP over loopback) beside the same client
// against a bare echo server that answers with a reply of the same size.
// The two are measured in interleaved pairs in one run; the summary gives
// median and range of both rates and of their ratio. Where valgrind and
// strace are installed, it also counts the simulator's user instructions
// (callgrind) and system calls (strace -f -c) per request, as the
// difference between two runs of different length, so start-up cancels.
//
// With --benchmark_min_time=0 (the test suite's smoke run) it runs one short
// pair and no counting.
#include "processes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tarvik::bench;

// Format A read of 100 words from word 300 of area code 3: 30 bytes out,
// 230 back.
const uint8_t kRequest[30] = {0x00, 0x7F, 0x00, 0x1A, 0x14, 0x00, 0x07, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x10, 0x2C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00};
constexpr size_t kReplySize = 230;

// The bare client: send, receive the whole reply, again.
class Client {
public:
    explicit Client(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    }
    ~Client()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    // Seconds for n round trips, or -1.
    double run(int n)
    {
        uint8_t reply[kReplySize + 64];
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; ok_ && i < n; ++i) {
            ok_ = ::send(fd_, kRequest, sizeof kRequest, MSG_NOSIGNAL) == ssize_t(sizeof kRequest);
            size_t have = 0;
            while (ok_ && have < kReplySize) {
                const ssize_t got = ::recv(fd_, reply + have, sizeof reply - have, 0);
                ok_ = got > 0;
                have += ok_ ? size_t(got) : 0;
            }
        }
        return ok_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Idle connections held open on the crowded side: 2000, or fewer when the
// descriptor limit is lower (set in main).
int g_idleConnections = 2000;

struct Rounds {
    // Per round trip: the echo floor, the simulator, the simulator holding
    // g_idleConnections idle connections; rate ratios to the floor and of the
    // crowded simulator to the plain one.
    std::vector<double> echoNs, simNs, crowdedNs, ratio, crowdedRatio;
};

// Connections that connect and then say nothing.
std::vector<int> idleConnections(uint16_t port, int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) fds.push_back(fd);
        else if (fd >= 0) ::close(fd);
    }
    return fds;
}

// Interleaved rounds of the three; the order rotates, so a change in the
// machine's load falls on all of them.
std::string measureRounds(int rounds, int trips, Rounds &out)
{
    EchoServer echo(false, sizeof kRequest, kReplySize);
    if (!echo.port()) return "cannot start the echo server";
    SimProcess sim({}), crowded({}, {"--max-connections", "4096"});
    const std::vector<int> idle = idleConnections(crowded.port(), g_idleConnections);
    Client clients[3] = {Client(echo.port()), Client(sim.port()), Client(crowded.port())};
    std::string error = !sim.port() || !crowded.port() ? "cannot start tarvik-sim" : "";
    if (error.empty() && int(idle.size()) != g_idleConnections) error = "cannot open the idle connections";
    for (Client &c : clients)
        if (error.empty() && c.run(trips / 10 + 1) < 0) error = "warm-up failed";
    for (int i = 0; error.empty() && i < rounds; ++i) {
        double seconds[3];
        for (int k = 0; k < 3; ++k) seconds[(i + k) % 3] = clients[(i + k) % 3].run(trips);
        if (seconds[0] < 0 || seconds[1] < 0 || seconds[2] < 0) error = "a round trip failed";
        out.echoNs.push_back(seconds[0] * 1e9 / trips);
        out.simNs.push_back(seconds[1] * 1e9 / trips);
        out.crowdedNs.push_back(seconds[2] * 1e9 / trips);
        out.ratio.push_back(seconds[0] / seconds[1]);
        out.crowdedRatio.push_back(seconds[1] / seconds[2]);
    }
    for (int fd : idle) ::close(fd);
    return error;
}

double callgrindTotal(const std::string &file)
{
    std::ifstream in(file);
    std::string line;
    double total = -1;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) total = std::stod(line.substr(line.find(':') + 1));
    return total;
}

// The tool's count for a run of n requests, or -1.
double countedRun(const std::vector<std::string> &tool, const std::string &file, int n,
                  double (*read)(const std::string &))
{
    std::remove(file.c_str());
    SimProcess sim(tool);
    if (!sim.port()) return -1;
    Client c(sim.port());
    if (c.run(n) < 0) return -1;
    sim.stop();
    return read(file);
}

// Per request, as the difference of a long and a short run.
double perRequest(const std::vector<std::string> &tool, const std::string &file,
                  double (*read)(const std::string &))
{
    constexpr int kShort = 2000, kLong = 12000;
    const double a = countedRun(tool, file, kShort, read), b = countedRun(tool, file, kLong, read);
    return a < 0 || b < 0 ? NAN : (b - a) / (kLong - kShort);
}

void countRow(const char *what, double value, const char *goal)
{
    if (std::isnan(value)) std::printf("| %s | 230 B | - | not measured (tool missing or run failed) |\n", what);
    else std::printf("| %s | 230 B | - | %.1f per request, goal %s |\n", what, value, goal);
}

}  // namespace

int main(int argc, char **argv)
{
    bool smoke = false;
    for (int i = 1; i < argc; ++i) smoke = smoke || std::strstr(argv[i], "min_time=0") != nullptr;
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};  // the idle connections need a few thousand descriptors
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    g_idleConnections = smoke ? 100 : int(std::min<rlim_t>(2000, files.rlim_cur > 128 ? files.rlim_cur - 64 : 64));
    Rounds r;
    const std::string error = measureRounds(smoke ? 1 : 15, smoke ? 200 : 12000, r);
    if (!error.empty()) {
        std::printf("ERROR OCCURRED: %s\n", error.c_str());
        return 1;
    }
    std::printf("echo floor, ns per round trip:            %s\n", spread(r.echoNs, "%.0f").c_str());
    std::printf("tarvik-sim, ns per round trip:            %s\n", spread(r.simNs, "%.0f").c_str());
    std::printf("tarvik-sim, %d idle connections open: %s\n", g_idleConnections, spread(r.crowdedNs, "%.0f").c_str());
    std::printf("rate ratio simulator / echo:              %s\n", spread(r.ratio, "%.3f").c_str());
    std::printf("rate ratio with idle connections / without: %s, %zu interleaved rounds\n\n",
                spread(r.crowdedRatio, "%.3f").c_str(), r.ratio.size());
    row("sim: bare client, 100-word read (echo floor)", "230 B", median(r.echoNs), "floor");
    row("sim: bare client, 100-word read (tarvik-sim)", "230 B", median(r.simNs),
        spread(r.ratio, "%.3f") + " of the floor's rate, goal >= 0.95");
    row("sim: the same with " + std::to_string(g_idleConnections) + " idle connections open", "230 B", median(r.crowdedNs),
        spread(r.crowdedRatio, "%.3f") + " of the rate without them");
    if (smoke) return 0;
    const char *tmp = std::getenv("TMPDIR");
    const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvik-bench-sim-" + std::to_string(::getpid());
    countRow("sim: user instructions, whole process (callgrind)",
             onPath("valgrind") ? perRequest({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + dir + ".cg"},
                                            dir + ".cg", callgrindTotal)
                                : NAN,
             "<= 1,000");
    countRow("sim: system calls, all threads (strace -f -c)",
             onPath("strace") ? perRequest({"strace", "-f", "-c", "-o", dir + ".st"}, dir + ".st", straceCalls) : NAN,
             "2");
    std::remove((dir + ".cg").c_str());
    std::remove((dir + ".st").c_str());
    return 0;
}
