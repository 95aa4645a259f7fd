// SPDX-License-Identifier: Apache-2.0
// The frame builders alone: an item in, a packet out, nothing else touched.
#include "frame_cases.h"

namespace {

using namespace frames;

TEST(Frames, EveryByteOfEveryKindOfRequest) {
    for (const FrameCase &c : frameCases()) {
        RequestPacket p;
        ASSERT_TRUE(build(c.build, c.item, p)) << c.name;
        EXPECT_EQ(p.frame.toHex(), QByteArray(c.frame)) << c.name;
        EXPECT_EQ(p.frameLength, p.frame.size()) << c.name;
        EXPECT_EQ(p.replyLength, c.replyLength) << c.name;
        EXPECT_EQ(p.dataOffset, c.dataOffset) << c.name;
        EXPECT_EQ(p.dataBytes, c.dataBytes) << c.name;
        EXPECT_EQ(p.item.startAddress, c.item.startAddress) << c.name;
        EXPECT_EQ(p.item.data, c.item.data) << c.name;
    }
    EXPECT_EQ(QByteArray::fromHex(kHeaderRead).size(), 20);
}

// A packet slot is reused from one request to the next: whatever the slot
// held before, the new frame is exactly the one a fresh slot gets.
TEST(Frames, AReusedPacketHoldsNothingOfTheOneBefore) {
    const std::vector<FrameCase> cases = frameCases();
    RequestPacket p;
    for (const FrameCase &before : cases) {
        for (const FrameCase &c : {cases.front(), cases[9], cases[16], cases.back()}) {
            build(before.build, before.item, p);
            build(c.build, c.item, p);
            EXPECT_EQ(p.frame.toHex(), QByteArray(c.frame)) << c.name << " after " << before.name;
            EXPECT_EQ(p.replyLength, c.replyLength) << c.name << " after " << before.name;
            EXPECT_EQ(p.item.data, c.item.data) << c.name << " after " << before.name;
            EXPECT_EQ(p.item.regType, c.item.regType) << c.name << " after " << before.name;
        }
    }
}

TEST(Frames, ItemsTheFrameCannotExpressAreDeclined) {
    for (const DeclineCase &c : declineCases()) {
        RequestPacket p;
        EXPECT_FALSE(build(c.build, c.item, p, c.multiStation)) << c.name;
    }
}

TEST(Frames, TheFormatALengthByteWrapsAt256) {
    for (auto [words, lengthByte] : {std::pair{114, 254}, {115, 0}, {200, 170}}) {
        RequestPacket p;
        tarvik::buildWriteRequest(item(4, 0, words, QByteArray(2 * words, '\x11')), p);
        EXPECT_EQ(uint8_t(p.frame[3]), lengthByte) << words;
        EXPECT_EQ(uint8_t(p.frame[2]), 0) << words;
        EXPECT_EQ(p.frameLength, 30 + 2 * words);
    }
}

TEST(Frames, TheFormatBLengthByteWrapsAndTheCheckCoversEveryByte) {
    RequestPacket p;
    tarvik::buildItemWrite(itemB(1, 4, 0, 120, QByteArray(240, '\x01')), false, p);
    EXPECT_EQ(p.frameLength, 262);
    EXPECT_EQ(uint8_t(p.frame[0]), 6);
    int sum = 0;
    for (int i = 0; i < 261; ++i) sum += uint8_t(p.frame[i]);
    EXPECT_EQ(uint8_t(p.frame[261]), sum & 0xFF);
}

TEST(Frames, FormatAWritesNothingForTypesOutsideTheViews) {
    for (int type : {-1, 8, 9, 100}) {
        RequestPacket p;
        EXPECT_FALSE(tarvik::buildWriteRequest(item(type, 0, 1, bytes({1, 0})), p)) << type;
    }
}

TEST(Frames, APacketKeepsItsOwnCopyOfTheItem) {
    RequestPacket p;
    VarItem i = item(4, 1, 1, bytes({5, 6}));
    tarvik::buildWriteRequest(i, p);
    i.startAddress = 99;
    i.data[0] = 0;
    EXPECT_EQ(p.item.startAddress, 1);
    EXPECT_EQ(p.item.data, bytes({5, 6}));
}

TEST(Frames, ByteSumTakesBytesUnsigned) {
    const unsigned char run[] = {0xFF, 0xFF, 0x02};
    EXPECT_EQ(tarvik::byteSum(run, 3), 0x200);
    EXPECT_EQ(tarvik::byteSum(run, 0), 0);
}

}  // namespace
