// SPDX-License-Identifier: Apache-2.0
// The command table. A new command is one file in this folder defining
// `const Command <name>Command` and one line in TARVIK_HOST_COMMANDS.
#include "command.h"

namespace tarvik::host {

#define TARVIK_HOST_COMMANDS(X) \
    X(watch)                    \
    X(read)                     \
    X(write)                    \
    X(trace)                    \
    X(log)                      \
    X(scan)                     \
    X(bridge)                   \
    X(serve)

#define TARVIK_DECLARE_COMMAND(name) extern const Command name##Command;
TARVIK_HOST_COMMANDS(TARVIK_DECLARE_COMMAND)
#undef TARVIK_DECLARE_COMMAND

const QList<const Command *> &commands() {
#define TARVIK_LIST_COMMAND(name) &name##Command,
    static const QList<const Command *> table{TARVIK_HOST_COMMANDS(TARVIK_LIST_COMMAND)};
#undef TARVIK_LIST_COMMAND
    return table;
}

const Command *findCommand(const QString &name) {
    for (const Command *c : commands())
        if (name == QLatin1String(c->name)) return c;
    return nullptr;
}

}  // namespace tarvik::host
