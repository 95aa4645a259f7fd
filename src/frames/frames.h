// SPDX-License-Identifier: Apache-2.0
// Request frames of both formats. Each builder appends one RequestPacket to
// the packet queue (or, in format A, declines an item it cannot express).
#ifndef TARVIK_FRAMES_FRAMES_H
#define TARVIK_FRAMES_FRAMES_H

#include <tarvik/tarvik.h>

namespace tarvik {

// Format A (little-endian fields, fixed 20-byte header).
int areaCode(int regType);
void buildReadRequest(Tarvik &t, const VarItem &item);
// Bit write for codes 0..3, word write for 4..7, nothing for other codes;
// returns whether a packet was queued.
bool buildWriteRequest(Tarvik &t, const VarItem &item);
void buildBitWrite(Tarvik &t, const VarItem &item);
void buildWordWrite(Tarvik &t, const VarItem &item);

// Format B (the item's fields big-endian, closed by a check byte).
void buildItemRead(Tarvik &t, const VarItem &item);
void buildItemWrite(Tarvik &t, const VarItem &item);
int byteSum(const unsigned char *bytes, int length);

// A word write longer than the register space is no request at all.
constexpr int kMaxWriteWords = tarvik::kAreaWords;

}  // namespace tarvik

#endif
