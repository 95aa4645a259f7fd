// SPDX-License-Identifier: Apache-2.0
// Register store of the controller simulator: 256 stations, each with four
// areas of 65536 16-bit words.
#ifndef TARVIK_SIM_REGISTERS_H
#define TARVIK_SIM_REGISTERS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvik::sim {

constexpr int kStations = 256;
constexpr int kAreas = 4;
constexpr int kAreaWords = 65536;

// Registers of every station, created on first touch. Thread-safe.
// Out-of-range stations, areas or addresses read as 0 and are not written.
class RegisterStore {
public:
    RegisterStore();
    ~RegisterStore();
    RegisterStore(const RegisterStore &) = delete;
    RegisterStore &operator=(const RegisterStore &) = delete;

    uint16_t word(int station, int area, int address) const;
    void setWord(int station, int area, int address, uint16_t value);
    bool bit(int station, int area, int bitNumber) const;  // word bitNumber/16, bit bitNumber%16
    void setBit(int station, int area, int bitNumber, bool value);

    // Runs of words under one lock, so a reply never mixes old and new values.
    void readWords(int station, int area, int start, int count, uint16_t *out) const;
    void writeWords(int station, int area, int start, const uint16_t *values, int count);
    void modifyWord(int station, int area, int address, uint16_t andMask, uint16_t orMask);  // (w & and) | or
    void addToWord(int station, int area, int address, int delta);  // wraps at 16 bits
    // Words as the wire carries them, two bytes each, low byte first.
    void readWordsLE(int station, int area, int start, int count, uint8_t *out) const;
    void writeWordsLE(int station, int area, int start, const uint8_t *bytes, int count);
    // One byte per bit from bit `firstBit` on: 1 sets, anything else clears.
    void writeBits(int station, int area, int firstBit, const uint8_t *values, int count);
    // True once something has written to the station.
    bool touched(int station) const;

private:
    struct Station;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Station>> stations_;  // index = station 0..255
    Station &at(int station);               // creates on first touch; mutex_ held
    const Station *find(int station) const;  // null when never touched; mutex_ held
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_REGISTERS_H
