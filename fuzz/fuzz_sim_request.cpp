// SPDX-License-Identifier: Apache-2.0
// The simulator's request parsing on any bytes, and its agreement with the
// frames the driver builds.
//
// Input byte 0 chooses the mode:
//   even: the rest is a request as it might arrive from the network; byte 1
//         picks the format (automatic, A, B) and byte 2 the format A station.
//   odd:  the rest describes a register run; the driver builds a write and
//         a read of it in one format, and the simulator must answer both
//         with the reply lengths the driver expects and give back what was
//         written.
#include "tarvik/sim/simulator.h"

#include "driver/driver.h"
#include "frames/frames.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sim = tarvik::sim;

namespace {

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "fuzz_sim_request invariant broken: %s\n", what);
    std::abort();
}
#define EXPECT(cond) \
    do {             \
        if (!(cond)) broken(#cond); \
    } while (0)

bool startsFormatA(const uint8_t *b, size_t n) { return n >= 3 && b[0] == 0x00 && b[1] == 0x7F && b[2] == 0x00; }

// The reply length the driver will insist on for this request.
long expectedReply(const uint8_t *b, size_t n, sim::Format format) {
    const bool a = format == sim::Format::A || (format == sim::Format::automatic && startsFormatA(b, n));
    if (a) return b[4] == 0x14 ? 30 + 2L * (b[28] | b[29] << 8) : 20;
    return b[2] == 0 ? 30 + 2L * (b[11] << 8 | b[12]) : 20;
}

void rawRequest(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const sim::Format format = static_cast<sim::Format>(data[0] % 3);
    const int station = data[1];
    const uint8_t *req = data + 2;
    const size_t n = size - 2;

    // Once a prefix is no request at all, more bytes must not make it one;
    // once its length is known, more bytes may still show it is no request
    // (the fixed bytes are checked as they arrive) but not change the length.
    long verdict = 0;
    auto prefix = [&](size_t k) {
        const long len = sim::requestLength(req, k, format);
        EXPECT(len >= -1);
        if (verdict == -1) EXPECT(len == -1);
        if (verdict > 0) EXPECT(len == verdict || len == -1);
        if (len != 0) verdict = len;
    };
    for (size_t k = 0; k < std::min<size_t>(n, 64); ++k) prefix(k);
    prefix(n);

    sim::RegisterStore store, twin;
    const sim::Outcome out = sim::handleRequest(store, req, n, format, station);
    // The server's path: the same answer written over a dirty, reused buffer.
    std::vector<uint8_t> reused(size_t(data[0]) * 7, 0xA5);
    const sim::Answer again = sim::answerRequest(twin, req, n, format, station, reused);
    EXPECT(again.answered == out.answered && reused == out.reply);
    if (!out.answered) {
        EXPECT(out.reply.empty());
        EXPECT(!out.refusal.empty());
        return;
    }
    EXPECT(sim::requestLength(req, n, format) == long(n));
    EXPECT(long(out.reply.size()) == expectedReply(req, n, format));
    EXPECT(out.isWrite == (out.reply.size() == 20 && expectedReply(req, n, format) == 20));
}

class Fields {
public:
    Fields(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    uint32_t next(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint32_t(p_ < end_ ? *p_++ : 0) << (8 * i);
        return v;
    }

private:
    const uint8_t *p_, *end_;
};

std::vector<uint8_t> bytesOf(const QByteArray &a) { return std::vector<uint8_t>(a.begin(), a.end()); }

sim::Outcome ask(sim::RegisterStore &store, const RequestPacket &p, sim::Format format, int station) {
    const auto *f = reinterpret_cast<const uint8_t *>(p.frame.constData());
    const long len = sim::requestLength(f, size_t(p.frame.size()), format);
    if (len != p.frame.size()) {
        std::fprintf(stderr, "requestLength %ld for a %d-byte frame\n", len, int(p.frame.size()));
        broken("the simulator mistakes the length of a driver frame");
    }
    sim::Outcome out = sim::handleRequest(store, f, size_t(p.frame.size()), format, station);
    if (!out.answered) std::fprintf(stderr, "refused: %s\n", out.refusal.c_str());
    EXPECT(out.answered);
    EXPECT(long(out.reply.size()) == p.replyLength);
    return out;
}

void roundTrip(const uint8_t *data, size_t size) {
    Fields in(data, size);
    const bool formatB = in.next(1) & 1;
    const int regType = int(in.next(1) % 8);
    const bool bits = regType <= 3;
    const int station = int(in.next(1));
    const uint32_t word = in.next(2);
    const int bit = int(in.next(1) % 16);
    // Word runs stay inside the area, as the driver cuts them.
    const int count = bits ? 1 : int(in.next(2) % 300 % (65536 - word + 1));
    const uint8_t seed = uint8_t(in.next(1));

    ComInfo info{};
    info.word[tarvik::ComInfoWord::frameFormat] = formatB ? 1 : 0;
    auto t = std::make_unique<tarvik::DriverState>();
    tarvik::setComInfo(*t, &info);

    VarItem write;
    write.isWrite = 1;
    write.regType = regType;
    write.station = station;
    write.startAddress = bits ? int(word * 16 + uint32_t(bit)) : int(word);
    write.count = count;
    write.data = bits ? QByteArray(1, char(seed & 1)) : QByteArray(2 * count, '\0');
    for (int i = 0; !bits && i < write.data.size(); ++i) write.data[i] = char(seed * 7 + i * 13);
    RequestPacket &sentWrite = t->packetQueue.spare();
    if (formatB) tarvik::buildItemWrite(write, false, sentWrite);
    else tarvik::buildWriteRequest(write, sentWrite);
    t->packetQueue.append();
    EXPECT(t->packetQueue.size() == 1);

    const sim::Format format = formatB ? sim::Format::B : sim::Format::A;
    sim::RegisterStore store;
    ask(store, t->packetQueue.first(), format, station);
    t->packetQueue.clear();

    VarItem read;
    read.regType = regType;
    read.station = station;
    read.startAddress = int(word);
    read.count = bits ? 1 : count;
    RequestPacket &sentRead = t->packetQueue.spare();
    if (formatB) tarvik::buildItemRead(read, false, sentRead);
    else tarvik::buildReadRequest(read, sentRead);
    t->packetQueue.append();
    const sim::Outcome back = ask(store, t->packetQueue.first(), format, station);

    // Words travel low byte first both ways; a bit write changes one bit.
    if (bits) {
        const int w = back.reply[30] | back.reply[31] << 8;
        EXPECT(w == ((seed & 1) << bit));
    } else {
        const std::vector<uint8_t> sent = bytesOf(write.data);
        EXPECT(std::equal(sent.begin(), sent.end(), back.reply.begin() + 30));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        roundTrip(data + 1, size - 1);
    } else {
        rawRequest(data + 1, size - 1);
    }
    return 0;
}
