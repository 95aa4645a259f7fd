/*
 * Checks the text side of the host tools in both directions. Raw bytes pass through formatValue to
 * become display text, and parseValue turns typed text back into the same byte layout with a
 * count, or refuses it with a message. The frame tests then turn request and reply bytes into
 * readable descriptions and hex lines. Words are stored low byte first throughout the value
 * tables, while a bit variable uses one byte per bit. Most tests are tables of cases, so a new
 * case is usually one more row.
 */
#include "frame_decode.h"
#include "values.h"

#include <gtest/gtest.h>

using namespace tarvik::host;

namespace {

VariableConfig var(int type, int count, Display d = Display::dec) {
    VariableConfig v;
    v.name = "v";
    v.regType = type;
    v.address = "0";
    v.count = count;
    v.display = d;
    return v;
}

// Taking int lets the tables write 0xFF directly. In a list of char, such a constant would be a
// narrowing error where char is signed.
QByteArray bytes(std::initializer_list<int> b) {
    QByteArray out;
    for (int x : b) out.append(char(x));
    return out;
}

// The bytes 34 12 make 0x1234 = 4660, and 01 00 02 01 make 1 and 0x0102 = 258. With Display::bits
// a word is shown highest bit first, so 05 80 is 0x8005, whereas a bit variable is shown in
// storage order.
TEST(ValuesTest, FormatsAsConfigured) {
    struct {
        VariableConfig v;
        QByteArray raw;
        const char *shown;
    } cases[] = {
        {var(6, 1), bytes({0x34, 0x12}), "4660"},
        {var(6, 1, Display::signedDec), bytes({0xFF, 0xFF}), "-1"},
        {var(6, 1, Display::hex), bytes({0xCD, 0xAB}), "0xABCD"},
        {var(4, 1, Display::bits), bytes({0x05, 0x80}), "1000000000000101"},
        {var(6, 2), bytes({1, 0, 2, 1}), "1 258"},
        {var(0, 4, Display::bits), bytes({1, 0, 1, 1}), "1011"},
    };
    for (const auto &c : cases) EXPECT_EQ(formatValue(c.v, c.raw), c.shown);
}

// Fewer values than the variable holds are accepted: "1, 2" for three words gives four bytes and
// count 2. Hexadecimal input is taken as a bit pattern, so 0xFFFF is valid for a signed word
// although 65535 is beyond 32767. Bits may be typed with or without commas.
TEST(ValuesTest, ParsesWritesInTheDriversLayout) {
    struct {
        VariableConfig v;
        const char *text;
        QByteArray raw;
        int count;
    } cases[] = {
        {var(6, 1), "4660", bytes({0x34, 0x12}), 1},
        {var(6, 1), "0xABCD", bytes({0xCD, 0xAB}), 1},
        {var(6, 1, Display::signedDec), "-1", bytes({0xFF, 0xFF}), 1},
        {var(6, 1, Display::signedDec), "-32768", bytes({0x00, 0x80}), 1},
        {var(6, 1, Display::signedDec), "0xFFFF", bytes({0xFF, 0xFF}), 1},
        {var(6, 1), "65535", bytes({0xFF, 0xFF}), 1},
        {var(6, 3), "1, 2", bytes({1, 0, 2, 0}), 2},
        {var(0, 4), "1011", bytes({1, 0, 1, 1}), 4},
        {var(2, 2), "1,0", bytes({1, 0}), 2},
    };
    for (const auto &c : cases) {
        QByteArray out;
        int n = 0;
        QString error;
        // ASSERT ends the test at a refused row, since the output and the count are compared only
        // after a successful parse.
        ASSERT_TRUE(parseValue(c.v, c.text, &out, &n, &error)) << c.text << ": " << qPrintable(error);
        EXPECT_EQ(out, c.raw) << c.text;
        EXPECT_EQ(n, c.count) << c.text;
    }
}

// The numeric rows sit one step outside each range, such as 65536 and -32769, so a limit that is
// off by one shows up here.
TEST(ValuesTest, RefusesValuesThatDoNotFit) {
    struct {
        VariableConfig v;
        const char *text;
        const char *error;  // part of the message
    } cases[] = {{var(6, 1), "65536", "takes 0..65535"},
                 {var(6, 1), "-1", "takes 0..65535"},
                 {var(6, 1, Display::signedDec), "32768", "takes -32768..32767"},
                 {var(6, 1, Display::signedDec), "-32769", "takes -32768..32767"},
                 {var(6, 1, Display::hex), "0x10000", "0x0..0xFFFF"},
                 {var(6, 1), "ten", ""},
                 {var(6, 1), "1,2", "2 values given"},
                 {var(0, 1), "2", "bit value"},
                 {var(0, 2), "101", ""},
                 {var(0, 1), "", ""}};
    for (const auto &c : cases) {
        QByteArray out;
        int n = 0;
        QString error;
        EXPECT_FALSE(parseValue(c.v, c.text, &out, &n, &error)) << c.text;
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(error.contains(c.error)) << c.text << ": " << qPrintable(error);
    }
}

// QByteArray::fromHex skips characters that are not hex digits, so spaces in the frame literals
// are harmless even inside a byte.
std::vector<uint8_t> hex(const char *h) {
    QByteArray b = QByteArray::fromHex(h);
    return std::vector<uint8_t>(b.begin(), b.end());
}

// In the first frame, bytes 22..23 are 2c 01, or 0x012C = 300, and bytes 28..29 are 64 00, or 100.
// The bit write carries the masks 0xFFDF and 0x0020, which clear and set bit 5, hence value=1. In
// the format B frame the bytes before the last add up to 22+5+1+4+1+2+10 = 45 = 0x2D, so a final
// 2e is reported as a mismatch.
TEST(FrameDecodeTest, NamesTheFieldsOfBothFormats) {
    struct {
        const char *frame;
        int format;
        const char *text;
    } cases[] = {
        {"007f001a140007100000000000000000010000000310 2c01 00000000 6400", 0, "A read area=2 (code 3) start=300 count=100"},
        {"007f001c16000710000000000000000001000000031032000000000 0dfff2000", 0,
         "A bit-write area=2 (code 3) word=50 bit=5 value=1"},
        {"007f001e150007100000000000000000010000000110100000000000020034127856", 0,
         "A word-write area=0 (code 1) start=16 count=2 values=4660,22136"},
        {"16000005010004000001020 00a000000000000000000 2d", 1,
         "B read kind=0 tag=5 station=1 type=4 start=258 count=10 mark=0 sum ok"},
        {"16000005010004000001020 00a000000000000000000 2e", 1, "[sum 0x2D, frame has 0x2E]"},
        {"007f001a140007100000000000000000010000000010 0500 00000000 0100", 0, "A read area=3 (code 0) start=5 count=1"},
        {"007f001a14", 0, "A: short frame (5 bytes)"},
    };
    for (const auto &c : cases) {
        auto f = hex(c.frame);
        std::string d = describeRequest(f.data(), f.size(), c.format);
        // Searching for a part of the description lets a row check just the piece it is about,
        // such as the checksum note.
        EXPECT_NE(d.find(c.text), std::string::npos) << d;
    }
}

TEST(FrameDecodeTest, LongDataWrapsIntoLines) {
    std::vector<uint8_t> reply(158, 0xab);  // a 64-word read reply
    auto lines = hexLines(reply.data(), reply.size(), 24);
    // 158 bytes at 24 per line give six full lines (144 bytes) and a seventh with 14.
    ASSERT_EQ(lines.size(), 7u);
    // Each byte takes two digits and a space, except that the last has no space: 24 * 3 - 1 = 71
    // characters.
    EXPECT_EQ(lines[0].size(), 24u * 3 - 1);
    EXPECT_EQ(lines[6], "ab ab ab ab ab ab ab ab ab ab ab ab ab ab");
    EXPECT_TRUE(hexLines(reply.data(), 0, 24).empty());
}

TEST(FrameDecodeTest, ReadReplyShowsItsWords) {
    // The words start at byte 30, so 34 bytes hold two of them: 34 12 is 4660 and 01 00 is 1. A
    // shorter reply reports only its length, without words.
    std::vector<uint8_t> reply(34, 0);
    reply[30] = 0x34, reply[31] = 0x12, reply[32] = 0x01;
    EXPECT_EQ(describeReply(reply, 34, true), "34 of 34 bytes, words 4660 1");
    EXPECT_EQ(describeReply({}, 34, true), "no reply");
    EXPECT_EQ(describeReply(std::vector<uint8_t>(20), 34, true), "20 of 34 bytes");
}

}  // namespace
