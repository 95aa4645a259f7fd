// SPDX-License-Identifier: Apache-2.0
// Clearing what an earlier controller left in a driver object.
#ifndef TARVIK_HOST_DRIVER_RESET_H
#define TARVIK_HOST_DRIVER_RESET_H

#include "config.h"
#include "driver_api.h"

namespace tarvik::host {

// Leaves the driver as a fresh load would for the communication: no cyclic
// blocks, no waiting writes or one-shot reads, no request out, the streak
// counters at 0 and no failure noted. The local register copy keeps its
// values. Works with `info` as the driver's ComInfo record and leaves it
// filled from `config` and set; no callbacks are left registered. No
// communication may run meanwhile.
void clearDriver(const DriverApi &api, const HostConfig &config, ComInfo *info);

}  // namespace tarvik::host

#endif
