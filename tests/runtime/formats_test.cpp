// SPDX-License-Identifier: Apache-2.0
#include "config.h"
#include "formats.h"
#include "report.h"
#include "values.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

using namespace tarvik::host;

namespace {

// The defaults leave a value as it is: scale 1, offset 0, low word first. Byte order and unit keep
// what ValueFormat itself starts with, so tests that need them set them afterwards.
ValueFormat fmt(DataFormat type, Order words = Order::lowFirst, double scale = 1, double offset = 0) {
    ValueFormat f;
    f.type = type;
    f.wordOrder = words;
    f.scale = scale;
    f.offset = offset;
    return f;
}

// QJsonDocument holds only an array or an object at the top, so the value is wrapped in an array
// and the outer brackets are cut off again: [20.5] becomes 20.5, and [[1,2]] becomes [1,2].
QString json(const QJsonValue &v) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// Each case decodes the registers and encodes the text back to them, so
// both directions agree on word order, sign and scaling.
TEST(FormatsTest, DecodesAndEncodesEveryFormat) {
    const auto hi = Order::highFirst;
    // Two cases traced: {0x0000, 0x41A4} low word first is 0x41A40000, the float 20.5; 0xFF38 as
    // int16 is -200, which a scale of 0.1 turns into -20. The raw value 24 with that scale must
    // show as 2.4, although multiplying the doubles gives 2.4000000000000004.
    struct {
        ValueFormat f;
        QList<int> words;
        const char *text, *json;
    } cases[] = {
        {fmt(DataFormat::int16), {0xFFFE}, "-2", "-2"},
        {fmt(DataFormat::uint16), {0xFFFE}, "65534", "65534"},
        {fmt(DataFormat::int32), {0x0000, 0x8000}, "-2147483648", "-2147483648"},
        {fmt(DataFormat::int32, hi), {0xFFFF, 0xFFFE}, "-2", "-2"},
        {fmt(DataFormat::uint32), {0x5678, 0x1234}, "305419896", "305419896"},
        {fmt(DataFormat::uint32, hi), {0x1234, 0x5678}, "305419896", "305419896"},
        {fmt(DataFormat::float32), {0x0000, 0x41A4}, "20.5", "20.5"},
        {fmt(DataFormat::float32, hi), {0x3DCC, 0xCCCD}, "0.1", "0.1"},
        {fmt(DataFormat::float64), {0x999A, 0x9999, 0x9999, 0x3FB9}, "0.1", "0.1"},
        {fmt(DataFormat::int64), {0xFFFF, 0xFFFF, 0xFFFF, 0x7FFF}, "9223372036854775807", "\"9223372036854775807\""},
        {fmt(DataFormat::uint64, hi), {0, 0, 0, 7}, "7", "7"},
        // Around 2^53, where a double stops holding every integer: beyond
        // it a string, so 2^53 + 1 does not come out as 2^53.
        {fmt(DataFormat::int64), {0, 0, 0, 0x20}, "9007199254740992", "9007199254740992"},
        {fmt(DataFormat::int64), {1, 0, 0, 0x20}, "9007199254740993", "\"9007199254740993\""},
        {fmt(DataFormat::int64), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFDF}, "-9007199254740993", "\"-9007199254740993\""},
        {fmt(DataFormat::uint64), {1, 0, 0, 0x20}, "9007199254740993", "\"9007199254740993\""},
        {fmt(DataFormat::int16, Order::lowFirst, 0.1), {0xFF38}, "-20", "-20"},
        {fmt(DataFormat::uint16, Order::lowFirst, 0.5, -40), {100}, "10", "10"},
        {fmt(DataFormat::uint16, Order::lowFirst, 0.1), {24}, "2.4", "2.4"},
        {fmt(DataFormat::int32), {1, 0, 2, 0}, "1 2", "[1,2]"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatText(c.f, c.words), c.text) << c.text;
        // The JSON form is checked apart from the text because the two differ: large integers
        // become strings in JSON, and several values become an array where the text only puts
        // spaces between them.
        EXPECT_EQ(json(formatJson(c.f, c.words)), c.json) << c.text;
        QList<int> back;
        QString error;
        // Values are shown with spaces between them but entered with commas, hence the
        // replacement. The number of registers is passed in so the encoder knows how many values
        // must fit.
        ASSERT_TRUE(encodeText(c.f, c.words.size(), QString(c.text).replace(' ', ','), &back, &error))
            << c.text << ": " << qPrintable(error);
        // Comparing registers and not numbers also catches a wrong word order or a lost sign bit
        // that the text alone might hide.
        EXPECT_EQ(back, c.words) << c.text;
    }
}

// Each register holds two characters, and byteOrder says which half comes first. Low-first, 0x4241
// gives 0x41 and then 0x42, "AB"; high-first needs 0x4142 for the same text.
TEST(FormatsTest, StringsKeepTheirByteOrderAndShowWhatIsNotText) {
    ValueFormat lo = fmt(DataFormat::string), hi = lo;
    hi.byteOrder = Order::highFirst;
    EXPECT_EQ(formatText(lo, {0x4241, 0x0043}), "\"ABC\"");
    EXPECT_EQ(formatText(hi, {0x4142, 0x4300}), "\"ABC\"");
    // Low byte first, this is 0x01 followed by a backslash. The control character is shown as \x01
    // and the backslash is doubled, so the two cannot be confused in the output.
    EXPECT_EQ(formatText(lo, {0x5C01, 0x0000}), "\"\\x01\\\\\"");
    // JSON gets the bare characters; the quotes and escapes belong to the text form only, and the
    // JSON writer adds its own.
    EXPECT_EQ(formatJson(lo, {0x4241, 0x0043}).toString(), "ABC");
    QList<int> words;
    QString error;
    ASSERT_TRUE(encodeText(hi, 3, "ABC", &words, &error));
    EXPECT_EQ(words, (QList<int>{0x4142, 0x4300, 0x0000}));  // padded, the old tail cleared
    // One register has room for two characters, so three are refused rather than cut short.
    EXPECT_FALSE(encodeText(lo, 1, "ABC", &words, &error));
    EXPECT_TRUE(error.contains("at most 2")) << qPrintable(error);
    // The euro sign is three bytes in UTF-8 and would fit the four bytes available, so it is
    // refused for the character itself and not for its length.
    EXPECT_FALSE(encodeText(lo, 2, QString::fromUtf8("\xE2\x82\xAC"), &words, &error));
}

// JSON has no way to write NaN or infinity, so such a value becomes null there, while the text
// form still says which one it was. 0x7FC00000 is a NaN, and 0xFF800000 and 0x7F800000 are the two
// infinities.
TEST(FormatsTest, NonFiniteFloatsShowAndBecomeJsonNull) {
    ValueFormat f = fmt(DataFormat::float32);
    EXPECT_EQ(formatText(f, {0x0000, 0x7FC0}), "nan");
    EXPECT_EQ(formatText(f, {0x0000, 0xFF80}), "-inf");
    EXPECT_TRUE(formatJson(f, {0x0000, 0x7F80}).isNull());
}

TEST(FormatsTest, RefusesWhatDoesNotFitWithTheRange) {
    // With a scale, the range applies to the raw number. 4000 at 0.1 is raw 40000, past 32767, so
    // the nearest is 3276.7; at -0.1 it is raw -40000, which stops at -32768 and gives 3276.8.
    // 12.34 is raw 123.4 and falls between two steps, so 12.3 is offered. 20000000000000002 at
    // scale 2 is raw 10^16 + 1, which a double cannot hold, so it is refused as not exact.
    struct {
        ValueFormat f;
        int registers;
        const char *text, *says;
    } cases[] = {
        {fmt(DataFormat::int16), 1, "32768", "-32768..32767"},
        {fmt(DataFormat::uint16), 1, "-1", "0..65535"},
        {fmt(DataFormat::uint32), 2, "4294967296", "0..4294967295"},
        {fmt(DataFormat::int64), 4, "9223372036854775808", "9223372036854775807"},
        {fmt(DataFormat::uint64), 4, "18446744073709551616", "18446744073709551615"},
        {fmt(DataFormat::float32), 2, "1e39", "finite float32"},
        {fmt(DataFormat::float64), 4, "nan", "finite"},
        {fmt(DataFormat::int32), 2, "1.5", "int32"},
        {fmt(DataFormat::int32), 2, "1,2", "2 values given, 1 fit"},
        {fmt(DataFormat::int16), 1, "", "int16"},
        {fmt(DataFormat::int16, Order::lowFirst, 0.1), 1, "12.34", "nearest: 12.3"},
        {fmt(DataFormat::int16, Order::lowFirst, 0.1), 1, "4000", "before scale"},
        {fmt(DataFormat::uint64, Order::lowFirst, 2), 4, "1e20", "uint64"},
        {fmt(DataFormat::int64, Order::lowFirst, 2), 4, "20000000000000002", "not exact"},
        // A number out of range names the nearest value in range, in the variable's units.
        {fmt(DataFormat::int16), 1, "40000", "-32768..32767 (nearest: 32767)"},
        {fmt(DataFormat::uint16), 1, "-1", "0..65535 (nearest: 0); int16 takes negative numbers"},
        {fmt(DataFormat::uint64), 4, "18446744073709551616", "(nearest: 18446744073709551615)"},
        {fmt(DataFormat::int64), 4, "-9223372036854775809", "(nearest: -9223372036854775808)"},
        {fmt(DataFormat::int16, Order::lowFirst, 0.1), 1, "4000", "before scale and offset (nearest: 3276.7)"},
        {fmt(DataFormat::int16, Order::lowFirst, -0.1), 1, "4000", "(nearest: 3276.8)"},
    };
    for (const auto &c : cases) {
        QList<int> words;
        QString error;
        EXPECT_FALSE(encodeText(c.f, c.registers, c.text, &words, &error)) << c.text;
        // Only a part of the message is compared, which lets one input appear twice: once for the
        // range and once for the hint that follows it.
        EXPECT_TRUE(error.contains(c.says)) << c.text << ": " << qPrintable(error);
    }
    // No nearest value where none is meant: not a number, a float, a step.
    for (const char *text : {"ten", "1.5"}) {
        QList<int> words;
        QString error;
        EXPECT_FALSE(encodeText(fmt(DataFormat::int32), 2, text, &words, &error));
        EXPECT_FALSE(error.contains("nearest")) << qPrintable(error);
    }
}

// Hexadecimal input sets the register bits directly, so the signed range does not apply: 0xFFFF is
// accepted for int16 and stands for -1, while decimal 40000 is refused. The width still counts,
// and 0x10000 needs a 17th bit.
TEST(FormatsTest, HexGivesTheRegisterPattern) {
    QList<int> words;
    QString error;
    ASSERT_TRUE(encodeText(fmt(DataFormat::int16), 1, "0xFFFF", &words, &error));
    EXPECT_EQ(words, QList<int>{0xFFFF});
    // Word order still applies to a pattern: high-first puts 0x1234 into the first register.
    ASSERT_TRUE(encodeText(fmt(DataFormat::uint32, Order::highFirst), 2, "0x12345678", &words, &error));
    EXPECT_EQ(words, (QList<int>{0x1234, 0x5678}));
    EXPECT_FALSE(encodeText(fmt(DataFormat::uint16), 1, "0x10000", &words, &error));
}

// As the text is placed between the array brackets, one call can pass several variables separated
// by commas. Top-level fields need a trailing comma of their own.
QByteArray config(const QString &var, const QString &top = QString()) {
    return QStringLiteral(R"({%1 "variables": [%2]})").arg(top, var).toUtf8();
}

TEST(FormatsTest, ConfigFieldsFillTheVariable) {
    HostConfig c;
    QString error;
    // Three variables share one file: a scaled float without a count, a string with its own byte
    // order, and a plain word without a format, which shows what the others' fields fall back to.
    ASSERT_TRUE(parseConfig(config(R"({"name": "t", "type": 6, "address": "10", "format": "float32",
        "wordOrder": "high-first", "scale": 2, "offset": -1, "unit": "degC"},
        {"name": "s", "type": 7, "address": "0", "format": "string", "count": 4, "byteOrder": "high-first"},
        {"name": "w", "type": 6, "address": "20"})", R"("maxAgeMs": 2500,)"),
                            &c, &error))
        << qPrintable(error);
    const ValueFormat &t = c.variables[0].format;
    EXPECT_EQ(t.type, DataFormat::float32);
    EXPECT_EQ(t.wordOrder, Order::highFirst);
    EXPECT_EQ(t.scale, 2);
    EXPECT_EQ(t.offset, -1);
    EXPECT_EQ(t.unit, "degC");
    EXPECT_EQ(c.variables[0].count, 2);  // one value's registers when not given
    EXPECT_EQ(c.variables[1].format.byteOrder, Order::highFirst);
    EXPECT_EQ(c.variables[1].count, 4);
    // A variable without a format is marked none, which keeps it apart from one that asks for
    // uint16 explicitly.
    EXPECT_EQ(c.variables[2].format.type, DataFormat::none);
    EXPECT_EQ(c.variables[2].format.wordOrder, Order::lowFirst);
    EXPECT_EQ(c.maxAgeMs, 2500);
    // The bytes arrive low half first within each register: a4 41 is 0x41A4 and 00 00 is 0. With
    // the high word first they join to 0x41A40000, which is 20.5 before scaling. The unit is added
    // after the number.
    EXPECT_EQ(formatValue(c.variables[0], QByteArray::fromHex("a4410000")), "40 degC");  // 20.5 * 2 - 1
}

TEST(FormatsTest, ConfigRefusesFieldsWithFieldAndReason) {
    // The fields are kept without braces so that a case can add its own behind them.
    const char *v = R"("name": "v", "type": 6, "address": "10")";
    // Several rules span two fields. Three registers are not a whole number of int32, which takes
    // two each, and a float64 needs four registers, more than a maxBlockWords of 2 allows. An
    // error that depends on a top-level setting still names the variable's format.
    struct {
        QString var, top;
        const char *error;
    } cases[] = {
        {R"("format": "float")", "", "variables[0].format: must be one of"},
        {R"("format": "int32", "count": 3)", "", "variables[0].count: 3 registers, not a whole number of int32"},
        {R"("format": "string")", "", "variables[0].count: a string needs"},
        {R"("format": "int16", "wordOrder": "low-first")", "", "variables[0].wordOrder: only for formats of 2 or 4"},
        {R"("format": "int32", "wordOrder": "little")", "", "variables[0].wordOrder: must be \"low-first\""},
        {R"("format": "uint32", "byteOrder": "high-first")", "", "variables[0].byteOrder: only for \"string\""},
        {R"("format": "int16", "scale": 0)", "", "variables[0].scale: must be a number other than 0"},
        {R"("format": "int16", "offset": "1")", "", "variables[0].offset: must be a number"},
        {R"("format": "string", "count": 2, "unit": "m")", "", "variables[0].unit: not for \"string\""},
        {R"("format": "int16", "display": "hex")", "", "variables[0].display: not with \"format\""},
        {R"("scale": 10)", "", "variables[0].scale: needs a \"format\""},
        {R"("format": "float64")", R"("maxBlockWords": 2,)", "variables[0].format: float64 needs maxBlockWords of at least 4"},
        {R"("format": "int32", "count": 6)", R"("maxBlockWords": 5,)", "variables[0].format: int32 values over more than"},
        {R"("format": "int16", "type": 2)", "", "variables[0].format: bit types have no format"},
        {R"("format": "int16")", R"("maxAgeMs": 0,)", "maxAgeMs: must be an integer 1..86400000"},
    };
    for (const auto &c : cases) {
        // A case that brings its own type gets a template without one. Adding it to the common
        // fields would give "type" twice, and the file would be refused for that instead of for
        // the rule under test.
        QString var = QString(c.var).contains("\"type\"") ? QStringLiteral(R"({"name": "v", "address": "10", %1})").arg(c.var)
                                                         : QStringLiteral("{%1, %2}").arg(v, c.var);
        HostConfig out;
        QString error;
        EXPECT_FALSE(parseConfig(config(var, c.top), &out, &error)) << c.error;
        EXPECT_TRUE(error.startsWith(c.error)) << qPrintable(error);
    }
}

// Bits of a bit-type variable are listed upwards from its address, while a word shown as bits is
// written like a binary number, highest bit first. The label has to tell the two apart because the
// digits alone cannot; with a format, the unit takes its place.
TEST(FormatsTest, LabelsSayWhichBitComesFirst) {
    VariableConfig bits, word, temp;
    bits.regType = 0;
    word.regType = 6;
    word.display = Display::bits;
    temp.regType = 6;
    temp.format.type = DataFormat::int16;
    temp.format.unit = "bar";
    EXPECT_EQ(valueLabel(bits), "bit 0 first");
    EXPECT_EQ(valueLabel(word), "bit 15 first");
    EXPECT_EQ(valueLabel(temp), "bar");
}

TEST(ReportTest, TimestampsAndStatusNames) {
    EXPECT_EQ(isoTimestamp(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(isoTimestamp(1798620620123), "2026-12-30T08:50:20.123Z");
    // Written by hand: the calendar's edges and a spread of moments against QDateTime.
    std::vector<int64_t> moments{951782400000, 951868799999, 4107542400000, 253402300799999, 253402300800000, -1};
    // The step is about 579 days and not a whole number of seconds, so year, time of day and
    // milliseconds all shift from one moment to the next. That gives some five thousand samples up
    // to the end of the year 9999.
    for (int64_t ms = 0; ms < 253402300800000; ms += 50000000017) moments.push_back(ms);
    // The fixed moments added above are the start and end of 29 February 2000, 1 March 2100 in a
    // century year without a leap day, both sides of the turn to the year 10000, and the last
    // millisecond before 1970.
    for (int64_t ms : moments)
        EXPECT_EQ(isoTimestamp(ms), QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"))
            << ms;
    // The number stays in front of the words, so a status can still be looked up by its code.
    EXPECT_EQ(statusLabel(1), "1 (good)");
    EXPECT_EQ(statusLabel(41), "41 (no reply, kind 0)");
}

}  // namespace
