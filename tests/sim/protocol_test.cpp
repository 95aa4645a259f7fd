// SPDX-License-Identifier: Apache-2.0
// Request handling without sockets: exact replies, register effects, and
// clean refusal of everything malformed.
#include "frames.h"

#include <tarvik/sim/simulator.h>

#include <gtest/gtest.h>

#include <memory>

using namespace tarvik::sim;
using namespace simtest;

namespace {

// Feeds byte frames to the request handler and compares replies, refusals and register contents,
// mostly from tables of cases. A case loads words into a RegisterStore, asks requestLength for the
// frame's extent, passes the frame to handleRequest or answerRequest, and reads the words back.
// The two handlers differ in where the reply goes: handleRequest returns it in the Outcome,
// answerRequest writes it into the caller's buffer. The later tests cover framing alone, where 0
// asks for more bytes and -1 means the start cannot be framed.
struct Word {
    int station, area, address;
    uint16_t value;
};

// Words that are not listed keep the 0 a fresh store reads as, and several cases depend on that,
// such as the zeros in the middle of the format B read's reply.
void load(RegisterStore &store, const std::vector<Word> &words)
{
    for (const Word &w : words) store.setWord(w.station, w.area, w.address, w.value);
}

// EXPECT rather than ASSERT, so one wrong word does not hide the others; the message gives the
// place, since the values alone would not tell which word failed.
void expectWords(const RegisterStore &store, const std::vector<Word> &words)
{
    for (const Word &w : words)
        EXPECT_EQ(store.word(w.station, w.area, w.address), w.value)
            << "station " << w.station << " area " << w.area << " word " << w.address;
}

// One request with the registers before it and after it. The stores are built anew for each run of
// a case, so the order of the table does not matter.
struct AnswerCase {
    const char *name;
    Format format;
    // The station a format A request is served from, as that frame carries none; the format B
    // cases leave it 0 and put 0 or 1 in the frame, so a mix-up of the two shows in the registers.
    int stationA;
    Bytes request;
    std::vector<Word> before;
    Bytes reply;
    // Left empty for a read, which makes the test compare against `before` instead. A write has to
    // list its result here, or it would be checked as if it changed nothing.
    std::vector<Word> after;
};

// A write is acknowledged with 20 bytes and no data, whichever format asked. Byte 3 is the length
// less 4, 0x10 = 16, and byte 4 repeats the kind of write: 0x15 for words, 0x16 for bits.
const Bytes kWriteReplyWords = hex("00 7F 00 10 15 00 07 10 00 00 00 00 00 00 00 00 01 00 00 00");
const Bytes kWriteReplyBit = hex("00 7F 00 10 16 00 07 10 00 00 00 00 00 00 00 00 01 00 00 00");

// Bit numbers of format B run through the whole area: 805 = 50 * 16 + 5 is bit 5 of word 50, so
// 0x8001 becomes 0x8021. Three bits 1, 0, 1 from there set bits 5 and 7 and clear bit 6, turning
// 0x0040 into 0x00A0. Several cases also load or check a neighbouring word or another station, to
// catch a write that goes too far or a read from the wrong place. Where a byte of a format B frame
// is altered, withCheck renews the check byte so that the frame is still accepted.
const std::vector<AnswerCase> kAnswerCases = {
    {"A read serves the configured station, low byte first",
     Format::A, 9, hex("00 7F 00 1A 14 00 07 10 00 00 00 00 00 00 00 00 01 00 00 00 01 10 10 00 00 00 00 00 02 00"),
     {{9, 0, 16, 0x1234}, {9, 0, 17, 0xABCD}, {0, 0, 16, 0x5555}},
     hex("00 7F 00 1E 14 00 07 10 00 00 00 00 00 00 00 00 01 00 00 00 "
         "01 10 10 00 00 00 00 00 02 00 "
         "34 12 CD AB"),
     {}},
    {"A word write, area code 1 is area 0", Format::A, 0, kWordWriteA, {}, kWriteReplyWords,
     {{0, 0, 16, 0x1234}, {0, 0, 17, 0x5678}, {0, 0, 18, 0}}},
    {"A bit write sets one bit by AND and OR masks", Format::A, 0, kBitSetA, {{0, 2, 50, 0x8001}}, kWriteReplyBit,
     {{0, 2, 50, 0x8021}}},
    {"A bit write with OR mask 0 clears the bit", Format::A, 0, with(with(kBitSetA, 30, 0), 31, 0),
     {{0, 2, 50, 0xFFFF}}, kWriteReplyBit, {{0, 2, 50, 0xFFDF}}},
    {"A area code 0 is area 3", Format::A, 0, frameA(0x15, 0, 65535, 1, hex("CD AB")), {}, kWriteReplyWords,
     {{0, 3, 65535, 0xABCD}}},
    {"B read serves the station of the frame", Format::B, 0, kReadB,
     {{1, 0, 258, 0x0102}, {1, 0, 267, 0xFFEE}, {1, 0, 268, 0x7777}, {0, 0, 258, 0x5555}},
     hex("00 7F 00 2E 14 00 07 10 00 00 00 00 00 00 00 00 01 00 00 00 "
         "01 10 02 01 00 00 00 00 0A 00 "
         "02 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE FF"),
     {}},
    {"B word write, data words low byte first", Format::B, 0, kWordWriteB, {}, kWriteReplyWords,
     {{1, 0, 258, 0x1234}, {1, 0, 259, 0x5678}, {0, 0, 258, 0}}},
    {"B bit write takes a bit number", Format::B, 0, kBitSetB, {{1, 2, 50, 0x8001}}, kWriteReplyBit,
     {{1, 2, 50, 0x8021}}},
    {"B bit write of three bits, framed by its own length", Format::B, 0, frameB(1, 1, 2, 805, 3, {1, 0, 1}),
     {{1, 2, 50, 0x0040}}, kWriteReplyBit, {{1, 2, 50, 0x00A0}}},
    {"B bit write of count 5 with one data byte sets one bit", Format::B, 0, frameB(1, 1, 2, 805, 5, {1}),
     {{1, 2, 50, 0}}, kWriteReplyBit, {{1, 2, 50, 0x0020}}},
    {"B bit write of any value but 1 clears", Format::B, 0, withCheck(with(kBitSetB, 21, 2)), {{1, 2, 50, 0xFFFF}},
     kWriteReplyBit, {{1, 2, 50, 0xFFDF}}},
};

TEST(SimProtocol, AnswersEveryRequestKindExactly)
{
    for (const AnswerCase &c : kAnswerCases) {
        // Each frame must give the same result when its format is named and when it has to be
        // recognised from the bytes.
        for (Format format : {c.format, Format::automatic}) {
            SCOPED_TRACE(std::string(c.name) + (format == Format::automatic ? " (automatic)" : ""));
            RegisterStore store;
            load(store, c.before);
            // requestLength returns a signed value because -1 is one of its answers, hence the
            // cast of the size.
            EXPECT_EQ(requestLength(c.request.data(), c.request.size(), format), long(c.request.size()));
            const Outcome out = handleRequest(store, c.request.data(), c.request.size(), format, c.stationA);
            ASSERT_TRUE(out.answered) << out.refusal;
            EXPECT_EQ(toHex(out.reply), toHex(c.reply));
            expectWords(store, c.after.empty() ? c.before : c.after);  // reads leave the words as they were
        }
    }
}

// A server answers into one reply buffer for every request: whatever an
// earlier, longer reply left in it must not show through.
TEST(SimProtocol, AReusedReplyBufferGivesTheBytesOfAFreshOne)
{
    std::vector<uint8_t> reply(300, 0xEE);
    for (const AnswerCase &c : kAnswerCases) {
        SCOPED_TRACE(c.name);
        // Two stores, because a write changes the one it is served from; each handler has to start
        // from the same words for the replies to be comparable.
        RegisterStore fresh, reused;
        load(fresh, c.before);
        load(reused, c.before);
        const Outcome out = handleRequest(fresh, c.request.data(), c.request.size(), c.format, c.stationA);
        // The buffer comes in holding 300 bytes of 0xEE, more than the longest reply in the table
        // (50 bytes), so answerRequest has to shrink it as well as overwrite it.
        const Answer a = answerRequest(reused, c.request.data(), c.request.size(), c.format, c.stationA, reply);
        ASSERT_TRUE(a.answered) << a.refusal;
        EXPECT_EQ(toHex(reply), toHex(out.reply));
        reply.assign(300, 0xEE);  // the next case starts from a dirty buffer again
    }
    // Byte 21 of a format A read must be 0x10. The refusal has to empty the buffer too, or a
    // caller that sends whatever it holds would send the 300 filler bytes.
    const Bytes bad = with(kReadA100, 21, 0x11);
    EXPECT_FALSE(answerRequest(*std::make_unique<RegisterStore>(), bad.data(), bad.size(), Format::A, 0, reply).answered);
    EXPECT_TRUE(reply.empty());
}

TEST(SimProtocol, ReadOfAHundredWordsRepliesWith230Bytes)
{
    RegisterStore store;
    // Both bytes of word i are i, for example 0x6363 for i = 99, so a lost, repeated or shifted
    // word shows up in the reply. Swapped bytes would not; the exact replies in kAnswerCases cover
    // those.
    for (int i = 0; i < 100; ++i) store.setWord(4, 2, 300 + i, uint16_t(0x0100 * i + i));
    const Outcome out = handleRequest(store, kReadA100.data(), kReadA100.size(), Format::A, 4);
    ASSERT_TRUE(out.answered) << out.refusal;
    // 30 bytes of header and echoed request, then 100 * 2 bytes of data. Byte 3 still holds 226
    // without wrapping.
    ASSERT_EQ(out.reply.size(), 230u);
    EXPECT_EQ(out.reply[3], 226);  // length - 4
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(out.reply[30 + 2 * i], i) << "word " << i;
        EXPECT_EQ(out.reply[31 + 2 * i], i) << "word " << i;
    }
    EXPECT_EQ(out.station, 4);
    EXPECT_FALSE(out.isWrite);
}

// A length byte holds the length modulo 256 only; the length comes from the
// count fields.
TEST(SimProtocol, LengthBytesThatWrapAtTwoHundredFiftySixStillFrame)
{
    Bytes data115(230), data117(234);
    for (size_t i = 0; i < data117.size(); ++i) data117[i] = uint8_t(i);
    for (size_t i = 0; i < data115.size(); ++i) data115[i] = uint8_t(i);
    // 30 + 115 * 2 = 260 bytes, and byte 3 holds 260 - 4 = 256, which wraps to 0.
    const Bytes a = frameA(0x15, 1, 0, 115, data115);
    // 22 + 117 * 2 = 256 bytes, and byte 0 holds the whole length, which wraps to 0 as well.
    const Bytes b = frameB(1, 3, 5, 1000, 117, data117);
    ASSERT_EQ(a[3], 0);
    ASSERT_EQ(b[0], 0);
    EXPECT_EQ(requestLength(a.data(), a.size(), Format::automatic), 260);
    EXPECT_EQ(requestLength(b.data(), b.size(), Format::automatic), 256);

    RegisterStore store;
    EXPECT_TRUE(handleRequest(store, a.data(), a.size(), Format::automatic, 0).answered);
    EXPECT_TRUE(handleRequest(store, b.data(), b.size(), Format::automatic, 0).answered);
    // The last word of each write shows that the data were taken to the end: word 114 comes from
    // data bytes 228 and 229, 0xE4 and 0xE5, low byte first. In the format B frame, word 1000 +
    // 116 comes from bytes 232 and 233.
    EXPECT_EQ(store.word(0, 0, 114), 0xE5E4);
    EXPECT_EQ(store.word(3, 1, 1116), 0xE9E8);
}

TEST(SimProtocol, FramesTheFirstOfSeveralQueuedRequests)
{
    Bytes stream = kWordWriteB;
    stream.insert(stream.end(), kReadB.begin(), kReadB.end());
    EXPECT_EQ(requestLength(stream.data(), stream.size(), Format::B), long(kWordWriteB.size()));
    // Steps over the first request by the length just found, as a stream reader would, and frames
    // what is left.
    EXPECT_EQ(requestLength(stream.data() + kWordWriteB.size(), kReadB.size(), Format::B), long(kReadB.size()));
}

TEST(SimProtocol, RangesEndingAtTheLastWordAreServed)
{
    RegisterStore store;
    store.setWord(0, 1, 65535, 0xBEEF);
    // Area code 2 in format A and register type 5 in format B both name area 1, so the two reads
    // must return the same word.
    const Bytes readA = frameA(0x14, 2, 65535, 1);
    const Bytes readB = frameB(0, 0, 5, 65535, 1);
    // Bit 65536 * 16 - 1 = 1048575 is bit 15 of word 65535, the highest bit number an area has.
    const Bytes bitB = frameB(1, 0, 1, 65536 * 16 - 1, 1, {1});
    for (const Bytes *f : {&readA, &readB}) {
        const Outcome out = handleRequest(store, f->data(), f->size(), Format::automatic, 0);
        ASSERT_TRUE(out.answered) << out.refusal;
        EXPECT_EQ(toHex(Bytes(out.reply.begin() + 30, out.reply.end())), "EF BE ");
    }
    EXPECT_TRUE(handleRequest(store, bitB.data(), bitB.size(), Format::B, 0).answered);
    EXPECT_EQ(store.word(0, 1, 65535), 0xBEEF | 0x8000);
}

struct RefusalCase {
    const char *name;
    Format format;
    Bytes request;
    // Last and with a default, so that only the two cases about the station range need to give it.
    int stationA = 0;
};

// Most cases break one rule of a frame that is otherwise valid, so the refusal can be put down to
// that rule. This is why withCheck follows a changed byte in format B: without it the check byte
// would be wrong too and the intended check might never be reached. The start 0xFFFFFFFF with
// count 2 adds up to 1 in 32 bits, which would pass a range check done in that width. The empty
// request has length 0, and its data pointer must not be read.
const std::vector<RefusalCase> kRefusals = {
    {"A length byte disagrees", Format::A, with(kReadA100, 3, 0x1B)},
    {"A fixed header byte 6", Format::A, with(kReadA100, 6, 0x08)},
    {"A fixed header byte 16", Format::A, with(kReadA100, 16, 0x00)},
    {"A unknown request code", Format::A, with(kReadA100, 4, 0x17)},
    {"A byte 21 is not 0x10", Format::A, with(kReadA100, 21, 0x11)},
    {"A reserved byte 25 set", Format::A, with(kReadA100, 25, 0x01)},
    {"A unknown area code", Format::A, with(kReadA100, 20, 0x04)},
    {"A read past word 65535", Format::A, frameA(0x14, 1, 65535, 2)},
    {"A word write past word 65535", Format::A, frameA(0x15, 1, 65535, 2, hex("01 00 02 00"))},
    {"A one byte too many", Format::A, [] { Bytes f = kReadA100; f.push_back(0); return f; }()},
    {"A station above 255", Format::A, kReadA100, 256},
    {"A negative station", Format::A, kReadA100, -1},
    {"A frame when only B is served", Format::B, kReadA100},
    {"B check byte", Format::B, with(kReadB, 21, 0x2E)},
    {"B check byte of a write", Format::B, with(kWordWriteB, 25, 0x3F)},
    {"B length byte disagrees", Format::B, withCheck(with(kReadB, 0, 0x17))},
    {"B unknown isWrite", Format::B, withCheck(with(kReadB, 2, 2))},
    {"B register type 8", Format::B, frameB(0, 1, 8, 0, 1)},
    {"B register type with high byte", Format::B, frameB(0, 1, 0x0104, 0, 1)},
    {"B write to register type 8", Format::B, frameB(1, 1, 8, 0, 1, {1, 0})},
    {"B read past word 65535", Format::B, frameB(0, 1, 4, 65530, 10)},
    {"B read starting beyond the area", Format::B, frameB(0, 1, 4, 65536, 0)},
    {"B start address wraps 32 bits", Format::B, frameB(0, 1, 4, 0xFFFFFFFF, 2)},
    {"B word write past word 65535", Format::B, frameB(1, 1, 4, 65535, 2, {1, 0, 2, 0})},
    {"B bit write past the last bit", Format::B, frameB(1, 1, 0, 65536 * 16, 1, {1})},
    {"B bit write without data", Format::B, frameB(1, 1, 0, 5, 0)},
    {"B bit write of count 0", Format::B, frameB(1, 1, 0, 5, 0, {1})},
    {"B word write whose data disagree with its count", Format::B, frameB(1, 1, 4, 0, 2, {1, 2, 3})},
    {"B one byte too many", Format::B, [] { Bytes f = kReadB; f.push_back(0); return f; }()},
    {"B frame when only A is served", Format::A, kReadB},
    {"empty", Format::automatic, {}},
};

TEST(SimProtocol, RefusesMalformedRequestsWithAReason)
{
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.name);
        RegisterStore store;
        const Outcome out = handleRequest(store, c.request.data(), c.request.size(), c.format, c.stationA);
        EXPECT_FALSE(out.answered);
        EXPECT_TRUE(out.reply.empty());
        // A refusal always carries a text; the wording is left open here.
        EXPECT_FALSE(out.refusal.empty());
    }
}

TEST(SimProtocol, RefusedWritesChangeNoRegister)
{
    RegisterStore store;
    // The first frame is wrong only in its check byte, its last; the second starts inside the area
    // but ends past it. In both, the first word could have been written before the fault was
    // found, so each request must be checked as a whole before a register is touched.
    const Bytes badCheck = with(kWordWriteB, 25, 0x3F);
    const Bytes pastEnd = frameA(0x15, 1, 65535, 2, hex("01 00 02 00"));
    EXPECT_FALSE(handleRequest(store, badCheck.data(), badCheck.size(), Format::B, 0).answered);
    EXPECT_FALSE(handleRequest(store, pastEnd.data(), pastEnd.size(), Format::A, 0).answered);
    EXPECT_EQ(store.word(1, 0, 258), 0);
    EXPECT_EQ(store.word(0, 0, 65535), 0);
}

// --stations: a station not listed is not on the line. Its requests get no
// reply and its writes change nothing; format A serves formatAStation.
TEST(SimProtocol, OnlyTheServedStationsAnswer)
{
    RegisterStore store;
    const std::vector<int> served{3, 7};
    std::vector<uint8_t> reply;
    // The calls share one store and one reply buffer. The refusal of station 4 therefore finds the
    // buffer filled by the write before it and has to empty it.
    auto answers = [&](const Bytes &request, Format format, int stationA) {
        return answerRequest(store, request.data(), request.size(), format, stationA, reply, &served).answered;
    };
    EXPECT_TRUE(answers(frameB(0, 3, 4, 0, 1), Format::B, 0));
    EXPECT_TRUE(answers(frameB(1, 7, 4, 5, 1, {9, 0}), Format::B, 0));
    EXPECT_FALSE(answers(frameB(0, 4, 4, 0, 1), Format::B, 0));
    EXPECT_TRUE(reply.empty());
    // The same write as the one station 7 accepted, differing only in its station, so the 0 read
    // back from station 4 below comes from the station list and not from a bad frame.
    EXPECT_FALSE(answers(frameB(1, 4, 4, 5, 1, {9, 0}), Format::B, 0));
    EXPECT_EQ(store.word(7, 0, 5), 9);
    EXPECT_EQ(store.word(4, 0, 5), 0);
    const Bytes readA = frameA(0x14, 1, 16, 1);
    // A format A frame names no station, so the list is applied to the station passed in: 0 is not
    // served, 3 is.
    EXPECT_FALSE(answers(readA, Format::A, 0));
    EXPECT_TRUE(answers(readA, Format::A, 3));
}

// Every valid request cut at every length: the framer either waits or
// already knows the full length, and the handler refuses. Each cut lives in
// a buffer of exactly its size, so a sanitizer build catches any read past it.
TEST(SimProtocol, TruncatedRequestsAreNeverAcceptedNorReadPast)
{
    const std::vector<std::pair<Bytes, Format>> valid = {
        {kReadA100, Format::A}, {kBitSetA, Format::A}, {kWordWriteA, Format::A},
        {kReadB, Format::B},    {kWordWriteB, Format::B}, {kBitSetB, Format::B},
    };
    RegisterStore store;
    for (const auto &[frame, own] : valid) {
        for (Format format : {own, Format::automatic}) {
            for (size_t cut = 0; cut < frame.size(); ++cut) {
                SCOPED_TRACE(toHex(frame) + " cut at " + std::to_string(cut));
                // A cut of 0 still gets one byte, left uninitialised; the length passed on is 0,
                // so nothing may be read from it.
                std::unique_ptr<uint8_t[]> part(new uint8_t[cut ? cut : 1]);
                std::copy(frame.begin(), frame.begin() + cut, part.get());
                const long length = requestLength(part.get(), cut, format);
                // 0 asks for more bytes. Any other answer must already be the full length of the
                // uncut frame, as a reader would wait for, or skip, exactly that many bytes.
                EXPECT_TRUE(length == 0 || length == long(frame.size())) << length;
                EXPECT_FALSE(handleRequest(store, part.get(), cut, format, 0).answered);
            }
        }
    }
}

// One rule for a stream: a request whose extent is known is refused and
// skipped; only a start with no length to go by is unframeable (-1), so a
// stream reader drops the connection rather than waiting for more.
TEST(SimProtocol, FramesByTheExtentWheneverItIsKnown)
{
    // Many cases hold only the first few bytes, as the extent has to be known before the rest
    // arrives. In format A, byte 3 plus 4 gives it for an unknown code: 0x1C + 4 = 32, while 0x10
    // + 4 = 20 is shorter than the 30 bytes of a read and gives -1. A format B write takes 22
    // bytes plus the data it really carries: 3 data bytes make 25, though a count of two words
    // would call for 26.
    const struct {
        const char *name;
        Bytes bytes;
        Format format;
        long length;
    } cases[] = {
        {"not the format A start", hex("01"), Format::A, -1},
        {"third start byte", hex("00 7F 01"), Format::A, -1},
        {"rubbish", hex("FF FF FF"), Format::automatic, -1},
        {"B isWrite neither 0 nor 1", hex("16 00 07"), Format::B, -1},
        {"A unknown code declaring less than a request", hex("00 7F 00 10 99"), Format::A, -1},
        {"A unknown code: byte 3 gives the extent", hex("00 7F 00 1C 99"), Format::A, 32},
        {"A read with a wrong length byte: the code gives it", hex("00 7F 00 1B 14"), Format::A, 30},
        {"B read whose length byte is not 22", hex("17 00 00"), Format::B, 22},
        {"B bit write of three bits", frameB(1, 1, 2, 805, 3, {1, 0, 1}), Format::B, 25},
        {"B bit write of count 5 with one data byte", frameB(1, 1, 2, 805, 5, {1}), Format::B, 23},
        {"B write to register type 8", frameB(1, 1, 8, 0, 1, {1, 0}), Format::B, 24},
        {"B word write whose data disagree with its count", frameB(1, 1, 4, 0, 2, {1, 2, 3}), Format::B, 25},
    };
    for (const auto &c : cases)
        EXPECT_EQ(requestLength(c.bytes.data(), c.bytes.size(), c.format), c.length) << c.name;
}

}  // namespace
