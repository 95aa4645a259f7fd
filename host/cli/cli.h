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
// the value of a global option. -1 when there is none.
int commandIndex(const QStringList &arguments);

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

}  // namespace tarvik::host

#endif
