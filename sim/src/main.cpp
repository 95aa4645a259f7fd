// SPDX-License-Identifier: Apache-2.0
// tarvik-sim: the simulator as a program, for manual runs and scripts.
#include "cli.h"
#include "control.h"
#include "scenario.h"
#include "tarvik/version.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tarvik::sim;

namespace {

void printStats(int signal, const Stats &s)
{
    std::fprintf(stderr,
                 "tarvik-sim: stopped by signal %d: %llu requests, %llu replies, %llu refused, %llu dropped, "
                 "%llu faulted, %llu connections (%llu turned away, %llu idle closed, %llu stalled closed, "
                 "%llu evicted), %llu held replies dropped, %llu datagrams not allowed, %llu replies sent twice\n",
                 signal, (unsigned long long)s.requests, (unsigned long long)s.replies, (unsigned long long)s.refused,
                 (unsigned long long)s.dropped, (unsigned long long)s.faulted, (unsigned long long)s.connections,
                 (unsigned long long)s.turnedAway, (unsigned long long)s.idleClosed,
                 (unsigned long long)s.stalledClosed, (unsigned long long)s.evicted,
                 (unsigned long long)s.heldDropped, (unsigned long long)s.notAllowed, (unsigned long long)s.duplicated);
}

// Starts every controller and prints a "listening on" line for each, in
// port order; false (said on stderr) when one cannot listen.
bool startAll(const Options &options, std::vector<std::unique_ptr<Simulator>> &simulators)
{
    const bool v6 = options.bindAddress.find(':') != std::string::npos;
    for (size_t i = 0; i < simulators.size(); ++i) {
        std::string error;
        if (!simulators[i]->start(&error)) {
            std::fprintf(stderr, "tarvik-sim: cannot listen on %s:%u: %s\n", options.bindAddress.c_str(),
                         options.port ? unsigned(options.port + i) : 0u, error.c_str());
            return false;
        }
        std::printf(v6 ? "listening on [%s]:%u\n" : "listening on %s:%u\n", options.bindAddress.c_str(),
                    unsigned(simulators[i]->port()));
    }
    std::fflush(stdout);
    return true;
}

Stats total(const std::vector<std::unique_ptr<Simulator>> &simulators)
{
    Stats sum;
    for (const auto &simulator : simulators) {
        const Stats s = simulator->stats();
        for (auto [to, from] : {std::pair{&sum.requests, s.requests}, {&sum.replies, s.replies},
                                {&sum.refused, s.refused}, {&sum.dropped, s.dropped}, {&sum.faulted, s.faulted},
                                {&sum.connections, s.connections}, {&sum.turnedAway, s.turnedAway},
                                {&sum.idleClosed, s.idleClosed}, {&sum.stalledClosed, s.stalledClosed},
                                {&sum.evicted, s.evicted}, {&sum.heldDropped, s.heldDropped},
                                {&sum.notAllowed, s.notAllowed}, {&sum.open, s.open}, {&sum.duplicated, s.duplicated}})
            *to += from;
    }
    return sum;
}

// --control: commands from stdin, one answer line each, until stdin ends,
// which stops the simulator as SIGTERM does: a parent that dies takes its
// simulator with it. The thread is detached (a read of stdin cannot be
// interrupted); after close() it touches the simulator no more.
class ControlThread {
public:
    ControlThread(Simulator &simulator, const Faults &faults) : shared_(std::make_shared<Shared>(simulator, faults))
    {
        std::thread([s = shared_] { run(*s); }).detach();
    }
    ~ControlThread()
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->closed = true;
    }

private:
    struct Shared {
        Shared(Simulator &simulator, const Faults &faults) : control(simulator, faults) {}
        std::mutex mutex;
        bool closed = false;
        Control control;
    };
    static bool readLine(std::string &line)
    {
        line.clear();
        bool tooLong = false;
        for (int c; (c = std::getchar()) != '\n';) {
            if (c == EOF) return !line.empty() || tooLong;
            if (line.size() < Control::kMaxLine) line += static_cast<char>(c);
            else tooLong = true;
        }
        if (tooLong) line = "\n";  // no command starts so: refused as a whole
        return true;
    }
    static void run(Shared &s)
    {
        for (std::string line; readLine(line);) {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.closed) return;
            const std::string reply = line == "\n" ? "error line longer than 64 MiB" : s.control.handle(line);
            std::printf("%s\n", reply.c_str());
            std::fflush(stdout);
        }
        kill(getpid(), SIGTERM);
    }
    std::shared_ptr<Shared> shared_;
};

// Runs until SIGINT, SIGTERM or SIGHUP; 0 on a clean stop, 1 when it cannot listen
// or cannot write the dump, 2 for a bad --load or --dump file at start.
int serve(const Command &command)
{
    // Block the stop signals before any thread starts, so that only the
    // sigwait below receives them and the simulator threads never do.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Its terminal closed: a stop that dumps, not a loss. Under nohup the
    // signal stays ignored, as the user asked.
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const Options &options = command.options;
    std::vector<std::unique_ptr<Simulator>> simulators;
    for (int i = 0; i < command.controllers; ++i) {
        Options one = options;
        if (options.port) one.port = uint16_t(options.port + i);
        simulators.push_back(std::make_unique<Simulator>(one));
    }
    QString why;
    if (!command.dumpFile.isEmpty() && !canDumpTo(command.dumpFile, &why)) {
        std::fprintf(stderr, "tarvik-sim: --dump %s\n", qPrintable(why));
        return 2;
    }
    for (auto &simulator : simulators)
        if (!command.loadFile.isEmpty() && !loadScenarioFile(command.loadFile, simulator->registers(), &why)) {
            std::fprintf(stderr, "tarvik-sim: --load %s\n", qPrintable(why));
            return 2;
        }
    if (!startAll(options, simulators)) return 1;

    std::unique_ptr<ControlThread> control;
    if (command.control) control = std::make_unique<ControlThread>(*simulators[0], options.faults);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    control.reset();
    for (auto &simulator : simulators) simulator->stop();
    if (options.verbose) printStats(signal, total(simulators));
    if (!command.dumpFile.isEmpty() && !dumpScenarioFile(command.dumpFile, simulators[0]->registers(), &why)) {
        std::fprintf(stderr, "tarvik-sim: --dump %s\n", qPrintable(why));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);  // for the command line's text in the locale's encoding
    Command command;
    QString error;
    if (!parseCommandLine(app.arguments(), command, &error)) {
        std::fprintf(stderr, "tarvik-sim: %s\nTry 'tarvik-sim --help'.\n", qPrintable(error));
        return 2;
    }
    switch (command.action) {
    case Command::Action::help: std::fputs(qPrintable(command.helpText), stdout); return 0;
    case Command::Action::version: std::printf("tarvik-sim %s\n", TARVIK_VERSION); return 0;
    case Command::Action::run: break;
    }
    return serve(command);
}
