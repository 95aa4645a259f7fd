// SPDX-License-Identifier: Apache-2.0
// Register store: 256 stations of four 65536-word areas, each station
// allocated (512 KiB) only when something writes to it.
#include "tarvik/sim/registers.h"

#include <array>
#include <cstring>

namespace tarvik::sim {

namespace {

// Holds register words in per-station blocks that threads share through one mutex. The accessors
// check their indices and take mutex_, then get the block from find(), whose null makes a read
// give zeros, or from at(), which creates it for a write. Bits have no storage of their own: bit n
// of an area is bit n % 16 of word n / 16. find() and at() neither lock nor check, so their
// callers must do both first.
constexpr int kBitsPerArea = kAreaWords * 16;

// The range methods pass address 0 to test only station and area, then test the addresses
// themselves.
bool validWord(int station, int area, int address)
{
    return station >= 0 && station < kStations && area >= 0 && area < kAreas && address >= 0 &&
           address < kAreaWords;
}

}  // namespace

struct RegisterStore::Station {
    // The braces zero the block, so words not yet written read 0 just as they do in a station
    // without a block.
    std::array<std::array<uint16_t, kAreaWords>, kAreas> areas{};
};

RegisterStore::RegisterStore() : stations_(kStations) {}

RegisterStore::~RegisterStore() = default;

RegisterStore::Station &RegisterStore::at(int station)
{
    auto &slot = stations_[static_cast<size_t>(station)];
    // Even a write of 0 gets here and allocates, after which touched() is true.
    if (!slot) slot = std::make_unique<Station>();
    return *slot;
}

const RegisterStore::Station *RegisterStore::find(int station) const
{
    return stations_[static_cast<size_t>(station)].get();
}

uint16_t RegisterStore::word(int station, int area, int address) const
{
    if (!validWord(station, area, address)) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const Station *s = find(station);
    return s ? s->areas[area][address] : 0;
}

void RegisterStore::setWord(int station, int area, int address, uint16_t value)
{
    if (!validWord(station, area, address)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    at(station).areas[area][address] = value;
}

bool RegisterStore::bit(int station, int area, int bitNumber) const
{
    // Tested before dividing: -1 / 16 is 0, so word() would accept it, and the shift by -1 % 16
    // would be undefined.
    if (bitNumber < 0 || bitNumber >= kBitsPerArea) return false;
    return (word(station, area, bitNumber / 16) >> (bitNumber % 16)) & 1u;
}

void RegisterStore::setBit(int station, int area, int bitNumber, bool value)
{
    if (bitNumber < 0 || bitNumber >= kBitsPerArea) return;
    const auto mask = static_cast<uint16_t>(1u << (bitNumber % 16));
    // One call under one lock, so a change to another bit of the same word can't be lost between
    // read and write. Setting bit 805 gives word 50, mask 0x0020 and an AND mask of 0xFFDF.
    modifyWord(station, area, bitNumber / 16, static_cast<uint16_t>(~mask), value ? mask : 0);
}

void RegisterStore::readWords(int station, int area, int start, int count, uint16_t *out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Station *s = validWord(station, area, 0) ? find(station) : nullptr;
    for (int i = 0; i < count; ++i) {
        const long address = static_cast<long>(start) + i;
        // out gets count words whatever the range: from start 65534, a count of 4 gives the last
        // two words and two zeros.
        out[i] = (s && address >= 0 && address < kAreaWords) ? s->areas[area][address] : 0;
    }
}

void RegisterStore::writeWords(int station, int area, int start, const uint16_t *values, int count)
{
    // An empty write returns before at(), so it allocates nothing.
    if (!validWord(station, area, 0) || count <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto &words = at(station).areas[area];
    for (int i = 0; i < count; ++i) {
        const long address = static_cast<long>(start) + i;
        if (address >= 0 && address < kAreaWords) words[address] = values[i];
    }
}

void RegisterStore::modifyWord(int station, int area, int address, uint16_t andMask, uint16_t orMask)
{
    if (!validWord(station, area, address)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto &w = at(station).areas[area][address];
    w = static_cast<uint16_t>((w & andMask) | orMask);
}

void RegisterStore::addToWord(int station, int area, int address, int delta)
{
    if (!validWord(station, area, address)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto &w = at(station).areas[area][address];
    // Wraps at 16 bits: 65535 plus 1 gives 0, and 0 minus 1 gives 65535.
    w = static_cast<uint16_t>(w + delta);
}

// The store keeps host-order words; on a little-endian host those are the
// wire's bytes already, so a run is one copy.
void RegisterStore::readWordsLE(int station, int area, int start, int count, uint8_t *out) const
{
    // Comes first because a negative count cast to size_t would make the memset() huge.
    if (count <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const Station *s = validWord(station, area, 0) ? find(station) : nullptr;
    if (!s) {
        std::memset(out, 0, size_t(count) * 2);  // a station never written reads 0
        return;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A run that leaves the area takes the loop below, which puts zeros for the words outside.
    if (start >= 0 && long(start) + count <= kAreaWords) {
        std::memcpy(out, s->areas[area].data() + start, size_t(count) * 2);
        return;
    }
#endif
    for (int i = 0; i < count; ++i) {
        const long address = static_cast<long>(start) + i;
        const uint16_t w = address >= 0 && address < kAreaWords ? s->areas[area][address] : 0;
        out[2 * i] = static_cast<uint8_t>(w);
        out[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
}

void RegisterStore::writeWordsLE(int station, int area, int start, const uint8_t *bytes, int count)
{
    if (!validWord(station, area, 0) || count <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto &words = at(station).areas[area];
    for (int i = 0; i < count; ++i) {
        const long address = static_cast<long>(start) + i;
        if (address >= 0 && address < kAreaWords)
            words[address] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
}

void RegisterStore::writeBits(int station, int area, int firstBit, const uint8_t *values, int count)
{
    if (!validWord(station, area, 0) || count <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto &words = at(station).areas[area];
    for (int i = 0; i < count; ++i) {
        const long b = static_cast<long>(firstBit) + i;
        if (b < 0 || b >= kBitsPerArea) continue;
        const auto mask = static_cast<uint16_t>(1u << (b % 16));
        uint16_t &w = words[b / 16];
        // Only the value 1 sets a bit; another value, 2 for instance, clears it.
        w = static_cast<uint16_t>(values[i] == 1 ? (w | mask) : (w & ~mask));
    }
}

bool RegisterStore::touched(int station) const
{
    if (station < 0 || station >= kStations) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return find(station) != nullptr;
}

}  // namespace tarvik::sim
