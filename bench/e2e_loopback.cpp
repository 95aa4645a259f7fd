// SPDX-License-Identifier: Apache-2.0
// End to end over loopback: the host runtime's communication loop, driving
// libtarvik.so, against tarvik-sim in its own process, one 100-word read at
// a time. Beside it, in the same run: a raw client sending the same request
// bytes to the same tarvik-sim, and the floor, a bare client ping-pong
// against an echo server of our own that answers with a reply of the same
// size (two processes with nothing of ours in them). Where strace is
// installed, the system calls of host and simulator per round trip are
// counted as the difference between two runs of different length.
//
// With --benchmark_min_time=0 (the test suite's smoke run) nothing is
// counted. With --one-cpu every process of the run (this one, the
// simulator, the echo server) is on the CPU the run started on.
#include "processes.h"

#include "comm_loop.h"
#include "config.h"
#include "driver_api.h"
#include "runtime.h"

#include <sched.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tarvik::bench;
using tarvik::host::TransportKind;

constexpr int kReadWords = 100;

struct Setup {
    SimProcess sim{std::vector<std::string>{}};
    tarvik::host::DriverLibrary library;
    std::string error;
    bool ok = false;
};
Setup *g_setup = nullptr;

tarvik::host::HostConfig configFor(TransportKind kind, uint16_t port) {
    tarvik::host::HostConfig c;
    c.transport = kind;
    c.port = port;
    c.timeoutMs = 1000;
    c.maxBlockWords = kReadWords;
    c.pollIntervalMs = 0;  // measured flat out
    c.maxRate = 0;
    tarvik::host::VariableConfig v;
    v.name = QStringLiteral("block");
    v.regType = 4;
    v.address = QStringLiteral("64");  // word 100
    v.count = kReadWords;
    c.variables.append(v);
    return c;
}

struct RawSocket {
    int fd = -1;
    bool udp = false;
    ~RawSocket() {
        if (fd >= 0) close(fd);
    }
    bool open(bool asUdp, uint16_t port) {
        udp = asUdp;
        fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (fd < 0 || port == 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        const int one = 1;
        if (!udp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    // One request out, its whole reply in; blocking calls, nothing else.
    bool exchange(const QByteArray &frame, char *reply, int replyLength) {
        if (send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size()) return false;
        int have = 0;
        while (have < replyLength) {
            const ssize_t n = recv(fd, reply + have, size_t(replyLength + 64 - have), 0);
            if (n <= 0) return false;
            have += int(n);
            if (udp) break;  // one datagram is the whole reply
        }
        return have == replyLength;
    }
};

using Clock = std::chrono::steady_clock;

// The loop's first step connects and shows the bytes the others copy.
void firstStep(tarvik::host::CommLoop &loop, QByteArray &frame, int &replyLength) {
    loop.setHook([&](const tarvik::host::ExchangeEvent &ev) {
        frame = ev.frame;
        replyLength = ev.replyLength;
    });
    loop.step();
    loop.setHook(nullptr);
}

bool answeredAll(const tarvik::host::LoopCounters &c) {
    return c.abandoned == 0 && c.timeouts == 0 && c.lastStatus == tarvik::StatusCode::good;
}

enum Variant { bare, raw, driver, variants };

void report(benchmark::State &state, const Clock::duration (&time)[variants], const QByteArray &frame, int replyLength) {
    const double n = double(state.iterations());
    auto ns = [&](Variant v) { return double(std::chrono::nanoseconds(time[v]).count()) / n; };
    auto rate = [&](Variant of, Variant to) { return double(time[to].count()) / double(time[of].count()); };
    state.counters["bare_ns"] = ns(bare);
    state.counters["raw_ns"] = ns(raw);
    state.counters["driver_ns"] = ns(driver);
    state.counters["of_bare_rate"] = rate(driver, bare);
    state.counters["of_raw_rate"] = rate(driver, raw);
    state.counters["raw_of_bare_rate"] = rate(raw, bare);
    state.counters["request_bytes"] = frame.size();
    state.counters["reply_bytes"] = replyLength;
}

// Each iteration is one bare exchange with the echo server, one raw
// exchange with tarvik-sim and one step of the runtime's loop (request,
// reply, DataCom), each timed on its own, in an order that rotates: all
// three see the same moments of the machine, so the ratios hold still even
// when loopback round trips drift by tens of percent.
void pairedLoop(benchmark::State &state, TransportKind kind) {
    if (!g_setup->ok) return state.SkipWithError(g_setup->error.c_str());
    tarvik::host::Runtime runtime(g_setup->library.api(), configFor(kind, g_setup->sim.port()));
    QString error;
    if (!runtime.setUp(&error)) return state.SkipWithError(error.toStdString().c_str());
    tarvik::host::CommLoop &loop = runtime.loop();
    QByteArray frame;
    int replyLength = 0;
    firstStep(loop, frame, replyLength);
    const bool udp = kind == TransportKind::udp;
    EchoServer echo(udp, size_t(frame.size()), size_t(replyLength));
    RawSocket sockets[2];
    std::vector<char> reply(size_t(replyLength) + 64);
    bool good = !frame.isEmpty() && sockets[bare].open(udp, echo.port()) && sockets[raw].open(udp, g_setup->sim.port());
    for (RawSocket &s : sockets) good = good && s.exchange(frame, reply.data(), replyLength);
    if (!good) return state.SkipWithError("a bare or raw exchange failed before the run");

    Clock::duration time[variants]{};
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < variants; ++k) {
            const int v = (turn + k) % variants;
            const auto t0 = Clock::now();
            if (v == driver) loop.step();
            else good &= sockets[v].exchange(frame, reply.data(), replyLength);
            time[v] += Clock::now() - t0;
        }
        turn = (turn + 1) % variants;
    }
    if (!good) return state.SkipWithError("a bare or raw exchange failed");
    if (!answeredAll(loop.counters())) return state.SkipWithError("the driver's requests were not all answered");
    report(state, time, frame, replyLength);
}

void BM_E2E_Tcp(benchmark::State &s) { pairedLoop(s, TransportKind::tcp); }
void BM_E2E_Udp(benchmark::State &s) { pairedLoop(s, TransportKind::udp); }

double minOf(const std::vector<double> &v) { return v.empty() ? NAN : *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double> &v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

// Wall time: most of a round trip is spent waiting. The median of five
// runs stands for each, with the range beside it.
constexpr int kRepeats = 5;
BENCHMARK(BM_E2E_Tcp)->UseRealTime()->Repetitions(kRepeats)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
BENCHMARK(BM_E2E_Udp)->UseRealTime()->Repetitions(kRepeats)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);

// --- system calls per round trip, host + simulator ---------------------

std::string g_self;  // this program, for running its host side under strace

// `e2e_loopback --host-steps N PORT tcp|udp`: the runtime's loop alone for
// N requests against a simulator already listening; exit 0 when all were
// answered. The parent runs this under strace.
int hostSteps(char **argv) {
    const int n = std::atoi(argv[2]);
    const int port = std::atoi(argv[3]);
    const TransportKind kind = std::strcmp(argv[4], "udp") == 0 ? TransportKind::udp : TransportKind::tcp;
    tarvik::host::DriverLibrary library;
    std::string loadError;
    if (n <= 0 || port <= 0 || port > 65535 || !library.load(TARVIK_LIBRARY_PATH, &loadError)) return 2;
    QString error;
    tarvik::host::Runtime runtime(library.api(), configFor(kind, uint16_t(port)));
    if (!runtime.setUp(&error)) return 2;
    for (int i = 0; i < n; ++i) runtime.loop().step();
    const tarvik::host::LoopCounters c = runtime.loop().counters();
    return answeredAll(c) && c.exchanges == uint64_t(n) ? 0 : 1;
}

bool runToEnd(std::vector<std::string> command) {
    std::vector<char *> argv;
    for (auto &a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Calls {
    double host = NAN, sim = NAN;
};

// Both sides under strace -f -c for n requests.
Calls countedRun(TransportKind kind, int n, const std::string &file) {
    const std::string simFile = file + ".sim", hostFile = file + ".host";
    std::remove(simFile.c_str());
    std::remove(hostFile.c_str());
    SimProcess sim({"strace", "-f", "-c", "-o", simFile});
    if (!sim.port()) return {};
    const bool ran = runToEnd({"strace", "-f", "-c", "-o", hostFile, g_self, "--host-steps", std::to_string(n),
                               std::to_string(sim.port()), kind == TransportKind::udp ? "udp" : "tcp"});
    sim.stop();
    Calls c;
    if (ran) c = {straceCalls(hostFile), straceCalls(simFile)};
    std::remove(simFile.c_str());
    std::remove(hostFile.c_str());
    return c.host < 0 || c.sim < 0 ? Calls{} : c;
}

// Per round trip, as the difference of a long and a short run.
Calls perRoundTrip(TransportKind kind) {
    constexpr int kShort = 2000, kLong = 12000;
    const char *tmp = std::getenv("TMPDIR");
    const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvik-bench-e2e-" + std::to_string(::getpid());
    const Calls a = countedRun(kind, kShort, file), b = countedRun(kind, kLong, file);
    return {(b.host - a.host) / (kLong - kShort), (b.sim - a.sim) / (kLong - kShort)};
}

void callRows() {
    for (TransportKind kind : {TransportKind::tcp, TransportKind::udp}) {
        const std::string what = std::string("e2e: system calls per round trip, host + tarvik-sim, ") +
                                 (kind == TransportKind::udp ? "UDP" : "TCP") + " (strace -f -c)";
        const Calls c = onPath("strace") ? perRoundTrip(kind) : Calls{};
        if (std::isnan(c.host) || std::isnan(c.sim))
            std::printf("| %s | 100 words | - | not measured (strace missing or run failed) |\n", what.c_str());
        else
            std::printf("| %s | 100 words | - | %.2f (host %.2f + simulator %.2f), goal 4 |\n", what.c_str(),
                        c.host + c.sim, c.host, c.sim);
    }
}

// --- summary -------------------------------------------------------------

bool g_smoke = false;
bool g_oneCpu = false;

// On one CPU a wake is a switch there, not a wake on another CPU whose cost
// the scheduler's placement sets: the ratios hold to a few thousandths
// where runs spread over CPUs differ by tens of percent on a busy machine.
// Processes started later inherit the mask.
bool pinToOneCpu() {
    const int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) CPU_SET(cpu, &set);
    return cpu >= 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string ranged(const Results &r, const std::string &name, const std::string &counter) {
    return format("%.3f", r.counter(name, counter)) + " (" + format("%.3f", r.counter(name, counter + "@min")) +
           " .. " + format("%.3f", r.counter(name, counter + "@max")) + ")";
}

void summarise(const Results &r) {
    for (const char *kind : {"Tcp", "Udp"}) {
        const std::string name = std::string("BM_E2E_") + kind + "/repeats:" + std::to_string(kRepeats) + "/real_time";
        const std::string transport = std::string(kind[0] == 'T' ? "TCP" : "UDP") + (g_oneCpu ? ", one CPU" : "");
        const double bareNs = r.counter(name, "bare_ns"), rawNs = r.counter(name, "raw_ns");
        const std::string size = format("%.0f B / ", r.counter(name, "request_bytes")) +
                                 format("%.0f B", r.counter(name, "reply_bytes"));
        row("e2e: bare ping-pong against an echo server, " + transport + " (floor)", size, bareNs,
            format("floor, %.0f req/s", 1e9 / bareNs));
        row("e2e: raw client against tarvik-sim, " + transport, size, rawNs,
            ranged(r, name, "raw_of_bare_rate") + " of the floor's rate");
        row("e2e: host loop + driver + tarvik-sim, " + transport, size, r.counter(name, "driver_ns"),
            ranged(r, name, "of_bare_rate") + " of the floor's rate, goal >= 0.95; " +
                ranged(r, name, "of_raw_rate") + " of the raw client's rate");
    }
    if (!g_smoke && !g_oneCpu) callRows();  // the same calls either way
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--host-steps") == 0) return hostSteps(argv);
    for (int i = 1; i < argc; ++i) g_smoke = g_smoke || std::strstr(argv[i], "min_time=0") != nullptr;
    if (argc > 1 && std::strcmp(argv[1], "--one-cpu") == 0) {
        if (!pinToOneCpu()) return std::perror("e2e_loopback: one CPU"), 2;
        g_oneCpu = true;
        argv[1] = argv[0];  // the rest go to the benchmark library
        --argc;
        ++argv;
    }
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) > 0) g_self = self;
    ::signal(SIGPIPE, SIG_IGN);
    Setup setup;
    g_setup = &setup;
    std::string error;
    if (!setup.sim.port()) {
        setup.error = "cannot start tarvik-sim";
    } else if (!setup.library.load(TARVIK_LIBRARY_PATH, &error)) {
        setup.error = "driver library: " + error;
    } else {
        setup.ok = true;
    }
    return runAll(argc, argv, summarise);
}
