// SPDX-License-Identifier: Apache-2.0
// Items and the frames they make, shared by the builder tests and the
// scheduler tests.
#ifndef TARVIK_TESTS_FRAME_CASES_H
#define TARVIK_TESTS_FRAME_CASES_H

#include "fixture.h"

namespace frames {

enum class Build { readA, writeA, readB, writeB };

struct FrameCase {
    const char *name;
    Build build;
    VarItem item;
    const char *frame;  // hex
    int replyLength, dataOffset, dataBytes;
};

inline VarItem item(int regType, int start, int count, QByteArray data = {}) {
    VarItem i = readItem(regType, start, count);
    i.data = data;
    return i;
}

inline VarItem itemB(int isWrite, int regType, int start, int count, QByteArray data = {}, int storeMark = 0,
              int station = 1) {
    VarItem i = item(regType, start, count, data);
    i.isWrite = isWrite;
    i.configStamp = 5;
    i.station = station;
    i.storeMark = storeMark;
    return i;
}

inline const char *const kHeaderRead = "007f001a14000710" "0000000000000000" "01000000";

inline std::vector<FrameCase> frameCases() {
    return {
        // Format A reads.
        {"A read, area 2 word view", Build::readA, item(6, 300, 100),
         "007f001a140007100000000000000000010000000310" "2c01" "00000000" "6400", 230, 30, 200},
        {"A read, area 2 bit view sends the same bytes", Build::readA, item(2, 300, 100),
         "007f001a140007100000000000000000010000000310" "2c01" "00000000" "6400", 230, 30, 200},
        {"A read, area 3", Build::readA, item(7, 0xABCD, 1),
         "007f001a140007100000000000000000010000000010" "cdab" "00000000" "0100", 32, 30, 2},
        {"A read, area 0 bit view", Build::readA, item(0, 1, 2),
         "007f001a140007100000000000000000010000000110" "0100" "00000000" "0200", 34, 30, 4},
        {"A read, area 1", Build::readA, item(5, 0x1234, 0x0102),
         "007f001a140007100000000000000000010000000210" "3412" "00000000" "0201", 30 + 2 * 0x0102, 30, 2 * 0x0102},
        {"A read, unknown type sends area 0", Build::readA, item(9, 1, 1),
         "007f001a140007100000000000000000010000000010" "0100" "00000000" "0100", 32, 30, 2},
        {"A read, count 0", Build::readA, item(4, 7, 0),
         "007f001a140007100000000000000000010000000110" "0700" "00000000" "0000", 30, 30, 0},
        {"A read, only the low 16 bits of start go out", Build::readA, item(4, 0x12345, 1),
         "007f001a140007100000000000000000010000000110" "4523" "00000000" "0100", 32, 30, 2},
        {"A read of the most words the count field carries", Build::readA, item(4, 0, 0xFFFF),
         "007f001a140007100000000000000000010000000110" "0000" "00000000" "ffff", 30 + 2 * 0xFFFF, 30, 2 * 0xFFFF},

        // Format A bit writes: AND mask clears bit b, OR mask sets it for a 1.
        {"A bit write, set", Build::writeA, item(2, 805, 1, bytes({1})),
         "007f001c160007100000000000000000010000000310" "3200" "00000000" "dfff" "2000", 20, 0, 0},
        {"A bit write, clear", Build::writeA, item(2, 805, 1, bytes({0})),
         "007f001c160007100000000000000000010000000310" "3200" "00000000" "dfff" "0000", 20, 0, 0},
        {"A bit write, a value other than 1 clears", Build::writeA, item(2, 805, 1, bytes({2})),
         "007f001c160007100000000000000000010000000310" "3200" "00000000" "dfff" "0000", 20, 0, 0},
        {"A bit write, empty data clears", Build::writeA, item(2, 805, 1),
         "007f001c160007100000000000000000010000000310" "3200" "00000000" "dfff" "0000", 20, 0, 0},
        {"A bit write, count is not used", Build::writeA, item(2, 805, 5, bytes({1, 1, 1})),
         "007f001c160007100000000000000000010000000310" "3200" "00000000" "dfff" "2000", 20, 0, 0},
        {"A bit write, bit 15 of word 0x1234 in area 0", Build::writeA, item(0, 0x1234 * 16 + 15, 1, bytes({1})),
         "007f001c160007100000000000000000010000000110" "3412" "00000000" "ff7f" "0080", 20, 0, 0},
        {"A bit write, bit 0 in area 3", Build::writeA, item(3, 32, 1, bytes({1})),
         "007f001c160007100000000000000000010000000010" "0200" "00000000" "feff" "0100", 20, 0, 0},

        // Format A word writes: data as they stand, missing words as zeros.
        {"A word write", Build::writeA, item(4, 16, 2, hex("34127856")),
         "007f001e150007100000000000000000010000000110" "1000" "00000000" "0200" "34127856", 20, 0, 0},
        {"A word write, short data", Build::writeA, item(4, 16, 2, hex("341278")),
         "007f001e150007100000000000000000010000000110" "1000" "00000000" "0200" "34120000", 20, 0, 0},
        {"A word write, empty data", Build::writeA, item(6, 1, 1),
         "007f001c150007100000000000000000010000000310" "0100" "00000000" "0100" "0000", 20, 0, 0},
        {"A word write, extra data are not sent", Build::writeA, item(7, 2, 1, hex("aabbccdd")),
         "007f001c150007100000000000000000010000000010" "0200" "00000000" "0100" "aabb", 20, 0, 0},
        {"A word write, count 0", Build::writeA, item(5, 2, 0, hex("aabb")),
         "007f001a150007100000000000000000010000000210" "0200" "00000000" "0000", 20, 0, 0},

        // Format B: fields big-endian, check byte = sum of all bytes before it.
        {"B read", Build::readB, itemB(0, 4, 258, 10), "160000050100040000010200" "0a" "0000000000000000" "2d", 50,
         30, 20},
        {"B read with storeMark -1", Build::readB, itemB(0, 4, 258, 10, {}, -1),
         "160000050100040000010200" "0a" "ffffffff00000000" "29", 50, 30, 20},
        {"B read, an unknown type is sent as it is", Build::readB, itemB(0, 9, 1, 1),
         "160000050100090000000100" "01" "0000000000000000" "27", 32, 30, 2},
        {"B read, count 0", Build::readB, itemB(0, 6, 0, 0), "1600000501000600000000" "0000" "0000000000000000" "22",
         30, 30, 0},
        {"B word write", Build::writeB, itemB(1, 4, 258, 2, hex("34127856")),
         "1a000105010004000001020002" "0000000000000000" "34127856" "3e", 20, 0, 0},
        {"B bit write", Build::writeB, itemB(1, 2, 805, 1, bytes({1})),
         "170001050100020000032500" "01" "0000000000000000" "01" "4a", 20, 0, 0},
        {"B write, empty data", Build::writeB, itemB(1, 5, 0x01020304, 0x0506),
         "160001050100050102030405" "06" "0000000000000000" "37", 20, 0, 0},
    };
}

inline bool build(Build b, const VarItem &i, RequestPacket &p, bool multiStation = false) {
    switch (b) {
    case Build::readA: return tarvik::buildReadRequest(i, p);
    case Build::writeA: return tarvik::buildWriteRequest(i, p);
    case Build::readB: return tarvik::buildItemRead(i, multiStation, p);
    case Build::writeB: return tarvik::buildItemWrite(i, multiStation, p);
    }
    return false;
}

struct DeclineCase {
    const char *name;
    Build build;
    VarItem item;
    bool multiStation;
};

// A count the 16-bit count field cannot carry would be sent cut to its low
// bits (65536 as 0, and the value bytes taken as further requests); a
// format B station beyond one byte would reach another station.
inline std::vector<DeclineCase> declineCases() {
    return {
        {"A read of 65536 words", Build::readA, item(4, 0, 65536), false},
        {"A read, negative count", Build::readA, item(4, 0, -1), false},
        {"A word write of 65536 words", Build::writeA, item(4, 0, 65536, QByteArray(131072, '\x01')), false},
        {"A word write, negative count", Build::writeA, item(4, 2, -1, hex("aabb")), false},
        {"A word write, a count whose length would overflow", Build::writeA, item(4, 2, -2037985586, hex("aabb")),
         false},
        {"B read of 65536 words", Build::readB, itemB(0, 4, 0, 65536), false},
        {"B word write of 65536 words", Build::writeB, itemB(1, 4, 0, 65536, QByteArray(131072, '\x01')), false},
        {"B word write, negative count", Build::writeB, itemB(1, 4, 0, -1, hex("aabb")), false},
        {"B read for station 257", Build::readB, itemB(0, 4, 0, 1, {}, 0, 257), true},
        {"B write for station 256", Build::writeB, itemB(1, 4, 0, 1, hex("0100"), 0, 256), true},
        {"B write for station -1", Build::writeB, itemB(1, 4, 0, 1, hex("0100"), 0, -1), true},
    };
}

}  // namespace frames

#endif
