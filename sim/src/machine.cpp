// SPDX-License-Identifier: Apache-2.0
// Machine mode: a few registers that move by themselves, so a panel shows
// life without anyone writing to the simulator.
#include "tarvik/sim/machine.h"

#include <cmath>

namespace tarvik::sim {

namespace {

constexpr int kBitArea = 0, kWordArea = 2;
constexpr int64_t kCounterStepMs = 100;
constexpr double kWavePeriodMs = 10000, kWaveTop = 1000;
constexpr int64_t kTogglePeriodMs[4] = {500, 1000, 2000, 4000};  // bits 0..3 of area 0 word 0

}  // namespace

void machineStep(RegisterStore &store, const std::vector<int> &stations, int64_t fromMs, int64_t toMs)
{
    const int counterSteps = static_cast<int>(toMs / kCounterStepMs - fromMs / kCounterStepMs);
    // 0 at t = 0, kWaveTop half a period later.
    const double phase = 2 * M_PI * std::fmod(static_cast<double>(toMs), kWavePeriodMs) / kWavePeriodMs;
    const auto wave = static_cast<uint16_t>(std::lround(kWaveTop / 2 * (1 - std::cos(phase))));
    uint16_t bits = 0;
    for (int b = 0; b < 4; ++b)
        if ((toMs / kTogglePeriodMs[b]) % 2) bits |= uint16_t(1u << b);

    for (int station : stations) {
        // The counter adds steps rather than being set, so a value written by
        // a client goes on counting from there.
        if (counterSteps) store.addToWord(station, kWordArea, 0, counterSteps);
        store.setWord(station, kWordArea, 1, wave);
        store.modifyWord(station, kBitArea, 0, 0xFFF0, bits);
    }
}

}  // namespace tarvik::sim
