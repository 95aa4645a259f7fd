// SPDX-License-Identifier: Apache-2.0
// Request frames of both formats. Each builder appends one RequestPacket to
// the packet queue, or declines an item its frame cannot express (a count
// outside the 16-bit count field, a format B station beyond one byte) and
// returns false.
#ifndef TARVIK_FRAMES_FRAMES_H
#define TARVIK_FRAMES_FRAMES_H

#include <tarvik/tarvik.h>

namespace tarvik {

// Format A (little-endian fields, fixed 20-byte header).
int areaCode(int regType);
bool buildReadRequest(Tarvik &t, const VarItem &item);
// Bit write for codes 0..3, word write for 4..7, nothing for other codes;
// returns whether a packet was queued.
bool buildWriteRequest(Tarvik &t, const VarItem &item);
void buildBitWrite(Tarvik &t, const VarItem &item);
void buildWordWrite(Tarvik &t, const VarItem &item);

// Format B (the item's fields big-endian, closed by a check byte).
bool buildItemRead(Tarvik &t, const VarItem &item);
bool buildItemWrite(Tarvik &t, const VarItem &item);
int byteSum(const unsigned char *bytes, int length);

}  // namespace tarvik

#endif
