// SPDX-License-Identifier: Apache-2.0
#include "values.h"

#include <gtest/gtest.h>

using namespace tarvik::host;

namespace {

// Checks both directions between a variable's raw bytes and its text: formatValue for showing,
// parseValue for writing. Each test runs one loop over a table of cases, with configurations from
// var and raw data from bytes. In these tables a value of type 4 or 6 takes two bytes, low byte
// first, and one of type 0 or 2 takes one byte per bit.
VariableConfig var(int type, int count, Display d = Display::dec) {
    VariableConfig v;
    v.name = "v";
    v.regType = type;
    v.address = "0";
    v.count = count;
    v.display = d;
    return v;
}

// Takes ints so that a case can list bytes above 127, such as 0xFF, without a cast; char(x) keeps
// their bit pattern.
QByteArray bytes(std::initializer_list<int> b) {
    QByteArray out;
    for (int x : b) out.append(char(x));
    return out;
}

TEST(ValuesTest, FormatsAsConfigured) {
    // The bytes 0x34, 0x12 make 0x1234, shown as 4660. Bits of a word are shown highest first, so
    // 0x05, 0x80 (0x8005) starts and ends with a 1, while separate bits keep their byte order.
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

TEST(ValuesTest, ParsesWritesInTheDriversLayout) {
    // The count is that of the values given, not the configured one: "1, 2" for a variable of
    // three yields 2.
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
        ASSERT_TRUE(parseValue(c.v, c.text, &out, &n, &error)) << c.text << ": " << qPrintable(error);
        EXPECT_EQ(out, c.raw) << c.text;
        EXPECT_EQ(n, c.count) << c.text;
    }
}

TEST(ValuesTest, RefusesValuesThatDoNotFit) {
    // The limits follow the display: 32768 fits a plain decimal word but not a signed one, whose
    // nearest value is 32767.
    struct {
        VariableConfig v;
        const char *text;
        const char *error;  // part of the message
    } cases[] = {{var(6, 1), "65536", "takes 0..65535 (or 0x0..0xFFFF) (nearest: 65535)"},
                 {var(6, 1), "-1", "takes 0..65535 (or 0x0..0xFFFF) (nearest: 0); int16"},
                 {var(6, 1, Display::signedDec), "32768", "takes -32768..32767 (or 0x0..0xFFFF) (nearest: 32767)"},
                 {var(6, 1, Display::signedDec), "-32769", "(nearest: -32768)"},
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

}  // namespace
