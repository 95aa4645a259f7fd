// SPDX-License-Identifier: Apache-2.0
// tarvik-sim: the simulator as a program, for manual runs and scripts.
#include "cli.h"
#include "scenario.h"
#include "tarvik/version.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>

using namespace tarvik::sim;

namespace {

void printStats(int signal, const Stats &s)
{
    std::fprintf(stderr,
                 "tarvik-sim: stopped by signal %d: %llu requests, %llu replies, %llu refused, %llu dropped, "
                 "%llu faulted, %llu connections (%llu turned away, %llu idle closed, %llu stalled closed, "
                 "%llu evicted), %llu held replies dropped, %llu datagrams not allowed\n",
                 signal, (unsigned long long)s.requests, (unsigned long long)s.replies, (unsigned long long)s.refused,
                 (unsigned long long)s.dropped, (unsigned long long)s.faulted, (unsigned long long)s.connections,
                 (unsigned long long)s.turnedAway, (unsigned long long)s.idleClosed,
                 (unsigned long long)s.stalledClosed, (unsigned long long)s.evicted,
                 (unsigned long long)s.heldDropped, (unsigned long long)s.notAllowed);
}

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
    Simulator simulator(options);
    QString why;
    if (!command.dumpFile.isEmpty() && !canDumpTo(command.dumpFile, &why)) {
        std::fprintf(stderr, "tarvik-sim: --dump %s\n", qPrintable(why));
        return 2;
    }
    if (!command.loadFile.isEmpty() && !loadScenarioFile(command.loadFile, simulator.registers(), &why)) {
        std::fprintf(stderr, "tarvik-sim: --load %s\n", qPrintable(why));
        return 2;
    }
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
    if (options.verbose) printStats(signal, simulator.stats());
    if (!command.dumpFile.isEmpty() && !dumpScenarioFile(command.dumpFile, simulator.registers(), &why)) {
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
