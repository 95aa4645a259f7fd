// End to end over loopback: the host runtime's communication loop, driving
// libtarvik.so, against tarvik-sim in its own process, one request at a
// time; beside it, in the same run and between the same two processes, a
// raw-socket ping-pong of the same request and reply bytes. The driver's
// rate should be at least 0.9 of the raw rate.
#include "summary.h"

#include "comm_loop.h"
#include "config.h"
#include "driver_api.h"
#include "runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace tarvik::bench;
using tarvik::host::TransportKind;

constexpr int kReadWords = 100;

// tarvik-sim as a child process on a free port, read from its first line.
class SimProcess {
public:
    bool start(std::string *error) {
        int out[2];
        if (pipe(out) != 0) return fail(error, "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char *path = TARVIK_SIM_PATH;
        char *argv[] = {const_cast<char *>(path), const_cast<char *>("--port"), const_cast<char *>("0"), nullptr};
        const int rc = posix_spawn(&pid_, path, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            return fail(error, std::string("cannot start ") + path);
        }
        // "listening on 127.0.0.1:PORT"
        std::string line;
        char c;
        while (line.size() < 200 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos)
            return fail(error, "unexpected first line from tarvik-sim: " + line);
        port_ = uint16_t(std::stoi(line.substr(colon + 1)));
        return true;
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t port() const { return port_; }

private:
    static bool fail(std::string *error, const std::string &what) {
        *error = what;
        return false;
    }
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

struct Setup {
    SimProcess sim;
    tarvik::host::DriverLibrary library;
    std::string error;
    bool ok = false;
};
Setup *g_setup = nullptr;

tarvik::host::HostConfig configFor(TransportKind kind) {
    tarvik::host::HostConfig c;
    c.transport = kind;
    c.port = g_setup->sim.port();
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
        if (fd < 0) return false;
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

// Each iteration is one raw exchange and one step of the runtime's loop
// (request, reply, DataCom), in alternating order, each timed on its own:
// both sides see the same moments of the machine, so the ratio holds still
// even when loopback round trips drift by tens of percent.
void pairedLoop(benchmark::State &state, TransportKind kind) {
    if (!g_setup->ok) return state.SkipWithError(g_setup->error.c_str());
    tarvik::host::Runtime runtime(g_setup->library.api(), configFor(kind));
    QString error;
    if (!runtime.setUp(&error)) return state.SkipWithError(error.toStdString().c_str());
    tarvik::host::CommLoop &loop = runtime.loop();
    QByteArray frame;
    int replyLength = 0;
    loop.setHook([&](const tarvik::host::ExchangeEvent &ev) {
        frame = ev.frame;
        replyLength = ev.replyLength;
    });
    loop.step();  // connects, and shows the bytes to copy
    loop.setHook(nullptr);
    RawSocket raw;
    std::vector<char> reply(size_t(replyLength) + 64);
    if (frame.isEmpty() || !raw.open(kind == TransportKind::udp, g_setup->sim.port()) ||
        !raw.exchange(frame, reply.data(), replyLength))
        return state.SkipWithError("raw exchange failed");

    Clock::duration rawTime{}, driverTime{};
    bool good = true, rawFirst = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (rawFirst) good &= raw.exchange(frame, reply.data(), replyLength);
        const auto t1 = Clock::now();
        loop.step();
        const auto t2 = Clock::now();
        if (!rawFirst) good &= raw.exchange(frame, reply.data(), replyLength);
        const auto t3 = Clock::now();
        rawTime += (t1 - t0) + (t3 - t2);
        driverTime += t2 - t1;
        rawFirst = !rawFirst;
    }
    const tarvik::host::LoopCounters c = loop.counters();
    if (!good) return state.SkipWithError("raw exchange failed");
    if (c.abandoned != 0 || c.timeouts != 0 || c.lastStatus != tarvik::StatusCode::good)
        return state.SkipWithError("the driver's requests were not all answered");
    const double n = double(state.iterations());
    state.counters["raw_ns"] = double(std::chrono::nanoseconds(rawTime).count()) / n;
    state.counters["driver_ns"] = double(std::chrono::nanoseconds(driverTime).count()) / n;
    state.counters["of_raw_rate"] = double(rawTime.count()) / double(driverTime.count());
}

void BM_E2E_Tcp(benchmark::State &s) { pairedLoop(s, TransportKind::tcp); }
void BM_E2E_Udp(benchmark::State &s) { pairedLoop(s, TransportKind::udp); }

// Wall time: most of a round trip is spent waiting. The median of three
// runs stands for each.
BENCHMARK(BM_E2E_Tcp)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_E2E_Udp)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void summarise(const Results &r) {
    for (const char *kind : {"Tcp", "Udp"}) {
        const std::string name = std::string("BM_E2E_") + kind + "/repeats:3/real_time";
        const double raw = r.counter(name, "raw_ns"), drv = r.counter(name, "driver_ns");
        const double ofRaw = r.counter(name, "of_raw_rate");
        const std::string transport = kind[0] == 'T' ? "TCP" : "UDP";
        row("raw ping-pong, " + transport, "30 B / 230 B", raw, format("%.0f req/s", 1e9 / raw));
        row("host loop + driver, " + transport, "100 words", drv,
            format("%.0f req/s, ", 1e9 / drv) + format("%.2f of raw rate", ofRaw));
    }
}

}  // namespace

int main(int argc, char **argv) {
    Setup setup;
    g_setup = &setup;
    std::string error;
    if (!setup.sim.start(&setup.error)) {
        setup.error = "simulator: " + setup.error;
    } else if (!setup.library.load(TARVIK_LIBRARY_PATH, &error)) {
        setup.error = "driver library: " + error;
    } else {
        setup.ok = true;
    }
    return runAll(argc, argv, summarise);
}
