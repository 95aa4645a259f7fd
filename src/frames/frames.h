// SPDX-License-Identifier: Apache-2.0
// Request frames of both formats. A builder turns one item into one packet
// and touches nothing else: the frame goes into the packet's own byte
// array, the item is copied into it. It declines an item its frame cannot
// express (a count outside the 16-bit count field, a format B station
// beyond one byte in multi-station mode) and returns false, leaving the
// packet unspecified.
#ifndef TARVIK_FRAMES_FRAMES_H
#define TARVIK_FRAMES_FRAMES_H

#include <tarvik/tarvik.h>

namespace tarvik {

// Format A (little-endian fields, fixed 20-byte header).
bool buildReadRequest(const VarItem &item, RequestPacket &packet);
// Bit write for codes 0..3, word write for 4..7; other codes are declined.
bool buildWriteRequest(const VarItem &item, RequestPacket &packet);

// Format B (the item's fields big-endian, closed by a check byte). The
// station is checked against its byte only with several stations; a single
// station's number is sent as it stands.
bool buildItemRead(const VarItem &item, bool multiStation, RequestPacket &packet);
bool buildItemWrite(const VarItem &item, bool multiStation, RequestPacket &packet);
int byteSum(const unsigned char *bytes, int length);

}  // namespace tarvik

#endif
