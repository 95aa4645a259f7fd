// SPDX-License-Identifier: Apache-2.0
#include "fixture.h"

#include "image/store.h"

#include <climits>

namespace {

// Stores `data` as the reply of a read of `count` words, as DataCom would.
void storeRead(Driver &d, int regType, int start, int count, const QByteArray &data, int station = 0) {
    d->packetQueue.clear();
    queueRead(*d, readItem(regType, start, count, station));
    QByteArray reply(30, '\xEE');
    reply += data;
    tarvik::storeReplyData(*d, reply);
}

QByteArray get(Driver &d, int regType, const char *address, int count, int station = 0, QByteArray out = {}) {
    const QString text = QString::fromLatin1(address);
    EXPECT_EQ(tarvik::getRegisterData(*d, regType, &text, station, &out, count), 1);
    return out;
}

int set(Driver &d, int regType, const char *address, const QByteArray &values, int count, int station = 0) {
    const QString text = QString::fromLatin1(address), label = QStringLiteral("screen");
    return tarvik::setRegisterData(*d, &label, regType, &text, station, &values, count, 3, 77);
}

tarvik::CacheWord cached(Driver &d, int station, int area, int word) {
    return d->blockCache.word(station, area, word);
}

TEST(Store, ImageWordsAreAssembledLowByteFirstForBothViews) {
    Driver d;
    storeRead(d, 4, 10, 1, hex("3412"));
    EXPECT_EQ(d->image.area[0][10], 0x1234);
    storeRead(d, 1, 20, 2, hex("3412cdab"));
    EXPECT_EQ(d->image.area[1][20], 0x1234);
    EXPECT_EQ(d->image.area[1][21], 0xABCD);
    // The bits of 0x1234 read through the bit view of area 1.
    EXPECT_EQ(get(d, 1, "140", 16), bytes({0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}));
}

TEST(Store, TheCacheAssemblesWordsLowByteFirstForBothViews) {
    Driver d;
    d[W::multiStation] = 1;
    storeRead(d, 4, 10, 1, hex("3412"), 3);
    EXPECT_EQ(cached(d, 3, 0, 10).value, 0x1234);
    storeRead(d, 0, 10, 1, hex("cdab"), 3);
    EXPECT_EQ(cached(d, 3, 0, 10).value, 0xABCD);
    EXPECT_EQ(d->blockCache.size(), 1u);  // one entry per key, holding the newer bytes
}

// Whichever store and whichever view of the request stored the word (bytes
// r0, r1 in the reply), both views read the controller's word r0 + 256 r1:
// bit 0 is its least significant bit.
TEST(Store, BothStoresAndBothViewsAgreeWithTheReply) {
    const QByteArray bits = bytes({0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0});  // 0x1234
    for (int multi : {0, 1}) {
        for (int storedBy : {4, 0}) {
            Driver d;
            d[W::multiStation] = multi;
            storeRead(d, storedBy, 5, 1, hex("3412"), 2);
            EXPECT_EQ(get(d, 4, "5", 1, 2), hex("3412")) << multi << "/" << storedBy;
            EXPECT_EQ(get(d, 0, "50", 16, 2), bits) << multi << "/" << storedBy;
        }
    }
}

// Ranges that cross the cache's pages read back as the image does, and a
// short reply empties every word it left out, on whichever page.
TEST(Store, LongRangesMatchTheImageAcrossPages) {
    QByteArray data;
    for (int i = 0; i < 200; ++i) data.append(char(i * 7 + 1));
    for (int multi : {0, 1}) {
        Driver d;
        d[W::multiStation] = multi;
        storeRead(d, 6, 60, 100, data, 1);
        EXPECT_EQ(get(d, 6, "60", 100, 1), data) << multi;
        QByteArray bits = get(d, 2, "630", 32, 1), expected;  // words 63 and 64
        for (int b = 0; b < 32; ++b) expected.append(char(uint8_t(data[6 + 2 * (b / 16) + b % 16 / 8]) >> (b % 8) & 1));
        EXPECT_EQ(bits, expected) << multi;
        storeRead(d, 6, 60, 100, data.left(9), 1);  // words 60..63 complete
        QByteArray after = data.left(8) + (multi ? QByteArray(192, 0) : data.mid(8));
        EXPECT_EQ(get(d, 6, "60", 100, 1), after) << multi;
    }
}

TEST(Store, OddAndShortRepliesStoreOnlyCompleteWords) {
    for (int multi : {0, 1}) {
        Driver d;
        d[W::multiStation] = multi;
        storeRead(d, 6, 0, 3, hex("111122223333"));
        // dataBytes 5: two words, the odd byte is ignored.
        d->packetQueue.clear();
        queueRead(*d, readItem(6, 0, 3));
        d->packetQueue.first().dataBytes = 5;
        tarvik::storeReplyData(*d, QByteArray(30, 0) + hex("aaaabbbbcccc"));
        EXPECT_EQ(get(d, 6, "0", 3), hex("aaaabbbb3333")) << multi;
        // A reply one byte short: the image keeps the last word, the cache
        // empties it.
        storeRead(d, 6, 0, 3, hex("4444555566"));
        EXPECT_EQ(get(d, 6, "0", 3), multi ? hex("444455550000") : hex("444455553333")) << multi;
        if (multi) {
            EXPECT_TRUE(cached(d, 0, 2, 2).emptied);
        }
    }
}

TEST(Store, NothingIsStoredForUnknownTypesOrOutsideTheSpace) {
    for (int multi : {0, 1}) {
        Driver d;
        d[W::multiStation] = multi;
        storeRead(d, 8, 0, 1, hex("3412"));
        storeRead(d, -1, 0, 1, hex("3412"));
        EXPECT_EQ(d->blockCache.size(), 0u);
        storeRead(d, 4, 65535, 2, hex("01020304"));
        EXPECT_EQ(get(d, 4, "FFFF", 1), hex("0102"));
        if (multi) {
            EXPECT_EQ(d->blockCache.size(), 1u);  // word 65536 has no place
        }
        storeRead(d, 4, -1, 2, hex("05060708"));
        EXPECT_EQ(get(d, 4, "0", 1), hex("0708"));
    }
    Driver d;
    EXPECT_EQ(d->image.area[0][0], 0);
}

// The copy that little-endian hosts use and the byte assembly that others
// use give the same words and bytes.
TEST(Store, TheWordCopyMatchesTheByteAssembly) {
    unsigned char bytes[64];
    for (int i = 0; i < 64; ++i) bytes[i] = uint8_t(i * 53 + 7);
    uint16_t copied[32] = {}, assembled[32] = {};
    tarvik::wordsFromBytes(copied, bytes, 31);
    tarvik::assembleWords(assembled, bytes, 31);
    EXPECT_EQ(std::memcmp(copied, assembled, sizeof copied), 0);
    EXPECT_EQ(assembled[1], bytes[2] | bytes[3] << 8);
    EXPECT_EQ(assembled[31], 0);  // nothing past the count
    char out1[64] = {}, out2[64] = {};
    tarvik::bytesFromWords(out1, assembled, 31);
    tarvik::splitWords(out2, assembled, 31);
    EXPECT_EQ(std::memcmp(out1, out2, sizeof out1), 0);
    EXPECT_EQ(std::memcmp(out1, bytes, 62), 0);
    EXPECT_EQ(out1[62], 0);
}

TEST(Read, WordsAndBitsFromTheImage) {
    Driver d;
    d->image.area[0][255] = 0x1234;
    d->image.area[0][256] = 0xABCD;
    d->image.area[2][10] = 0b1010;
    d->image.area[0][0] = 0x8000;
    d->image.area[0][1] = 0x0001;
    EXPECT_EQ(get(d, 4, "FF", 2), hex("3412cdab"));
    EXPECT_EQ(get(d, 2, "101", 3), bytes({1, 0, 1}));
    EXPECT_EQ(get(d, 0, "F", 2), bytes({1, 1}));
    EXPECT_EQ(get(d, 6, "10", 1, 5), hex("0a00"));  // the station plays no part
}

TEST(Read, TheOutputIsWrittenFromTheStartAndLengthenedOnlyAsNeeded) {
    Driver d;
    d->image.area[1][0] = 0x0201;
    d->image.area[1][1] = 0x0403;
    EXPECT_EQ(get(d, 5, "0", 2, 0, QByteArray(10, 'x')), hex("01020304") + QByteArray(6, 'x'));
    EXPECT_EQ(get(d, 5, "0", 2), hex("01020304"));
    EXPECT_EQ(get(d, 5, "0", 0, 0, hex("ff")), hex("ff"));
    EXPECT_EQ(get(d, 9, "5", 3, 0, hex("ff")), hex("ff"));
    EXPECT_EQ(get(d, 5, "0", -2, 0, hex("ff")), hex("ff"));
}

TEST(Read, ARefusedAddressLeavesTheOutputUntouched) {
    Driver d;
    QByteArray out = hex("abcd");
    const QString text = QStringLiteral("1G");
    EXPECT_EQ(tarvik::getRegisterData(*d, 0, &text, 0, &out, 2), 0);
    EXPECT_EQ(out, hex("abcd"));
    EXPECT_EQ(tarvik::getRegisterData(*d, 0, nullptr, 0, &out, 2), 0);
}

TEST(Read, ReadsStopAtTheEndOfTheRegisterSpace) {
    Driver d;
    d->image.area[0][65535] = 0x0102;
    EXPECT_EQ(get(d, 4, "FFFF", 5), hex("0201"));
    EXPECT_EQ(get(d, 0, "FFFFE", 5), bytes({0, 0}));
    EXPECT_EQ(get(d, 6, "0", INT_MAX).size(), 2 * 65536);
    d[W::multiStation] = 1;
    EXPECT_EQ(get(d, 6, "65535", INT_MAX).size(), 2);
}

TEST(Read, TheCacheCreatesAnEntryPerWordReadAndKeysByStation) {
    Driver d;
    d[W::multiStation] = 1;
    storeRead(d, 5, 7, 1, hex("aabb"), 1);
    EXPECT_EQ(get(d, 5, "7", 1, 2), hex("0000"));
    EXPECT_EQ(get(d, 5, "7", 1, 1), hex("aabb"));
    EXPECT_EQ(get(d, 5, "8", 3, 1), hex("000000000000"));
    EXPECT_EQ(d->blockCache.size(), 5u);
    EXPECT_EQ(get(d, 1, "70", 16, 1).size(), 16);  // 16 bits of one word: no new entry
    EXPECT_EQ(d->blockCache.size(), 5u);
    EXPECT_TRUE(cached(d, 1, 1, 10).exists);
    EXPECT_FALSE(cached(d, 1, 1, 11).exists);  // on the same page, never touched
}

TEST(Cache, EachKeyHasOnePageThatStaysInPlace) {
    tarvik::BlockCache cache;
    tarvik::CachePage &p = cache.findOrAddPage(1, 0, 5);
    EXPECT_EQ(&cache.findOrAddPage(1, 0, 5), &p);
    EXPECT_NE(&cache.findOrAddPage(2, 0, 5), &p);
    EXPECT_NE(&cache.findOrAddPage(1, 1, 5), &p);
    EXPECT_NE(&cache.findOrAddPage(1, 0, 6), &p);
    EXPECT_EQ(cache.pageCount(), 4u);
    EXPECT_EQ(cache.size(), 0u);  // pages alone are no entries
    EXPECT_EQ(p.values[0] | p.exists | p.emptied, 0u);
    tarvik::BlockCache::addEntries(p, 0b1011);
    tarvik::BlockCache::addEntries(p, 0b0110);
    EXPECT_EQ(cache.size(), 4u);
}

TEST(Cache, TheTableFindsEveryPageAcrossGrowth) {
    tarvik::BlockCache cache;
    std::vector<tarvik::CachePage *> made;
    for (int i = 0; i < 20000; ++i) {
        made.push_back(&cache.findOrAddPage(i % 7 - 3, i % 4, i / 28));
        made.back()->values[1] = uint16_t(i);
    }
    for (int i = 0; i < 20000; i += 37) {
        ASSERT_EQ(&cache.findOrAddPage(i % 7 - 3, i % 4, i / 28), made[size_t(i)]) << i;
        EXPECT_EQ(made[size_t(i)]->values[1], uint16_t(i));
    }
    EXPECT_EQ(cache.pageCount(), 20000u);
    cache.clear();
    EXPECT_EQ(cache.pageCount(), 0u);
    EXPECT_EQ(cache.findOrAddPage(0, 0, 0).values[1], 0);
}

TEST(Write, WriteMode2CutsWordRangesIntoZeroFilledPieces) {
    Driver d;
    QByteArray values;
    for (int i = 0; i < 450; ++i) values.append(char(i % 251));
    EXPECT_EQ(set(d, 6, "100", values, 250), 3);
    ASSERT_EQ(d->writeList.size(), 3);
    const int starts[] = {100, 200, 300}, counts[] = {100, 100, 50};
    for (int i = 0; i < 3; ++i) {
        const VarItem &w = d->writeList[i];
        EXPECT_EQ(w.startAddress, starts[i]);
        EXPECT_EQ(w.count, counts[i]);
        QByteArray expected = values.mid(200 * i, 2 * counts[i]);
        expected.append(QByteArray(2 * counts[i] - expected.size(), 0));
        EXPECT_EQ(w.data, expected) << i;
        EXPECT_EQ(w.isWrite, 1);
        EXPECT_EQ(w.requestKind, 3);
        EXPECT_EQ(w.requestId, 77);
        EXPECT_EQ(w.label, QStringLiteral("screen"));
        EXPECT_EQ(w.addressText, QStringLiteral("100"));
    }
    EXPECT_EQ(d->image.area[2][100], 0);  // replies are good: the builder applies it
}

TEST(Write, WriteMode2MakesOneItemPerBit) {
    Driver d;
    d[W::defaultStation] = 6;
    d[W::frameFormat] = 1;
    d[W::configTag] = 12;
    EXPECT_EQ(set(d, 0, "1A", bytes({1, 0}), 3, 99), 3);
    EXPECT_EQ(blocksOf(d->writeList), (std::vector<Block>{{0, 26, 1, 6}, {0, 27, 1, 6}, {0, 28, 1, 6}}));
    EXPECT_EQ(d->writeList[0].data, bytes({1}));
    EXPECT_EQ(d->writeList[1].data, bytes({0}));
    EXPECT_EQ(d->writeList[2].data, bytes({0}));
    EXPECT_EQ(d->writeList[0].formatStamp, 1);
    EXPECT_EQ(d->writeList[0].configStamp, 12);
    d[W::multiStation] = 1;
    set(d, 0, "0", bytes({1}), 1, 99);
    EXPECT_EQ(d->writeList.last().station, 99);
}

TEST(Write, WriteMode2RefusesWhatCannotBeQueued) {
    Driver d;
    EXPECT_EQ(set(d, 6, "1", hex("0102"), 0), 0);
    EXPECT_EQ(set(d, 0, "1", hex("01"), -1), 0);
    EXPECT_EQ(set(d, 9, "1", hex("0102"), 1), 0);
    EXPECT_EQ(set(d, 4, "1G", hex("0102"), 1), 0);
    EXPECT_EQ(set(d, 6, "70000", hex("0102"), 1), 0);  // beyond the register space
    EXPECT_TRUE(d->writeList.isEmpty());
    EXPECT_EQ(set(d, 6, "65535", hex("01020304"), 2), 1);  // stops at the end of the space
    EXPECT_EQ(d->writeList[0].count, 1);
}

// With several stations, one format B cannot carry would land on another
// station while the local copy filed it under its own.
TEST(Write, StationsBeyondOneByteAreRefused) {
    for (int mode : {2, 0}) {
        Driver d;
        d[W::multiStation] = 1;
        d[W::writeMode] = mode;
        for (int station : {256, 257, -1}) EXPECT_EQ(set(d, 6, "1", hex("0102"), 1, station), 0) << station;
        EXPECT_TRUE(d->writeList.isEmpty());
        EXPECT_TRUE(d->blockCache.isEmpty());
        EXPECT_EQ(set(d, 6, "1", hex("0102"), 1, 255), 1);
    }
    Driver single;
    single[W::defaultStation] = 3;
    EXPECT_EQ(set(single, 6, "1", hex("0102"), 1, 257), 1);  // the station argument is not used
}

TEST(Write, WhileCommunicationFailsSetRegisterDataAppliesWritesItself) {
    Driver d;
    d->commFailed = 1;
    set(d, 4, "10", hex("3412"), 1);
    set(d, 2, "5", bytes({1}), 1);
    EXPECT_EQ(d->image.area[0][16], 0x1234);
    EXPECT_EQ(d->image.area[2][0], 1 << 5);
    EXPECT_EQ(d->writeList.size(), 2);
}

TEST(Write, OtherWriteModesChangeOnlyTheLocalCopy) {
    Driver d;
    d[W::writeMode] = 0;
    EXPECT_EQ(set(d, 4, "10", hex("3412"), 1), 1);
    EXPECT_EQ(d->image.area[0][16], 0x1234);
    EXPECT_EQ(get(d, 4, "10", 1), hex("3412"));
    EXPECT_TRUE(d->writeList.isEmpty());
    // Unknown types and counts of 0 or less change nothing, and say so.
    EXPECT_EQ(set(d, 9, "10", hex("ffff"), 1), 0);
    EXPECT_EQ(set(d, 4, "10", hex("ffff"), 0), 0);
    EXPECT_EQ(set(d, 4, "10", hex("ffff"), -1), 0);
    EXPECT_EQ(d->image.area[0][16], 0x1234);
    // Values shorter than the range leave the rest as it was.
    d->image.area[0][1] = 0x5555;
    EXPECT_EQ(set(d, 4, "0", hex("0100"), 2), 1);
    EXPECT_EQ(get(d, 4, "0", 2), hex("01005555"));
    EXPECT_EQ(set(d, 4, "0", QByteArray(8, 1), INT_MAX), 1);
}

// A local write that reaches no register (beyond the register space, or no
// value for any unit) says so, in both stores, as a queued one does.
TEST(Write, OtherWriteModesReport0WhenNoRegisterChanges) {
    struct Case {
        int regType;
        const char *address;
        QByteArray values;
        int count;
    } cases[] = {
        {6, "65536", hex("3412"), 1},     // first word beyond the space
        {4, "10000", hex("3412"), 1},
        {2, "655360", bytes({1}), 1},     // bit number 1048576
        {6, "10", QByteArray(), 1},       // no values
        {6, "10", hex("34"), 1},          // half a word
        {2, "100", QByteArray(), 3},
    };
    for (int multi : {0, 1}) {
        for (const Case &c : cases) {
            Driver d;
            d[W::writeMode] = 0;
            d[W::multiStation] = multi;
            EXPECT_EQ(set(d, c.regType, c.address, c.values, c.count, 1), 0) << multi << " " << c.address;
            // With writeMode 2 the same range outside the space queues nothing either.
            if (QByteArray(c.address).size() > 4) {
                d[W::writeMode] = 2;
                EXPECT_EQ(set(d, c.regType, c.address, c.values, c.count, 1), 0) << multi << " " << c.address;
            }
        }
        Driver d;
        d[W::writeMode] = 0;
        d[W::multiStation] = multi;
        // A range that starts inside the space changes what lies inside.
        EXPECT_EQ(set(d, 6, "65535", hex("3412ffff"), 2, 1), 1) << multi;
        EXPECT_EQ(get(d, 6, "65535", 1, 1), hex("3412")) << multi;
        EXPECT_EQ(set(d, 2, "100", bytes({1}), 3, 1), 1) << multi;
        EXPECT_EQ(get(d, 2, "100", 3, 1), bytes({1, 0, 0})) << multi;
    }
}

TEST(Write, BitAndWordWritesAcrossPagesMatchTheImage) {
    QByteArray bits;
    for (int i = 0; i < 40; ++i) bits.append(char(i % 3 == 0));
    for (int multi : {0, 1}) {
        Driver d;
        d[W::writeMode] = 0;
        d[W::multiStation] = multi;
        set(d, 2, "636", bits, 40, 1);  // word 63 bit 6 .. word 65 bit 13
        EXPECT_EQ(get(d, 2, "636", 40, 1), bits) << multi;
        EXPECT_EQ(get(d, 6, "63", 3, 1), hex("4092" "2449" "9224")) << multi;
        set(d, 6, "60", QByteArray(200, '\x5a'), 100, 1);
        EXPECT_EQ(get(d, 6, "60", 100, 1), QByteArray(200, '\x5a')) << multi;
    }
}

// The write frame sets a bit in the controller only for exactly 1, so
// both local stores clear it for any other byte, whether the write only
// changes the local copy or the frame builder applies it.
TEST(Write, BitValuesOtherThan1ClearInBothStores) {
    const int others[] = {2, 0x7F, 0x80, 0xFF};
    for (int multi : {0, 1}) {
        for (int writeMode : {0, 2}) {
            for (int value : others) {
                Driver d;
                d[W::writeMode] = writeMode;
                d[W::multiStation] = multi;
                set(d, 2, "10", bytes({1, 1, 0}), 3, 1);
                set(d, 2, "10", bytes({value, 1, 0}), 3, 1);
                for (const RequestPacket *p; writeMode == 2 && (p = tarvik::comCommunication(*d));) {
                    QByteArray reply(p->replyLength, '\0');
                    tarvik::dataCom(*d, &reply, reply.size());
                }
                EXPECT_EQ(get(d, 2, "10", 3, 1), bytes({0, 1, 0})) << multi << " " << writeMode << " " << value;
            }
        }
    }
}

TEST(Write, CacheBitsLandInTheByteOfTheirHalfWord) {
    Driver d;
    d[W::writeMode] = 0;
    d[W::multiStation] = 1;
    set(d, 0, "7", bytes({1, 1, 1}), 3, 4);
    EXPECT_TRUE(cached(d, 4, 0, 0).exists);
    EXPECT_EQ(cached(d, 4, 0, 0).value, 0x0380);  // a new entry reads 0, then the bits are set
    EXPECT_EQ(get(d, 4, "0", 1, 4), hex("8003"));
    set(d, 4, "1", hex("3412"), 1, 4);
    EXPECT_EQ(cached(d, 4, 0, 1).value, 0x1234);
    EXPECT_EQ(get(d, 4, "1", 1, 4), hex("3412"));
    EXPECT_EQ(get(d, 0, "10", 8, 4), bytes({0, 0, 1, 0, 1, 1, 0, 0}));
}

TEST(Write, CacheBitWritesSkipAnEntryEmptiedByAShortReply) {
    Driver d;
    d[W::writeMode] = 0;
    d[W::multiStation] = 1;
    storeRead(d, 4, 0, 1, hex("34"));  // short: entry emptied
    set(d, 0, "0", bytes({1}), 1);
    EXPECT_TRUE(cached(d, 0, 0, 0).emptied);
    EXPECT_EQ(get(d, 4, "0", 1), hex("0000"));
    set(d, 4, "0", hex("0100"), 1);  // a word write fills it again
    EXPECT_FALSE(cached(d, 0, 0, 0).emptied);
    set(d, 0, "1", bytes({1}), 1);
    EXPECT_EQ(get(d, 4, "0", 1), hex("0300"));
}

}  // namespace
