// SPDX-License-Identifier: Apache-2.0
// A way in behind the public classes, for tarvik-host's bridge command
// alone while it moves onto the public header: the runtime a controller
// runs. Nothing else uses it; it goes when the bridge has moved.
#ifndef TARVIK_RUNTIME_API_INTERNAL_H
#define TARVIK_RUNTIME_API_INTERNAL_H

#include "runtime.h"

#include <tarvik/runtime/runtime.h>

namespace tarvik::runtime::internal {

host::Runtime &bridgeRuntimeOf(const Controller &controller);

}  // namespace tarvik::runtime::internal

#endif
