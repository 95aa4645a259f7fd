// SPDX-License-Identifier: Apache-2.0
// Request frames for the simulator tests: the driver's own byte tables as
// literals, and two small builders for the variants the tables lack.
#ifndef TARVIK_TESTS_SIM_FRAMES_H
#define TARVIK_TESTS_SIM_FRAMES_H

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// "00 7F 1A" -> bytes
inline Bytes hex(const std::string &text)
{
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

inline std::string toHex(const Bytes &bytes)
{
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    return out;
}

// Frames as the driver builds them.
// Format A read, area code 3, words 300..399.
inline const Bytes kReadA100 = hex("00 7F 00 1A 14 00 07 10 00 00 00 00 00 00 00 00 01 00 00 00 "
                                   "03 10 2C 01 00 00 00 00 64 00");
// Format A bit write, area code 3, word 50 bit 5 set.
inline const Bytes kBitSetA = hex("00 7F 00 1C 16 00 07 10 00 00 00 00 00 00 00 00 01 00 00 00 "
                                  "03 10 32 00 00 00 00 00 DF FF 20 00");
// Format A word write, area code 1, words 16 and 17 = 0x1234, 0x5678.
inline const Bytes kWordWriteA = hex("00 7F 00 1E 15 00 07 10 00 00 00 00 00 00 00 00 01 00 00 00 "
                                     "01 10 10 00 00 00 00 00 02 00 34 12 78 56");
// Format B read, station 1, regType 4, words 258..267, configStamp 5.
inline const Bytes kReadB = hex("16 00 00 05 01 00 04 00 00 01 02 00 0A 00 00 00 00 00 00 00 00 2D");
// Format B word write, station 1, regType 4, words 258 and 259.
inline const Bytes kWordWriteB = hex("1A 00 01 05 01 00 04 00 00 01 02 00 02 00 00 00 00 00 00 00 00 34 12 78 56 3E");
// Format B bit write, station 1, regType 2, bit 805 (word 50 bit 5) set.
inline const Bytes kBitSetB = hex("17 00 01 05 01 00 02 00 00 03 25 00 01 00 00 00 00 00 00 00 00 01 4A");

// Format A request with byte 3 fitted to the length.
inline Bytes frameA(uint8_t code, uint8_t areaCode, uint16_t first, uint16_t value, const Bytes &tail = {})
{
    Bytes f = hex("00 7F 00 00 00 00 07 10 00 00 00 00 00 00 00 00 01 00 00 00");
    f[4] = code;
    f.insert(f.end(), {areaCode, 0x10, uint8_t(first), uint8_t(first >> 8), 0, 0, 0, 0, uint8_t(value),
                       uint8_t(value >> 8)});
    f.insert(f.end(), tail.begin(), tail.end());
    f[3] = static_cast<uint8_t>(f.size() - 4);
    return f;
}

// Recomputes the check byte (the last byte) of a format B frame.
inline Bytes withCheck(Bytes f)
{
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < f.size(); ++i) sum += f[i];
    f.back() = static_cast<uint8_t>(sum);
    return f;
}

// Format B request with byte 0 and the check byte filled in.
inline Bytes frameB(uint8_t isWrite, uint8_t station, uint16_t regType, uint32_t start, uint16_t count,
                    const Bytes &data = {})
{
    Bytes f = {0, 0, isWrite, 5, station, uint8_t(regType >> 8), uint8_t(regType), uint8_t(start >> 24),
               uint8_t(start >> 16), uint8_t(start >> 8), uint8_t(start), uint8_t(count >> 8), uint8_t(count),
               0, 0, 0, 0, 0, 0, 0, 0};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0);
    f[0] = static_cast<uint8_t>(f.size());
    return withCheck(f);
}

// Copy of `f` with byte `at` replaced.
inline Bytes with(Bytes f, size_t at, uint8_t value)
{
    f.at(at) = value;
    return f;
}

}  // namespace simtest

#endif
