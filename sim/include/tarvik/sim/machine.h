// SPDX-License-Identifier: Apache-2.0
// Machine mode: registers that move by themselves, as a pure step so tests
// need no clock.
#ifndef TARVIK_SIM_MACHINE_H
#define TARVIK_SIM_MACHINE_H

#include "tarvik/sim/registers.h"

#include <cstdint>
#include <vector>

namespace tarvik::sim {

// Advances the self-changing registers of `stations` from elapsed time
// fromMs to toMs (milliseconds since the machine started).
void machineStep(RegisterStore &store, const std::vector<int> &stations, int64_t fromMs, int64_t toMs);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_MACHINE_H
