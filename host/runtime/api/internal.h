// SPDX-License-Identifier: Apache-2.0
// A way in behind the public classes, for tarvik-host's commands while
// they move onto the public header one by one: the runtime a controller
// runs and a configuration from the runtime's own records. Nothing outside
// host/ uses it, and it shrinks as the commands move.
#ifndef TARVIK_RUNTIME_API_INTERNAL_H
#define TARVIK_RUNTIME_API_INTERNAL_H

#include "config.h"
#include "runtime.h"

#include <tarvik/runtime/runtime.h>

namespace tarvik::runtime::internal {

Config configOf(const host::HostConfig &config);
host::Runtime &runtimeOf(const Controller &controller);

}  // namespace tarvik::runtime::internal

#endif
