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
    QString loadFile, dumpFile;  // empty: none
    QString helpText;
};

// `arguments` includes the program name. False with a message that names
// the option and what is wrong with it.
bool parseCommandLine(const QStringList &arguments, Command &command, QString *error);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_CLI_H
