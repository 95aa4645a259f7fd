// SPDX-License-Identifier: Apache-2.0
// tarvik-sim: the simulator as a program, for manual runs and scripts.
#include "tarvik/sim/simulator.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

using namespace tarvik::sim;

namespace {

const char kUsage[] =
    "usage: tarvik-sim [options]\n"
    "  --bind ADDR         address to listen on (default 127.0.0.1)\n"
    "  --port N            TCP and UDP port; 0 picks a free one (default 0)\n"
    "  --format auto|A|B   frame formats accepted (default auto)\n"
    "  --station N         station served by format A requests (default 0)\n"
    "  --machine           registers that change by themselves (see README)\n"
    "  --verbose           log connections, refusals and faults to stderr\n"
    "faults:\n"
    "  --drop SHARE        share of requests left unanswered (0..1)\n"
    "  --delay MS          delay before every reply\n"
    "  --truncate SHARE    share of replies cut short\n"
    "  --garbage SHARE     share of replies replaced by random bytes of the same length\n"
    "  --wrong-length SHARE  share of replies one byte too long\n"
    "  --close-every N     close a TCP connection at every Nth request on it\n"
    "  --seed N            seed of the fault generator, for repeatable runs (default 1)\n"
    "  --help              this text\n";

bool parseLong(const char *text, long min, long max, long &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max) return false;
    out = v;
    return true;
}

bool parseShare(const char *text, double &out)
{
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end || !(v >= 0 && v <= 1)) return false;
    out = v;
    return true;
}

// Returns 0 to run, 1 on a usage error, 2 for --help.
int parseArgs(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return 2;
        if (arg == "--machine") {
            o.machineMode = true;
            continue;
        }
        if (arg == "--verbose" || arg == "-v") {
            o.verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tarvik-sim: %s needs a value\n", arg.c_str());
            return 1;
        }
        const char *value = argv[++i];
        long n = 0;
        bool ok = true;
        if (arg == "--bind") o.bindAddress = value;
        else if (arg == "--port") ok = parseLong(value, 0, 65535, n), o.port = static_cast<uint16_t>(n);
        else if (arg == "--station") ok = parseLong(value, 0, 255, n), o.formatAStation = static_cast<int>(n);
        else if (arg == "--format") {
            const std::string f = value;
            if (f == "auto") o.format = Format::automatic;
            else if (f == "A" || f == "a") o.format = Format::A;
            else if (f == "B" || f == "b") o.format = Format::B;
            else ok = false;
        }
        else if (arg == "--drop") ok = parseShare(value, o.faults.dropShare);
        else if (arg == "--truncate") ok = parseShare(value, o.faults.truncateShare);
        else if (arg == "--garbage") ok = parseShare(value, o.faults.garbageShare);
        else if (arg == "--wrong-length") ok = parseShare(value, o.faults.wrongLengthShare);
        else if (arg == "--delay") ok = parseLong(value, 0, 600000, n), o.faults.delayMs = static_cast<int>(n);
        else if (arg == "--close-every") ok = parseLong(value, 0, 1L << 30, n), o.faults.closeEvery = static_cast<int>(n);
        else if (arg == "--seed") ok = parseLong(value, 0, 0xFFFFFFFFL, n), o.faults.seed = static_cast<uint32_t>(n);
        else {
            std::fprintf(stderr, "tarvik-sim: unknown option %s\n", arg.c_str());
            return 1;
        }
        if (!ok) {
            std::fprintf(stderr, "tarvik-sim: bad value for %s: %s\n", arg.c_str(), value);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (int rc = parseArgs(argc, argv, options); rc != 0) {
        std::fputs(kUsage, rc == 2 ? stdout : stderr);
        return rc == 2 ? 0 : 2;
    }

    // Block the stop signals before any thread starts, so that only the
    // sigwait below receives them and the simulator threads never do.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Simulator simulator(options);
    std::string error;
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "tarvik-sim: cannot listen on %s:%u: %s\n", options.bindAddress.c_str(),
                     unsigned(options.port), error.c_str());
        return 1;
    }
    const bool v6 = options.bindAddress.find(':') != std::string::npos;
    std::printf(v6 ? "listening on [%s]:%u\n" : "listening on %s:%u\n", options.bindAddress.c_str(),
                unsigned(simulator.port()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    simulator.stop();
    const Stats s = simulator.stats();
    if (options.verbose)
        std::fprintf(stderr,
                     "tarvik-sim: stopped by signal %d: %llu requests, %llu replies, %llu refused, %llu dropped, "
                     "%llu faulted, %llu connections\n",
                     signal, (unsigned long long)s.requests, (unsigned long long)s.replies,
                     (unsigned long long)s.refused, (unsigned long long)s.dropped, (unsigned long long)s.faulted,
                     (unsigned long long)s.connections);
    return 0;
}
