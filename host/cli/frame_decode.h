// SPDX-License-Identifier: Apache-2.0
// Human-readable decoding of request frames and replies, for tracing.
#ifndef TARVIK_HOST_FRAME_DECODE_H
#define TARVIK_HOST_FRAME_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::host {

std::string hexBytes(const uint8_t *bytes, size_t size);
// The same cut into lines of at most `perLine` bytes.
std::vector<std::string> hexLines(const uint8_t *bytes, size_t size, size_t perLine);

// Format A (fixed 20-byte header, little-endian command part) or format B
// (item fields, big-endian, closing byte sum); names the fields and flags
// anything that does not fit the layout.
std::string describeRequest(const uint8_t *bytes, size_t size, int frameFormat);

// A reply: its length against the expected one and, for a read reply, the
// register words from byte 30.
std::string describeReply(const std::vector<uint8_t> &reply, int expected, bool isRead);

}  // namespace tarvik::host

#endif
