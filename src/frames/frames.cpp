// SPDX-License-Identifier: Apache-2.0
#include "frames/frames.h"

#include "core/item.h"
#include "core/regspace.h"

#include <cstring>

namespace tarvik {

namespace {

// Fixed bytes and lengths of both formats.
constexpr int kHeaderA = 20;         // format A header, bytes 0..19
constexpr int kCommandA = 30;        // header + command part, bytes 0..29
constexpr int kBitWriteA = 32;       // command part + AND and OR masks
constexpr int kFieldsB = 21;         // format B fields part, bytes 0..20
constexpr int kReadB = kFieldsB + 1;  // fields + check byte
constexpr int kWriteReply = 20;
constexpr int kReadReplyData = 30;   // a read reply's first data byte
constexpr uint8_t kCommandMark = 0x10;
constexpr uint8_t kRead = 0x14, kWordWrite = 0x15, kBitWrite = 0x16;

// Writes fields into a frame of known size, each at the next position.
// The frame reuses the packet's byte array; every byte is written.
// GCC's optimiser follows data() into Qt's shared empty array (the state
// before resize) and warns of writes past it; the frame is never empty here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
class FrameWriter {
public:
    FrameWriter(QByteArray &frame, int size) {
        frame.resize(size);
        p_ = reinterpret_cast<unsigned char *>(frame.data());
    }
    FrameWriter &u8(int64_t v) {
        p_[pos_++] = static_cast<unsigned char>(v & 0xFF);
        return *this;
    }
    FrameWriter &le16(int64_t v) { return u8(v).u8(v >> 8); }
    FrameWriter &be16(int64_t v) { return u8(v >> 8).u8(v); }
    FrameWriter &be32(int64_t v) { return u8(v >> 24).u8(v >> 16).u8(v >> 8).u8(v); }
    FrameWriter &zeros(int n) { return raw(nullptr, n); }
    // n bytes from `bytes`, zeros where it is null.
    FrameWriter &raw(const char *bytes, int n) {
        if (n <= 0) return *this;
        if (bytes) {
            std::memcpy(p_ + pos_, bytes, size_t(n));
        } else {
            std::memset(p_ + pos_, 0, size_t(n));
        }
        pos_ += n;
        return *this;
    }
    unsigned char *bytes() { return p_; }

private:
    unsigned char *p_;
    int pos_ = 0;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// 30 + 2 * count, wrapping like the 32-bit field it is.
int readReplyLength(int count) { return int(uint32_t(kReadReplyData) + 2u * uint32_t(count)); }

// Everything but the frame, which the builder has written in place.
void fill(RequestPacket &packet, int replyLength, int dataOffset, int dataBytes, const VarItem &item) {
    packet.frameLength = packet.frame.size();
    packet.replyLength = replyLength;
    packet.dataOffset = dataOffset;
    packet.dataBytes = dataBytes;
    assignItem(packet.item, item);
}

// A count outside the 16-bit count field would be sent cut to its low
// bits: the controller would take another range, and for a write the value
// bytes beyond it as further requests.
bool countFits(const VarItem &item) { return item.count >= 0 && item.count <= kCountFieldMax; }

// Format B's station byte; in single-station mode the station is the host's
// defaultStation and is sent as it stands.
bool stationFits(bool multiStation, const VarItem &item) { return !multiStation || stationFitsByte(item.station); }

// Format A area codes: areas 0, 1, 2, 3 are codes 1, 2, 3, 0; a code
// outside 0..7 is sent as area code 0.
uint8_t areaCode(int regType) { return uint8_t((areaOf(regType) + 1) & 3); }

// Format A bytes 0..29, the same in every request but for bytes 3, 4 and
// the two 16-bit fields.
//   0..2   00 7F 00
//   3      frame length - 4, low 8 bits
//   4      request code
//   5..7   00 07 10
//   8..15  00
//   16     01
//   17..19 00
//   20     area code
//   21     command mark 0x10
//   22, 23 first word (or, in a bit write, the word of the bit), LE
//   24..27 00
//   28, 29 word count (in a bit write the AND mask), LE
void commandA(FrameWriter &w, int64_t frameLength, uint8_t requestCode, int regType, int64_t first,
              int64_t value) {
    static constexpr char kHeader[kHeaderA] = {0x00, 0x7F, 0x00, 0, 0, 0x00, 0x07, 0x10, 0, 0,
                                               0,    0,    0,    0, 0, 0,    0x01, 0,    0, 0};
    w.raw(kHeader, kHeaderA);
    w.bytes()[3] = static_cast<unsigned char>((frameLength - 4) & 0xFF);
    w.bytes()[4] = requestCode;
    w.u8(areaCode(regType)).u8(kCommandMark);
    w.le16(first);
    w.zeros(4);
    w.le16(value);
}

// Format B bytes 0..20; byte 0 (the frame length) is set once it is known.
//   0      frame length incl. the check byte, low 8 bits
//   1      requestKind      2  isWrite      3  configStamp      4  station
//   5, 6   regType, BE      7..10  startAddress, BE
//   11, 12 count, BE        13..16 storeMark, BE     17..20 reserved, BE
void fieldsB(FrameWriter &w, const VarItem &item) {
    w.u8(0);
    w.u8(item.requestKind);
    w.u8(item.isWrite);
    w.u8(item.configStamp);
    w.u8(item.station);
    w.be16(item.regType);
    w.be32(item.startAddress);
    w.be16(item.count);
    w.be32(item.storeMark);
    w.be32(item.reserved);
}

// Format A bit write, 32 bytes: bytes 28, 29 the AND mask (every bit but
// bit b), bytes 30, 31 the OR mask (bit b when the new value is 1).
void bitWrite(const VarItem &item, RequestPacket &packet) {
    const int a = item.startAddress;  // bit number
    const int word = a >> 4, bit = a & 15;
    const uint16_t mask = uint16_t(1u << bit);
    const bool set = !item.data.isEmpty() && item.data.at(0) == 1;
    FrameWriter w(packet.frame, kBitWriteA);
    commandA(w, kBitWriteA, kBitWrite, item.regType, word, uint16_t(~mask));
    w.le16(set ? mask : uint16_t(0));
    fill(packet, kWriteReply, 0, 0, item);
}

// Format A word write, 30 + 2n bytes: from byte 30 the n words as `data`
// holds them; words missing from it go out as zeros, bytes beyond 2n are
// not sent.
void wordWrite(const VarItem &item, RequestPacket &packet) {
    const int n = item.count;
    FrameWriter w(packet.frame, kCommandA + 2 * n);
    commandA(w, kCommandA + 2 * int64_t(n), kWordWrite, item.regType, item.startAddress, n);
    const int have = std::min(2 * n, item.data.size() & ~1);
    w.raw(item.data.constData(), have);
    w.zeros(2 * n - have);
    fill(packet, kWriteReply, 0, 0, item);
}

}  // namespace

// Format A read, 30 bytes; the reply carries the words from byte 30.
bool buildReadRequest(const VarItem &item, RequestPacket &packet) {
    if (!countFits(item)) return false;
    FrameWriter w(packet.frame, kCommandA);
    commandA(w, kCommandA, kRead, item.regType, item.startAddress, item.count);
    fill(packet, readReplyLength(item.count), kReadReplyData, int(2u * uint32_t(item.count)), item);
    return true;
}

bool buildWriteRequest(const VarItem &item, RequestPacket &packet) {
    if (isBitView(item.regType)) {
        bitWrite(item, packet);
        return true;
    }
    if (!isWordView(item.regType) || !countFits(item)) return false;
    wordWrite(item, packet);
    return true;
}

int byteSum(const unsigned char *bytes, int length) {
    int sum = 0;
    for (int i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

// Format B read, 22 bytes: the fields, then the check byte at byte 21.
bool buildItemRead(const VarItem &item, bool multiStation, RequestPacket &packet) {
    if (!countFits(item) || !stationFits(multiStation, item)) return false;
    FrameWriter w(packet.frame, kReadB);
    fieldsB(w, item);
    w.bytes()[0] = kReadB;
    w.u8(byteSum(w.bytes(), kFieldsB));
    fill(packet, readReplyLength(item.count), kReadReplyData, int(2u * uint32_t(item.count)), item);
    return true;
}

// Format B write, 22 + L bytes: the fields, the L bytes of `data` as they
// stand, then the check byte.
bool buildItemWrite(const VarItem &item, bool multiStation, RequestPacket &packet) {
    if (!countFits(item) || !stationFits(multiStation, item)) return false;
    const int n = kFieldsB + item.data.size();
    FrameWriter w(packet.frame, n + 1);
    fieldsB(w, item);
    w.raw(item.data.constData(), item.data.size());
    w.bytes()[0] = static_cast<unsigned char>((n + 1) & 0xFF);  // frame length, low 8 bits
    w.u8(byteSum(w.bytes(), n));
    fill(packet, kWriteReply, 0, 0, item);
    return true;
}

}  // namespace tarvik
