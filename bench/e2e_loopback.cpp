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
    tarvik::host::VariableConfig v;
    v.name = QStringLiteral("block");
    v.regType = 4;
    v.address = QStringLiteral("64");  // word 100
    v.count = kReadWords;
    c.variables.append(v);
    return c;
}

// The runtime's loop, stepped on this thread: one request, its reply,
// DataCom, per iteration.
void driverLoop(benchmark::State &state, TransportKind kind) {
    if (!g_setup->ok) return state.SkipWithError(g_setup->error.c_str());
    tarvik::host::Runtime runtime(g_setup->library.api(), configFor(kind));
    QString error;
    if (!runtime.setUp(&error)) return state.SkipWithError(error.toStdString().c_str());
    tarvik::host::CommLoop &loop = runtime.loop();
    loop.step();  // connects
    for (auto _ : state) loop.step();
    const tarvik::host::LoopCounters c = loop.counters();
    if (c.abandoned != 0 || c.timeouts != 0 || c.lastStatus != Status::good)
        state.SkipWithError("the driver's requests were not all answered");
}

// The same bytes by hand: the request frame and reply length are those of
// the driver's first exchange.
struct Exchange {
    QByteArray frame;
    int replyLength = 0;
};

Exchange captureExchange(TransportKind kind) {
    tarvik::host::Runtime runtime(g_setup->library.api(), configFor(kind));
    QString error;
    Exchange x;
    if (!runtime.setUp(&error)) return x;
    runtime.loop().setHook([&](const tarvik::host::ExchangeEvent &ev) {
        x.frame = ev.frame;
        x.replyLength = ev.replyLength;
    });
    runtime.loop().step();
    return x;
}

int connectTo(bool udp, uint16_t port) {
    const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    if (!udp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void rawLoop(benchmark::State &state, TransportKind kind) {
    if (!g_setup->ok) return state.SkipWithError(g_setup->error.c_str());
    const Exchange x = captureExchange(kind);
    if (x.frame.isEmpty()) return state.SkipWithError("no request frame to copy");
    const bool udp = kind == TransportKind::udp;
    const int fd = connectTo(udp, g_setup->sim.port());
    if (fd < 0) return state.SkipWithError("cannot connect");
    std::vector<char> reply(size_t(x.replyLength) + 64);
    bool good = true;
    for (auto _ : state) {
        if (send(fd, x.frame.constData(), size_t(x.frame.size()), MSG_NOSIGNAL) != x.frame.size()) good = false;
        int have = 0;
        while (good && have < x.replyLength) {
            const ssize_t n = recv(fd, reply.data() + have, reply.size() - size_t(have), 0);
            if (n <= 0) good = false;
            have += int(n);
            if (udp) break;  // one datagram is the whole reply
        }
        if (!good || have != x.replyLength) {
            good = false;
            break;
        }
    }
    close(fd);
    if (!good) state.SkipWithError("raw exchange failed");
}

void BM_E2E_Raw_Tcp(benchmark::State &s) { rawLoop(s, TransportKind::tcp); }
void BM_E2E_Driver_Tcp(benchmark::State &s) { driverLoop(s, TransportKind::tcp); }
void BM_E2E_Raw_Udp(benchmark::State &s) { rawLoop(s, TransportKind::udp); }
void BM_E2E_Driver_Udp(benchmark::State &s) { driverLoop(s, TransportKind::udp); }

// Wall time is what counts: most of a round trip is spent waiting. Loopback
// round trips vary with scheduling by 10 to 30 % from one second to the
// next, so each side runs five times, interleaved at random with the other
// side (main), and the medians are compared.
#define E2E(fn) BENCHMARK(fn)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)
E2E(BM_E2E_Raw_Tcp);
E2E(BM_E2E_Driver_Tcp);
E2E(BM_E2E_Raw_Udp);
E2E(BM_E2E_Driver_Udp);

void summarise(const Results &r) {
    for (const char *kind : {"Tcp", "Udp"}) {
        const double raw = r.ns(std::string("BM_E2E_Raw_") + kind + "/repeats:5/real_time");
        const double drv = r.ns(std::string("BM_E2E_Driver_") + kind + "/repeats:5/real_time");
        const std::string transport = kind[0] == 'T' ? "TCP" : "UDP";
        row("raw ping-pong, " + transport, "30 B / 230 B", raw, format("%.0f req/s", 1e9 / raw));
        row("host loop + driver, " + transport, "100 words", drv,
            format("%.0f req/s, ", 1e9 / drv) + format("%.2f of raw rate", raw / drv));
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Interleaving is the default here; a later flag on the command line
    // still decides.
    std::vector<char *> args(argv, argv + argc);
    args.insert(args.begin() + 1, const_cast<char *>("--benchmark_enable_random_interleaving=true"));
    args.push_back(nullptr);
    argc = int(args.size()) - 1;
    argv = args.data();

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
