// SPDX-License-Identifier: Apache-2.0
#include "fixture.h"

namespace {

struct AddressCase {
    unsigned type;
    const char *text;
    int expected;
};

// Hex bit numbers (0, 1), decimal word + hex bit digit (2, 3), hex words
// (4, 5), decimal words (6, 7 and any other code).
const AddressCase kAddressCases[] = {
    {2, "100F", 1615}, {2, "12", 18},   {2, "5", 5},     {2, "G", 0},      {2, "1G", 16},   {2, "", -1},
    {3, "655", 1045},  {3, "1x", 16},   {3, "x5", 5},    {0, "1A", 26},    {0, "1G", -1},   {1, "", -1},
    {1, "FFFFF", 1048575},              {4, "FF", 255},  {5, "zz", -1},    {4, "-10", -16}, {6, "00100", 100},
    {6, "abc", 0},     {7, "", 0},      {9, "5", 5},     {6, "-5", -5},    {200, "42", 42}, {2, "-15", -1},
};

TEST(Address, ConvertsByTheRulesOfEachTypeCode) {
    for (const AddressCase &c : kAddressCases) {
        QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(tarvik::parseAddress(c.type, text), c.expected) << "type " << c.type << " text '" << c.text << "'";
    }
}

// word * 16 + bit beyond the int range is refused, never wrapped onto a
// valid bit: "2684354560" would be bit 0 and "2684357760" a bit of word 320.
TEST(Address, BitNumbersBeyondTheIntRangeAreRefused) {
    const AddressCase cases[] = {
        {2, "2684354560", -1}, {3, "2684357760", -1}, {2, "2000000000", -1},
        {2, "1342177280", -1}, {2, "134217727F", INT32_MAX}, {3, "134217727E", INT32_MAX - 1},
    };
    for (const AddressCase &c : cases)
        EXPECT_EQ(tarvik::parseAddress(c.type, QString::fromLatin1(c.text)), c.expected) << c.text;
}

struct PieceCase {
    int words, max;
    std::vector<std::pair<int, int>> pieces;  // start, count
};

TEST(Pieces, SplitIntoPiecesCutsAtMaxBlockWords) {
    const PieceCase cases[] = {
        {250, 100, {{1000, 100}, {1100, 100}, {1200, 50}}},
        {200, 100, {{1000, 100}, {1100, 100}}},
        {100, 100, {{1000, 100}}},
        {0, 100, {{1000, 0}}},  // a fitting range is appended unchanged, 0 words too
        {7, 3, {{1000, 3}, {1003, 3}, {1006, 1}}},
        {250, 0, {{1000, 250}}},   // nothing to cut with: one piece
        {250, -5, {{1000, 250}}},
    };
    for (const PieceCase &c : cases) {
        VarItem item = readItem(6, 1000, c.words);
        item.label = QStringLiteral("lbl");
        std::vector<VarItem> list;
        tarvik::splitIntoPieces(c.words, c.max, item, list);
        std::vector<std::pair<int, int>> got;
        for (const VarItem &p : list) {
            got.emplace_back(p.startAddress, p.count);
            EXPECT_EQ(p.label, QStringLiteral("lbl"));
        }
        EXPECT_EQ(got, c.pieces) << c.words << " words, max " << c.max;
    }
}

TEST(Pieces, ForEachPieceMakesNothingOfAnEmptyOrNegativeRange) {
    int calls = 0;
    tarvik::forEachPiece(5, 0, 100, [&](int64_t, int64_t) { ++calls; });
    tarvik::forEachPiece(5, -3, 100, [&](int64_t, int64_t) { ++calls; });
    tarvik::forEachPiece(5, -3, 0, [&](int64_t, int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

}  // namespace
