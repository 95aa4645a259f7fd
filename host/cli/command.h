// SPDX-License-Identifier: Apache-2.0
// The commands of tarvik-host. Each lives in its own file under commands/
// and is one line in the table (commands/table.cpp); the shared start-up
// (configuration, simulator, driver, runtime) is done once for all of them.
#ifndef TARVIK_HOST_COMMAND_H
#define TARVIK_HOST_COMMAND_H

#include <tarvik/runtime/runtime.h>

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>
#include <QtCore/QList>
#include <QtCore/QStringList>

#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace tarvik::host {

// Exit statuses, the same for every command.
namespace Exit {
constexpr int ok = 0;
constexpr int failed = 1;       // run-time failure: no driver, no reply, write not done
constexpr int usage = 2;        // bad command line or configuration
constexpr int interrupted = 130;  // Ctrl-C or SIGTERM
}  // namespace Exit

// What a command is given when it runs.
struct CommandContext {
    const QCommandLineParser &args;  // global and the command's own options
    QStringList positional;          // the command's positional arguments
    tarvik::runtime::Controller &controller;
    const std::atomic<bool> &interrupted;
    // With --simulate: a variable's value (by its index) as the simulator holds it.
    std::function<QString(size_t)> controllerValue;
    FILE *out = stdout;
    FILE *err = stderr;

    // Seconds given with --duration, or `fallback` when it was not given.
    double duration(double fallback) const;
    // Waits until pred holds (true), Ctrl-C or `seconds` passed (false).
    bool waitFor(const std::function<bool(const tarvik::runtime::Counters &)> &pred, double seconds) const;
    // "tarvik-host NAME: text" on err.
    void fail(const char *command, const QString &text) const;
};

// Evidence, a few attempts in, that nothing will answer: connections
// refused or names not found three times running, or more exchanges
// without a reply in a row than one request's retries take, times the
// read blocks with several stations (so that dead stations ahead of a live
// one in the cyclic order are not taken for all of them).
bool hopeless(const tarvik::runtime::Counters &c, const tarvik::runtime::Controller &controller);

struct Command {
    const char *name;
    const char *synopsis;  // arguments after the name, e.g. "NAME VALUE"
    const char *summary;   // one line for the command list
    const char *help;      // the paragraph of COMMAND --help
    QList<QCommandLineOption> (*options)();  // the command's own options; may be null
    int (*run)(CommandContext &);
    // Adjusts the configuration before the driver is set up (may be null):
    // false with *error refuses the command line. It is given the file's
    // settings and variables with the global options applied; without
    // --config the defaults and no variables, which it must supply. The
    // result is checked whole, by the file's rules, once it is complete.
    bool (*prepare)(const QCommandLineParser &, tarvik::runtime::Settings *, std::vector<tarvik::runtime::Variable> *,
                    QString *error) = nullptr;
};

// Every command, in the order --help lists them.
const QList<const Command *> &commands();
const Command *findCommand(const QString &name);

}  // namespace tarvik::host

#endif
