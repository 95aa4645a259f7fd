// SPDX-License-Identifier: Apache-2.0
// Request parsing and answering for both frame formats. Everything here is a
// pure function of its arguments and the register store, so tests and fuzz
// targets call it without sockets.
#include "tarvik/sim/protocol.h"

#include <algorithm>
#include <cstring>

namespace tarvik::sim {

namespace {

// Bounds-checked reader: every read first checks that its bytes are there,
// so no request, however damaged, is read past its end.
class Cursor {
public:
    Cursor(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}

    bool has(size_t n) const { return n <= size_ - pos_; }
    size_t pos() const { return pos_; }
    bool seek(size_t pos)
    {
        if (pos > size_) return false;
        pos_ = pos;
        return true;
    }
    bool u8(uint8_t &v)
    {
        if (!has(1)) return false;
        v = bytes_[pos_++];
        return true;
    }
    bool le16(uint16_t &v)
    {
        if (!has(2)) return false;
        v = static_cast<uint16_t>(bytes_[pos_] | bytes_[pos_ + 1] << 8);
        pos_ += 2;
        return true;
    }
    bool be16(uint16_t &v)
    {
        if (!has(2)) return false;
        v = static_cast<uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool be32(uint32_t &v)
    {
        if (!has(4)) return false;
        v = uint32_t(bytes_[pos_]) << 24 | uint32_t(bytes_[pos_ + 1]) << 16 | uint32_t(bytes_[pos_ + 2]) << 8 |
            uint32_t(bytes_[pos_ + 3]);
        pos_ += 4;
        return true;
    }
    bool zeros(size_t n)  // n bytes that must all be 0
    {
        if (!has(n)) return false;
        const bool ok = std::all_of(bytes_ + pos_, bytes_ + pos_ + n, [](uint8_t b) { return b == 0; });
        pos_ += n;
        return ok;
    }

private:
    const uint8_t *bytes_;
    size_t size_;
    size_t pos_ = 0;
};

// ---- Format A: 20-byte header, little-endian fields ------------------------

constexpr size_t kHeaderA = 20;
// Bytes 3 (length - 4) and 4 (request code) vary; the rest is fixed.
constexpr uint8_t kHeaderBytesA[kHeaderA] = {0x00, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x07, 0x10, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
constexpr uint8_t kCodeRead = 0x14, kCodeWordWrite = 0x15, kCodeBitWrite = 0x16;
constexpr uint8_t kCommandMark = 0x10;  // byte 21 of every request
constexpr size_t kRequestA = 30;        // header and command part; a read is this long
constexpr size_t kBitWriteA = 32;       // command part and the OR mask
constexpr size_t kReplyData = 30;       // read replies carry their words from here
constexpr size_t kWriteReply = 20;

// True when the bytes there are (so far) 00 7F 00.
bool isHeaderPrefixA(const uint8_t *bytes, size_t size)
{
    return (size < 1 || bytes[0] == 0x00) && (size < 2 || bytes[1] == 0x7F) && (size < 3 || bytes[2] == 0x00);
}

// Area codes 1, 2, 3, 0 name areas 0, 1, 2, 3.
int areaOfCode(uint8_t code) { return code <= 3 ? (code + 3) % 4 : -1; }
uint8_t codeOfArea(int area) { return static_cast<uint8_t>((area + 1) % 4); }

// A stream finds a format A frame by its first three bytes. Its extent comes
// from the request code (byte 3 holds the length modulo 256 only, so it is
// checked, not trusted), and for a code we do not serve from byte 3.
long lengthA(const uint8_t *bytes, size_t size)
{
    if (!isHeaderPrefixA(bytes, size)) return -1;
    if (size < 5) return 0;
    switch (bytes[4]) {
    case kCodeRead: return kRequestA;
    case kCodeBitWrite: return kBitWriteA;
    case kCodeWordWrite:
        if (size < kRequestA) return 0;
        return kRequestA + 2L * (bytes[28] | bytes[29] << 8);
    default: {
        const long declared = bytes[3] + 4L;
        return declared < long(kRequestA) ? -1 : declared;
    }
    }
}

// ---- Format B: fields, optional data, check byte; big-endian fields --------

constexpr size_t kFieldsB = 21;
constexpr size_t kReadB = 22;  // fields and check byte; a write adds its data

// Byte 0 holds the frame length modulo 256: a read is 22 bytes, a write
// 22 + L for its L data bytes. A word write whose 2 x count agrees with
// byte 0 is that long, so writes of more than 116 words still frame.
long lengthB(const uint8_t *bytes, size_t size)
{
    if (size < 3) return 0;
    if (bytes[2] == 0) return kReadB;
    if (bytes[2] != 1) return -1;  // neither read nor write: no length to go by
    if (size < 13) return 0;
    const int type = bytes[5] << 8 | bytes[6];
    const long words = kReadB + 2L * (bytes[11] << 8 | bytes[12]);
    if (type >= 4 && type <= 7 && (words & 0xFF) == bytes[0]) return words;
    return kReadB + uint8_t(bytes[0] - kReadB);
}

uint8_t checkByte(const uint8_t *bytes, size_t size)
{
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// ---- Replies ---------------------------------------------------------------

// Reply header: the request header with byte 3 fitted to the reply length.
// The driver does not examine it; it only helps when reading a capture.
// The buffer keeps its size between requests of one kind, so nothing is
// filled twice; the caller writes every byte past the header.
void replyHeader(std::vector<uint8_t> &reply, size_t length, uint8_t code)
{
    reply.resize(length);
    std::memcpy(reply.data(), kHeaderBytesA, kHeaderA);
    reply[3] = static_cast<uint8_t>((length - 4) & 0xFF);
    reply[4] = code;
}

void readReply(std::vector<uint8_t> &reply, const RegisterStore &store, int station, int area, uint32_t start,
               uint16_t count)
{
    replyHeader(reply, kReplyData + 2u * count, kCodeRead);
    // Bytes 20..29 repeat the command part of a format A read.
    reply[20] = codeOfArea(area);
    reply[21] = kCommandMark;
    reply[22] = static_cast<uint8_t>(start);
    reply[23] = static_cast<uint8_t>(start >> 8);
    std::memset(reply.data() + 24, 0, 4);
    reply[28] = static_cast<uint8_t>(count);
    reply[29] = static_cast<uint8_t>(count >> 8);
    store.readWordsLE(station, area, static_cast<int>(start), count, reply.data() + kReplyData);
}

Answer refuse(const char *reason)
{
    Answer a;
    a.refusal = reason;
    return a;
}

Answer answered(int station, bool isWrite)
{
    Answer a;
    a.answered = true;
    a.station = station;
    a.isWrite = isWrite;
    return a;
}

// A run must start inside the area and end by its last register, also when
// it is empty.
bool rangeFits(uint64_t start, uint64_t count, uint64_t limit) { return start < limit && start + count <= limit; }

// ---- Format A handlers -----------------------------------------------------

struct CommandA {
    uint8_t code = 0;
    int area = -1;
    uint16_t first = 0;  // first word
    uint16_t value = 0;  // word count, or the AND mask of a bit write
};

struct Request {
    RegisterStore &store;
    const uint8_t *bytes;
    size_t size;
    std::vector<uint8_t> &reply;
};

Answer readA(Request &r, const CommandA &cmd, int station)
{
    if (!rangeFits(cmd.first, cmd.value, kAreaWords)) return refuse("read runs past word 65535");
    readReply(r.reply, r.store, station, cmd.area, cmd.first, cmd.value);
    return answered(station, false);
}

Answer wordWriteA(Request &r, const CommandA &cmd, int station)
{
    if (!rangeFits(cmd.first, cmd.value, kAreaWords)) return refuse("write runs past word 65535");
    r.store.writeWordsLE(station, cmd.area, cmd.first, r.bytes + kRequestA, cmd.value);
    replyHeader(r.reply, kWriteReply, kCodeWordWrite);
    return answered(station, true);
}

Answer bitWriteA(Request &r, const CommandA &cmd, int station)
{
    const auto orMask = static_cast<uint16_t>(r.bytes[30] | r.bytes[31] << 8);
    r.store.modifyWord(station, cmd.area, cmd.first, cmd.value, orMask);
    replyHeader(r.reply, kWriteReply, kCodeBitWrite);
    return answered(station, true);
}

// The frame's extent is known here (lengthA); everything else is checked.
Answer handleA(Request &r, int station)
{
    if (station < 0 || station > 255) return refuse("station outside 0..255");
    if (r.bytes[3] != ((r.size - 4) & 0xFF)) return refuse("length byte disagrees with the request");
    if (std::memcmp(r.bytes + 5, kHeaderBytesA + 5, kHeaderA - 5) != 0) return refuse("bad header byte");
    Cursor c(r.bytes, r.size);
    CommandA cmd;
    uint8_t areaCode = 0, mark = 0;
    if (!c.seek(4) || !c.u8(cmd.code) || !c.seek(20) || !c.u8(areaCode) || !c.u8(mark) || !c.le16(cmd.first) ||
        !c.zeros(4) || !c.le16(cmd.value) || mark != kCommandMark)
        return refuse("bad command part");
    cmd.area = areaOfCode(areaCode);
    if (cmd.area < 0) return refuse("unknown area code");
    switch (cmd.code) {
    case kCodeRead: return readA(r, cmd, station);
    case kCodeWordWrite: return wordWriteA(r, cmd, station);
    case kCodeBitWrite: return bitWriteA(r, cmd, station);
    default: return refuse("unknown request code");
    }
}

// ---- Format B handlers -----------------------------------------------------

struct FieldsB {
    uint8_t length = 0;
    uint8_t isWrite = 0;
    int station = 0;
    uint16_t regType = 0;
    uint32_t start = 0;
    uint16_t count = 0;
};

Answer readB(Request &r, const FieldsB &f)
{
    if (!rangeFits(f.start, f.count, kAreaWords)) return refuse("read runs past word 65535");
    readReply(r.reply, r.store, f.station, f.regType % 4, f.start, f.count);
    return answered(f.station, false);
}

// Data words travel low byte first.
Answer wordWriteB(Request &r, const FieldsB &f, const uint8_t *data, size_t length)
{
    if (length != 2u * f.count) return refuse("word write data length differs from its count");
    if (!rangeFits(f.start, f.count, kAreaWords)) return refuse("write runs past word 65535");
    r.store.writeWordsLE(f.station, f.regType - 4, static_cast<int>(f.start), data, f.count);
    replyHeader(r.reply, kWriteReply, kCodeWordWrite);
    return answered(f.station, true);
}

// One data byte per bit, 1 sets and anything else clears; as many bits as
// both the count and the data cover, as the driver's own copy does.
Answer bitWriteB(Request &r, const FieldsB &f, const uint8_t *data, size_t length)
{
    const size_t n = std::min<size_t>(f.count, length);
    if (n == 0) return refuse("bit write without data");
    if (!rangeFits(f.start, n, uint64_t(kAreaWords) * 16)) return refuse("bit write runs past word 65535");
    r.store.writeBits(f.station, f.regType, static_cast<int>(f.start), data, static_cast<int>(n));
    replyHeader(r.reply, kWriteReply, kCodeBitWrite);
    return answered(f.station, true);
}

Answer handleB(Request &r)
{
    if (r.size < kReadB || checkByte(r.bytes, r.size - 1) != r.bytes[r.size - 1]) return refuse("bad check byte");
    Cursor c(r.bytes, r.size - 1);  // the check byte is not data
    FieldsB f;
    uint8_t kind = 0, stamp = 0, station = 0;
    uint32_t storeMark = 0, reserved = 0;
    if (!c.u8(f.length) || !c.u8(kind) || !c.u8(f.isWrite) || !c.u8(stamp) || !c.u8(station) || !c.be16(f.regType) ||
        !c.be32(f.start) || !c.be16(f.count) || !c.be32(storeMark) || !c.be32(reserved))
        return refuse("fields cut short");
    f.station = station;
    if (f.length != (r.size & 0xFF)) return refuse("length byte disagrees with the request");
    if (f.regType > 7) return refuse("register type outside 0..7");
    if (f.isWrite == 0) return readB(r, f);
    if (f.isWrite != 1) return refuse("unknown request code");
    const uint8_t *data = r.bytes + kFieldsB;
    const size_t length = r.size - kReadB;
    return f.regType >= 4 ? wordWriteB(r, f, data, length) : bitWriteB(r, f, data, length);
}

Format resolve(const uint8_t *bytes, size_t size, Format format)
{
    if (format != Format::automatic) return format;
    return isHeaderPrefixA(bytes, size) && size > 0 ? Format::A : Format::B;
}

}  // namespace

long requestLength(const uint8_t *bytes, size_t size, Format format)
{
    if (size == 0) return 0;
    if (format == Format::automatic) {
        if (isHeaderPrefixA(bytes, size) && size < 3) return 0;  // cannot tell the format yet
        format = resolve(bytes, size, format);
    }
    return format == Format::A ? lengthA(bytes, size) : lengthB(bytes, size);
}

Answer answerRequest(RegisterStore &store, const uint8_t *bytes, size_t size, Format format, int formatAStation,
                     std::vector<uint8_t> &reply, const std::vector<int> *served)
{
    const long length = requestLength(bytes, size, format);
    Answer a;
    if (length < 0) a = refuse("not a request");
    else if (length == 0 || static_cast<size_t>(length) != size) a = refuse("bad length");
    if (a.refusal) {
        reply.clear();
        return a;
    }
    return answerFramed(store, bytes, size, format, formatAStation, reply, served);
}

Answer answerFramed(RegisterStore &store, const uint8_t *bytes, size_t size, Format format, int formatAStation,
                    std::vector<uint8_t> &reply, const std::vector<int> *served)
{
    Request r{store, bytes, size, reply};
    const bool formatA = resolve(bytes, size, format) == Format::A;
    // Format B carries its station in byte 4; format A serves one station.
    const int station = formatA ? formatAStation : size > 4 ? bytes[4] : -1;
    if (served && !served->empty() && std::find(served->begin(), served->end(), station) == served->end()) {
        reply.clear();
        return refuse("station not served (--stations)");
    }
    const Answer a = formatA ? handleA(r, formatAStation) : handleB(r);
    if (!a.answered) reply.clear();
    return a;
}

Outcome handleRequest(RegisterStore &store, const uint8_t *bytes, size_t size, Format format, int formatAStation)
{
    Outcome out;
    const Answer a = answerRequest(store, bytes, size, format, formatAStation, out.reply);
    out.answered = a.answered;
    out.refusal = a.refusal ? a.refusal : "";
    out.station = a.station;
    out.isWrite = a.isWrite;
    return out;
}

}  // namespace tarvik::sim
