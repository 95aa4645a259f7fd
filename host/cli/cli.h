// SPDX-License-Identifier: Apache-2.0
// tarvik-host's command line: global options, the command and its own
// options, then the shared start-up and the command's run.
#ifndef TARVIK_HOST_CLI_H
#define TARVIK_HOST_CLI_H

#include <QtCore/QCommandLineParser>
#include <QtCore/QStringList>

#include <atomic>

namespace tarvik::host {

struct Command;

// The whole program after QCoreApplication exists: returns the exit status.
int runCli(const QStringList &arguments, const std::atomic<bool> &interrupted);

// Splits off the command: the first argument that is neither an option nor
// the value of an option (of any command: options go either side of the
// command). -1 when there is none.
int commandIndex(const QStringList &arguments);
// The global options and every command's own.
QList<QCommandLineOption> everyOption();

// Parses `arguments` (without the command) with the global options and
// `command`'s own. Negative numbers such as -5 are taken as values, not as
// options. False with *error for unknown options or missing values.
bool parseCommandLine(QCommandLineParser *parser, const QStringList &arguments, const Command *command,
                      QStringList *positional, QString *error);

// Strict number options: the whole text must parse and lie in lo..hi.
bool intOption(const QCommandLineParser &p, const QString &name, long long lo, long long hi, long long *out,
               QString *error);
bool numberOption(const QCommandLineParser &p, const QString &name, double lo, double hi, double *out,
                  QString *error);

// A duration: a number with a unit (ms, s, m or min, h), e.g. 500ms, 2s,
// 1.5m, or a bare number in `bareUnitMs` (1: milliseconds, 1000: seconds).
bool parseDurationMs(const QString &text, double bareUnitMs, double *ms);
// A duration option in whole milliseconds within loMs..hiMs; untouched
// when not given.
bool durationOption(const QCommandLineParser &p, const QString &name, double bareUnitMs, double loMs, double hiMs,
                    double *outMs, QString *error);

}  // namespace tarvik::host

#endif
