// SPDX-License-Identifier: Apache-2.0
// Machine mode as a pure step over elapsed time: no clock, no waiting.
#include <tarvik/sim/simulator.h>

#include <gtest/gtest.h>

using namespace tarvik::sim;

namespace {

// Calls machineStep on a RegisterStore with chosen start and end times, then reads the registers
// back. The bits and the wave follow from the end time alone. The counter adds the
// hundred-millisecond marks passed between the two times, so consecutive calls must start where
// the last one ended.
const std::vector<int> kStations = {0, 1, 2, 3, 7};

TEST(SimMachine, BitsToggleAtTheirOwnRatesAndTheWaveSpansZeroToThousand)
{
    struct Point {
        int64_t ms;
        uint16_t bits;  // bits 0..3 of area 0 word 0
        uint16_t wave;  // area 2 word 1
    };
    // The bits are ms / 500 modulo 16: 10000 / 500 = 20 leaves 4. The wave fits 500 - 500 * cos(2
    // * pi * ms / 10000), rounded.
    const Point points[] = {
        {0, 0b0000, 0},      {500, 0b0001, 24},   {1000, 0b0010, 95},  {1500, 0b0011, 206},
        {2000, 0b0100, 345}, {2500, 0b0101, 500}, {4000, 0b1000, 905}, {5000, 0b1010, 1000},
        {7500, 0b1111, 500}, {10000, 0b0100, 0},
    };
    for (const Point &p : points) {
        SCOPED_TRACE("t = " + std::to_string(p.ms) + " ms");
        RegisterStore store;
        machineStep(store, kStations, p.ms, p.ms);
        for (int station : kStations) {
            EXPECT_EQ(store.word(station, 0, 0) & 0xF, p.bits) << "station " << station;
            EXPECT_EQ(store.word(station, 2, 1), p.wave) << "station " << station;
        }
    }
}

TEST(SimMachine, CounterStepsEveryHundredMillisecondsFromWhateverWasWritten)
{
    RegisterStore store;
    machineStep(store, kStations, 0, 250);
    EXPECT_EQ(store.word(7, 2, 0), 2);
    // Marks count from time zero: 10 - 2 = 8 steps, added to 2.
    machineStep(store, kStations, 250, 1000);
    EXPECT_EQ(store.word(7, 2, 0), 10);
    machineStep(store, kStations, 1000, 1099);
    EXPECT_EQ(store.word(7, 2, 0), 10);

    store.setWord(7, 2, 0, 65535);  // a client's write
    machineStep(store, kStations, 1099, 1300);
    EXPECT_EQ(store.word(7, 2, 0), 2);  // three steps, wrapping at 16 bits
}

TEST(SimMachine, LeavesOtherBitsAndStationsAlone)
{
    RegisterStore store;
    // Only the low four bits may change, here from 5 to 2.
    store.setWord(7, 0, 0, 0xABC5);
    store.setWord(4, 2, 0, 42);
    machineStep(store, kStations, 0, 1000);
    EXPECT_EQ(store.word(7, 0, 0), 0xABC2);
    EXPECT_EQ(store.word(4, 2, 0), 42);
    EXPECT_EQ(store.word(4, 0, 0), 0);
}

}  // namespace
