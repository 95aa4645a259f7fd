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
constexpr size_t kReplyData = 30;       // read replies carry their words from here
constexpr size_t kWriteReply = 20;

bool isHeaderPrefixA(const uint8_t *bytes, size_t size)
{
    static constexpr uint8_t start[] = {0x00, 0x7F, 0x00};
    const size_t n = std::min(size, sizeof start);
    return n == 0 || std::memcmp(bytes, start, n) == 0;
}

// Area codes 1, 2, 3, 0 name areas 0, 1, 2, 3.
int areaOfCode(uint8_t code) { return code <= 3 ? (code + 3) % 4 : -1; }
uint8_t codeOfArea(int area) { return static_cast<uint8_t>((area + 1) % 4); }

long lengthA(const uint8_t *bytes, size_t size)
{
    // The fixed header bytes are checked as they arrive, so a stream that
    // starts with rubbish is refused at once instead of after 30 bytes.
    for (size_t i = 0; i < std::min(size, kHeaderA); ++i)
        if (i != 3 && i != 4 && bytes[i] != kHeaderBytesA[i]) return -1;
    if (size < 5) return 0;
    long length = 0;
    switch (bytes[4]) {
    case kCodeRead: length = 30; break;
    case kCodeBitWrite: length = 32; break;
    case kCodeWordWrite:
        if (size < 30) return 0;
        length = 30 + 2L * (bytes[28] | bytes[29] << 8);
        break;
    default: return -1;
    }
    return bytes[3] == ((length - 4) & 0xFF) ? length : -1;
}

// ---- Format B: fields, optional data, check byte; big-endian fields --------

constexpr size_t kFieldsB = 21;

long lengthB(const uint8_t *bytes, size_t size)
{
    if (size < 3) return 0;
    long length = 0;
    if (bytes[2] == 0) {
        length = 22;
    } else if (bytes[2] == 1) {
        if (size < 13) return 0;
        const int type = bytes[5] << 8 | bytes[6];
        const long count = bytes[11] << 8 | bytes[12];
        if (type <= 3) length = 22 + count;           // one data byte per bit
        else if (type <= 7) length = 22 + 2 * count;  // two per word
        else return -1;                                // data length unknowable
    } else {
        return -1;
    }
    // Byte 0 holds the length modulo 256 only, so it confirms, never decides.
    return bytes[0] == (length & 0xFF) ? length : -1;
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
std::vector<uint8_t> replyHeader(size_t length, uint8_t code)
{
    std::vector<uint8_t> reply(kHeaderBytesA, kHeaderBytesA + kHeaderA);
    reply[3] = static_cast<uint8_t>((length - 4) & 0xFF);
    reply[4] = code;
    reply.resize(length, 0);
    return reply;
}

std::vector<uint8_t> readReply(const RegisterStore &store, int station, int area, uint32_t start, uint16_t count)
{
    std::vector<uint8_t> reply = replyHeader(kReplyData + 2u * count, kCodeRead);
    // Bytes 20..29 repeat the command part of a format A read.
    reply[20] = codeOfArea(area);
    reply[21] = kCommandMark;
    reply[22] = static_cast<uint8_t>(start);
    reply[23] = static_cast<uint8_t>(start >> 8);
    reply[28] = static_cast<uint8_t>(count);
    reply[29] = static_cast<uint8_t>(count >> 8);
    std::vector<uint16_t> words(count);
    store.readWords(station, area, static_cast<int>(start), count, words.data());
    for (size_t i = 0; i < count; ++i) {
        reply[kReplyData + 2 * i] = static_cast<uint8_t>(words[i]);
        reply[kReplyData + 2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    return reply;
}

Outcome refuse(std::string reason)
{
    Outcome out;
    out.refusal = std::move(reason);
    return out;
}

Outcome answer(std::vector<uint8_t> reply, int station, bool isWrite)
{
    Outcome out;
    out.answered = true;
    out.reply = std::move(reply);
    out.station = station;
    out.isWrite = isWrite;
    return out;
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

Outcome readA(RegisterStore &store, const CommandA &cmd, Cursor &, int station)
{
    if (!rangeFits(cmd.first, cmd.value, kAreaWords)) return refuse("read runs past word 65535");
    return answer(readReply(store, station, cmd.area, cmd.first, cmd.value), station, false);
}

Outcome wordWriteA(RegisterStore &store, const CommandA &cmd, Cursor &c, int station)
{
    if (!rangeFits(cmd.first, cmd.value, kAreaWords)) return refuse("write runs past word 65535");
    std::vector<uint16_t> words(cmd.value);
    for (auto &w : words)
        if (!c.le16(w)) return refuse("word write data cut short");
    store.writeWords(station, cmd.area, cmd.first, words.data(), cmd.value);
    return answer(replyHeader(kWriteReply, kCodeWordWrite), station, true);
}

Outcome bitWriteA(RegisterStore &store, const CommandA &cmd, Cursor &c, int station)
{
    uint16_t orMask = 0;
    if (!c.le16(orMask)) return refuse("bit write without OR mask");
    store.modifyWord(station, cmd.area, cmd.first, cmd.value, orMask);
    return answer(replyHeader(kWriteReply, kCodeBitWrite), station, true);
}

Outcome handleA(RegisterStore &store, const uint8_t *bytes, size_t size, int station)
{
    if (station < 0 || station > 255) return refuse("station outside 0..255");
    Cursor c(bytes, size);
    CommandA cmd;
    uint8_t areaCode = 0, mark = 0;
    if (!c.seek(4) || !c.u8(cmd.code) || !c.seek(20) || !c.u8(areaCode) || !c.u8(mark) || !c.le16(cmd.first) ||
        !c.zeros(4) || !c.le16(cmd.value))
        return refuse("bad command part");
    if (mark != kCommandMark) return refuse("bad command part");
    cmd.area = areaOfCode(areaCode);
    if (cmd.area < 0) return refuse("unknown area code");
    switch (cmd.code) {
    case kCodeRead: return readA(store, cmd, c, station);
    case kCodeWordWrite: return wordWriteA(store, cmd, c, station);
    case kCodeBitWrite: return bitWriteA(store, cmd, c, station);
    default: return refuse("unknown request code");
    }
}

// ---- Format B handlers -----------------------------------------------------

struct FieldsB {
    uint8_t isWrite = 0;
    int station = 0;
    uint16_t regType = 0;
    uint32_t start = 0;
    uint16_t count = 0;
};

Outcome readB(RegisterStore &store, const FieldsB &f, Cursor &)
{
    if (!rangeFits(f.start, f.count, kAreaWords)) return refuse("read runs past word 65535");
    return answer(readReply(store, f.station, f.regType % 4, f.start, f.count), f.station, false);
}

Outcome wordWriteB(RegisterStore &store, const FieldsB &f, Cursor &c)
{
    if (!rangeFits(f.start, f.count, kAreaWords)) return refuse("write runs past word 65535");
    std::vector<uint16_t> words(f.count);
    for (auto &w : words) {
        uint8_t low = 0, high = 0;
        if (!c.u8(low) || !c.u8(high)) return refuse("word write data cut short");
        w = static_cast<uint16_t>(low | high << 8);  // data words travel low byte first
    }
    store.writeWords(f.station, f.regType - 4, static_cast<int>(f.start), words.data(), f.count);
    return answer(replyHeader(kWriteReply, kCodeWordWrite), f.station, true);
}

// The driver sends one bit per request; a longer run sets one bit per data byte.
Outcome bitWriteB(RegisterStore &store, const FieldsB &f, Cursor &c)
{
    if (f.count == 0) return refuse("bit write without data");
    if (!rangeFits(f.start, f.count, uint64_t(kAreaWords) * 16)) return refuse("bit write runs past word 65535");
    for (uint16_t i = 0; i < f.count; ++i) {
        uint8_t value = 0;
        if (!c.u8(value)) return refuse("bit write data cut short");
        store.setBit(f.station, f.regType, static_cast<int>(f.start + i), value == 1);
    }
    return answer(replyHeader(kWriteReply, kCodeBitWrite), f.station, true);
}

Outcome handleB(RegisterStore &store, const uint8_t *bytes, size_t size)
{
    if (size < kFieldsB + 1 || checkByte(bytes, size - 1) != bytes[size - 1]) return refuse("bad check byte");
    Cursor c(bytes, size - 1);  // the check byte is not data
    FieldsB f;
    uint8_t length = 0, kind = 0, stamp = 0, station = 0;
    uint32_t storeMark = 0, reserved = 0;
    if (!c.u8(length) || !c.u8(kind) || !c.u8(f.isWrite) || !c.u8(stamp) || !c.u8(station) || !c.be16(f.regType) ||
        !c.be32(f.start) || !c.be16(f.count) || !c.be32(storeMark) || !c.be32(reserved))
        return refuse("fields cut short");
    f.station = station;
    if (f.regType > 7) return refuse("register type outside 0..7");
    if (f.isWrite == 0) return readB(store, f, c);
    if (f.isWrite != 1) return refuse("unknown request code");
    return f.regType >= 4 ? wordWriteB(store, f, c) : bitWriteB(store, f, c);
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

Outcome handleRequest(RegisterStore &store, const uint8_t *bytes, size_t size, Format format, int formatAStation)
{
    const long length = requestLength(bytes, size, format);
    if (length < 0) return refuse("not a request");
    if (length == 0 || static_cast<size_t>(length) != size) return refuse("bad length");
    return resolve(bytes, size, format) == Format::A ? handleA(store, bytes, size, formatAStation)
                                                     : handleB(store, bytes, size);
}

}  // namespace tarvik::sim
