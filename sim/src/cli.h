// SPDX-License-Identifier: Apache-2.0
// tarvik-sim's command line, read with QCommandLineParser.
#ifndef TARVIK_SIM_CLI_H
#define TARVIK_SIM_CLI_H

#include "tarvik/sim/simulator.h"

#include <QString>
#include <QStringList>

namespace tarvik::sim {

struct Command {
    enum class Action { run, help, version } action = Action::run;
    Options options;
    // Controllers served by one process, each with its own registers, on
    // consecutive ports from options.port (or each on a free one for 0).
    int controllers = 1;
    static constexpr int kMaxControllers = 4096;
    QString loadFile, dumpFile;  // empty: none
    bool control = false;        // commands on stdin (control.h)
    QString helpText;
};

// `arguments` includes the program name. False with a message that names
// the option and what is wrong with it.
bool parseCommandLine(const QStringList &arguments, Command &command, QString *error);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_CLI_H
