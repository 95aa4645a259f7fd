// SPDX-License-Identifier: Apache-2.0
// Frames and replies decoded for trace.
#include "frame_decode.h"

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

using namespace tarvik::host;

namespace {

// Checks the wording a trace prints for raw frames and replies. A frame is written as hex text and
// turned into bytes here, and since QByteArray::fromHex skips characters that are not hex digits,
// the frames below may hold blanks between their fields. The tests then pass bytes to
// describeRequest, hexLines and describeReply and compare the text that comes back.
std::vector<uint8_t> hex(const char *h) {
    QByteArray b = QByteArray::fromHex(h);
    return std::vector<uint8_t>(b.begin(), b.end());
}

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
        // Only a part of the text is compared, so the rest of a description may change without
        // breaking a case.
        EXPECT_NE(d.find(c.text), std::string::npos) << d;
    }
}

TEST(FrameDecodeTest, LongDataWrapsIntoLines) {
    // 30 bytes ahead of the data and 64 words of 2 bytes make 158. At 24 to a line that is six
    // full lines and a seventh of 14.
    std::vector<uint8_t> reply(158, 0xab);  // a 64-word read reply
    auto lines = hexLines(reply.data(), reply.size(), 24);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].size(), 24u * 3 - 1);
    EXPECT_EQ(lines[6], "ab ab ab ab ab ab ab ab ab ab ab ab ab ab");
    EXPECT_TRUE(hexLines(reply.data(), 0, 24).empty());
}

TEST(FrameDecodeTest, ReadReplyShowsItsWords) {
    std::vector<uint8_t> reply(34, 0);
    // The data starts at byte 30, low byte first: 0x34 0x12 is 0x1234, which is 4660, and 0x01
    // 0x00 is 1.
    reply[30] = 0x34, reply[31] = 0x12, reply[32] = 0x01;
    EXPECT_EQ(describeReply(reply, 34, true), "34 of 34 bytes, words 4660 1");
    EXPECT_EQ(describeReply({}, 34, true), "no reply");
    EXPECT_EQ(describeReply(std::vector<uint8_t>(20), 34, true), "20 of 34 bytes");
}

}  // namespace
