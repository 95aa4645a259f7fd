// SPDX-License-Identifier: Apache-2.0
#include "frames/frames.h"

#include "driver/driver.h"
#include "image/image.h"
#include "vars/address.h"

namespace tarvik {

namespace {

// Writes fields into a frame of known size, each at the next position.
class FrameWriter {
public:
    explicit FrameWriter(int size) : frame_(size, '\0'), p_(reinterpret_cast<unsigned char *>(frame_.data())) {}
    FrameWriter &u8(int64_t v) {
        p_[pos_++] = static_cast<unsigned char>(v & 0xFF);
        return *this;
    }
    FrameWriter &le16(int64_t v) { return u8(v).u8(v >> 8); }
    FrameWriter &be16(int64_t v) { return u8(v >> 8).u8(v); }
    FrameWriter &be32(int64_t v) { return u8(v >> 24).u8(v >> 16).u8(v >> 8).u8(v); }
    FrameWriter &zeros(int n) {
        pos_ += n;  // the frame starts zero-filled
        return *this;
    }
    FrameWriter &raw(const QByteArray &bytes) {
        for (char c : bytes) u8(static_cast<unsigned char>(c));
        return *this;
    }
    unsigned char *bytes() { return p_; }
    QByteArray take() { return frame_; }

private:
    QByteArray frame_;
    unsigned char *p_;
    int pos_ = 0;
};

// 30 + 2 * count, wrapping like the 32-bit field it is.
int readReplyLength(int count) { return int(uint32_t(30) + 2u * uint32_t(count)); }

// The one place a packet enters the queue: append, then arm the counters
// so that one accepted reply finishes the item.
void appendPacket(Tarvik &t, QByteArray frame, int replyLength, int dataOffset, int dataBytes, const VarItem &item) {
    t.packetQueue.append(RequestPacket());
    RequestPacket &packet = t.packetQueue.last();
    packet.frameLength = frame.size();
    packet.frame = std::move(frame);
    packet.replyLength = replyLength;
    packet.dataOffset = dataOffset;
    packet.dataBytes = dataBytes;
    packet.item = item;
    setComInfoWord(t, tarvik::ComInfoWord::packetsAnswered, 0);
    setComInfoWord(t, tarvik::ComInfoWord::packetsExpected, 1);
}

// A count outside the 16-bit count field would be sent cut to its low
// bits: the controller would take another range, and for a write the value
// bytes beyond it as further requests.
bool countFits(const VarItem &item) { return item.count >= 0 && item.count <= kCountFieldMax; }

// Format B's station byte; in single-station mode the station is the host's
// defaultStation and is sent as it stands.
bool stationFits(const Tarvik &t, const VarItem &item) {
    return comInfoWord(t, tarvik::ComInfoWord::multiStation) == 0 || stationFitsByte(item.station);
}

constexpr int kRead = 0x14, kWordWrite = 0x15, kBitWrite = 0x16;

// Format A header; only the length byte and the request code vary.
void header(FrameWriter &w, int64_t frameLength, int requestCode) {
    w.u8(0x00).u8(0x7F).u8(0x00);
    w.u8(frameLength - 4);  // bytes after byte 3, low 8 bits
    w.u8(requestCode);
    w.u8(0x00).u8(0x07).u8(0x10);
    w.zeros(8);  // bytes 8..15
    w.u8(0x01);
    w.zeros(3);  // bytes 17..19
}

// Format B fields part, bytes 0..20; byte 0 is set once the length is known.
void itemFields(FrameWriter &w, const VarItem &item) {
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

}  // namespace

int areaCode(int regType) {
    switch (regType) {
    case 0: case 4: return 1;
    case 1: case 5: return 2;
    case 2: case 6: return 3;
    default: return 0;  // 3, 7 and codes outside 0..7
    }
}

bool buildReadRequest(Tarvik &t, const VarItem &item) {
    if (!countFits(item)) return false;
    FrameWriter w(30);
    header(w, 30, kRead);
    w.u8(areaCode(item.regType));
    w.u8(0x10);
    w.le16(item.startAddress);  // first word
    w.zeros(4);
    w.le16(item.count);  // words
    appendPacket(t, w.take(), readReplyLength(item.count), 30, int(2u * uint32_t(item.count)), item);
    return true;
}

void buildBitWrite(Tarvik &t, const VarItem &item) {
    const int a = item.startAddress;  // bit number
    const int word = a >> 4, bit = a & 15;
    const uint16_t mask = uint16_t(1u << bit);
    const bool set = !item.data.isEmpty() && item.data.at(0) == 1;
    FrameWriter w(32);
    header(w, 32, kBitWrite);
    w.u8(areaCode(item.regType));
    w.u8(0x10);
    w.le16(word);
    w.zeros(4);
    w.le16(uint16_t(~mask));        // AND mask: clears the bit
    w.le16(set ? mask : uint16_t(0));  // OR mask: sets it again for 1
    appendPacket(t, w.take(), 20, 0, 0, item);
}

void buildWordWrite(Tarvik &t, const VarItem &item) {
    const int n = item.count;
    const int words = n > 0 ? n : 0;
    FrameWriter w(30 + 2 * words);
    header(w, 30 + 2 * int64_t(n), kWordWrite);
    w.u8(areaCode(item.regType));
    w.u8(0x10);
    w.le16(item.startAddress);
    w.zeros(4);
    w.le16(n);
    // Words missing from data go out as zeros; bytes beyond 2n are not sent.
    const QByteArray &d = item.data;
    const int have = std::min(words, d.size() / 2);
    for (int i = 0; i < have; ++i) w.u8(uint8_t(d[2 * i])).u8(uint8_t(d[2 * i + 1]));
    appendPacket(t, w.take(), 20, 0, 0, item);
}

bool buildWriteRequest(Tarvik &t, const VarItem &item) {
    bool queued = true;
    if (item.regType >= 0 && item.regType <= 3) {
        buildBitWrite(t, item);
    } else if (item.regType >= 4 && item.regType <= 7 && countFits(item)) {
        buildWordWrite(t, item);
    } else {
        queued = false;
    }
    // While replies are good the local copy changes as the write goes out;
    // while they fail, SetRegisterData applies writes itself. A declined
    // write never goes out, so the local copy keeps the controller's values.
    if (queued && t.commFailed.load() == 0) writeThrough(t, item);
    return queued;
}

int byteSum(const unsigned char *bytes, int length) {
    int sum = 0;
    for (int i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

bool buildItemRead(Tarvik &t, const VarItem &item) {
    if (!countFits(item) || !stationFits(t, item)) return false;
    FrameWriter w(22);
    itemFields(w, item);
    w.bytes()[0] = 22;
    w.u8(byteSum(w.bytes(), 21));
    appendPacket(t, w.take(), readReplyLength(item.count), 30, int(2u * uint32_t(item.count)), item);
    return true;
}

bool buildItemWrite(Tarvik &t, const VarItem &item) {
    if (!countFits(item) || !stationFits(t, item)) return false;
    const int n = 21 + item.data.size();
    FrameWriter w(n + 1);
    itemFields(w, item);
    w.raw(item.data);
    w.bytes()[0] = static_cast<unsigned char>((n + 1) & 0xFF);  // frame length, low 8 bits
    w.u8(byteSum(w.bytes(), n));
    appendPacket(t, w.take(), 20, 0, 0, item);
    writeThrough(t, item);
    return true;
}

}  // namespace tarvik
