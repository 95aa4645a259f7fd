// SPDX-License-Identifier: Apache-2.0
#ifndef TARVIK_HOST_BRIDGE_COMMAND_H
#define TARVIK_HOST_BRIDGE_COMMAND_H

namespace tarvik::host::bridge {

// `tarvik-host bridge ...`; argv[0] is "bridge". Returns the exit status.
int runBridgeCommand(int argc, char **argv);

}  // namespace tarvik::host::bridge

#endif
