// SPDX-License-Identifier: Apache-2.0
#include "formats.h"

#include "config.h"
#include "values.h"

#include <QtCore/QJsonArray>
#include <QtCore/QStringList>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarvik::host {

namespace {

// One row per format except none, which is left to the fallbacks of formatName and
// registersPerValue. The width counts 16-bit registers; 0 marks the string, whose length comes
// from the variable's count.
struct FormatInfo {
    DataFormat format;
    const char *name;
    int width;
};

// Searched by format or by name, never by index, so the row order carries no meaning. A format
// added here also needs a range in rangeOf and a place in the list of names that readFormatName
// gives in its refusal.
const FormatInfo kFormats[] = {
    {DataFormat::int16, "int16", 1},     {DataFormat::uint16, "uint16", 1},   {DataFormat::int32, "int32", 2},
    {DataFormat::uint32, "uint32", 2},   {DataFormat::float32, "float32", 2}, {DataFormat::int64, "int64", 4},
    {DataFormat::uint64, "uint64", 4},   {DataFormat::float64, "float64", 4}, {DataFormat::string, "string", 0},
};

bool isSigned(DataFormat f) { return f == DataFormat::int16 || f == DataFormat::int32 || f == DataFormat::int64; }
bool isFloat(DataFormat f) { return f == DataFormat::float32 || f == DataFormat::float64; }

// The registers of one value as one unsigned number.
uint64_t combine(const QList<int> &words, int first, int width, Order order) {
    // Built from the most significant register down. With low-first order the words 0x5678, 0x1234
    // are taken from the last to the first and give 0x12345678. An index past the end of the list
    // reads as 0.
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        int at = order == Order::lowFirst ? first + width - 1 - i : first + i;
        v = v << 16 | uint16_t(words.value(at));
    }
    return v;
}

// The inverse of combine: 0x12345678 over two registers appends 0x5678, 0x1234 with low-first
// order and 0x1234, 0x5678 with high-first. It appends without clearing, so encodeText can add
// value after value to one list.
void split(uint64_t v, int width, Order order, QList<int> *out) {
    for (int i = 0; i < width; ++i) {
        int shift = 16 * (order == Order::lowFirst ? i : width - 1 - i);
        out->append(int(v >> shift & 0xFFFF));
    }
}

// A raw register pattern as a signed number of `width` registers.
int64_t signExtend(uint64_t v, int width) {
    int bits = 16 * width;
    if (bits == 64) return int64_t(v);
    // Flipping the sign bit and subtracting it again carries it into the upper bits: for one
    // register 0xFFFE becomes 0x7FFE, and less 0x8000 that is -2. The width must be at least 1, or
    // the shift count would be negative.
    uint64_t sign = uint64_t(1) << (bits - 1);
    return int64_t((v ^ sign) - sign);
}

// The bits are copied, not converted: 0x3F800000 becomes 1.0, where a cast would give 1065353216.
// Any format but float32 is read as a 64-bit double.
double asFloat(uint64_t bits, DataFormat f) {
    if (f == DataFormat::float32) {
        uint32_t b = uint32_t(bits);
        float x;
        memcpy(&x, &b, 4);
        return x;
    }
    double x;
    memcpy(&x, &bits, 8);
    return x;
}

// `single`: a float32's precision; `scaled`: the product of a scale, whose
// last binary digits are noise (24 * 0.1 is 2.4000000000000004).
QString numberText(double v, bool single, bool scaled) {
    if (std::isnan(v)) return QStringLiteral("nan");
    if (std::isinf(v)) return v > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // Seven digits are about what a float32 carries; more would show the rounding of the float and
    // of the scale.
    if (single && scaled) return QString::number(v, 'g', 7);
    // The value arrives widened to a double, so 0.1 is really 0.10000000149011612; six digits give
    // "0.1", which reads back as the same float and is taken. A float that needs more than eight
    // digits falls through to the last line.
    if (single)  // the shortest text that reads back as the same float
        for (int p = 6; p < 9; ++p)
            if (QString::number(v, 'g', p).toFloat() == float(v)) return QString::number(v, 'g', p);
    // A scaled value is cut to 15 digits, which turns 2.4000000000000004 into 2.4. An unscaled
    // double keeps as many digits as it takes to read back unchanged.
    return scaled ? QString::number(v, 'g', 15) : QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// One value: exact integer text when unscaled, else the scaled number.
QString valueText(const ValueFormat &f, uint64_t raw, int width, double *number) {
    bool single = f.type == DataFormat::float32;
    double x = isFloat(f.type) ? asFloat(raw, f.type)
               : isSigned(f.type) ? double(signExtend(raw, width))
                                  : double(raw);
    *number = x * f.scale + f.offset;
    // The text comes from the raw pattern because the double has already been rounded for large
    // 64-bit values. In that case *number keeps the rounded value, and formatJson asks
    // beyondDouble whether it may be used.
    if (!isFloat(f.type) && !f.scaled())
        return isSigned(f.type) ? QString::number(qlonglong(signExtend(raw, width))) : QString::number(qulonglong(raw));
    QString text = numberText(*number, single, f.scaled());
    // JSON gets the number the text shows: 0.1, not the float's 0.10000000149011612.
    if (std::isfinite(*number)) *number = text.toDouble();
    return text;
}

// Each register gives two characters, and only their order inside the register depends on
// byteOrder: 0x4241 is "AB" with low-first and "BA" with high-first. The registers themselves stay
// in address order.
QByteArray stringBytes(const ValueFormat &f, const QList<int> &words) {
    QByteArray b;
    for (int w : words) {
        char lo = char(w & 0xFF), hi = char(w >> 8 & 0xFF);
        if (f.byteOrder == Order::lowFirst) b.append(lo).append(hi);
        else b.append(hi).append(lo);
    }
    // What follows the first NUL is padding or an old tail and is dropped. A string that fills its
    // registers has no NUL and is taken whole.
    int nul = b.indexOf('\0');
    return nul < 0 ? b : b.left(nul);
}

QString escaped(const QByteArray &b) {
    QString s;
    for (char c : b) {
        // Taken as unsigned because a plain char may be negative from 0x80 up, which would spoil
        // both the comparisons and the hex digits.
        auto u = uint8_t(c);
        // The backslash is doubled so that a real backslash followed by x41 cannot be mistaken for
        // an escaped byte.
        if (u == '\\') s += QStringLiteral("\\\\");
        else if (u >= 0x20 && u < 0x7F) s += QChar(u);
        else s += QStringLiteral("\\x%1").arg(u, 2, 16, QChar('0'));
    }
    return s;
}

}  // namespace

const char *formatName(DataFormat f) {
    for (const auto &i : kFormats)
        if (i.format == f) return i.name;
    return "none";
}

// The same spellings that readOrder accepts, so a printed order can be put back into a
// configuration.
const char *orderName(Order o) { return o == Order::lowFirst ? "low-first" : "high-first"; }

// A string gives 0, so callers that step or divide by the width must deal with strings first: a
// loop advancing by 0 would never end. The final 1 serves the format none, one number per
// register.
int registersPerValue(DataFormat f) {
    for (const auto &i : kFormats)
        if (i.format == f) return i.width;
    return 1;
}

namespace {

// An unscaled integer that a double (a JSON number) cannot hold exactly,
// told from the register pattern: the double itself is already rounded
// (2^53 + 1 reads back as 2^53).
bool beyondDouble(const ValueFormat &f, uint64_t raw, int width) {
    constexpr uint64_t exact = uint64_t(1) << 53;
    // Formats of one or two registers stay below 2^32, and floats and scaled values are doubles
    // anyway, so only unscaled 64-bit integers can lose digits.
    if (isFloat(f.type) || f.scaled() || width < 4) return false;
    // 2^53 itself still passes as a number; 2^53 + 1 is the first value sent as text. Every larger
    // value goes as text too, even those a double happens to hold, such as 2^53 + 2.
    if (!isSigned(f.type)) return raw > exact;
    const int64_t v = signExtend(raw, width);
    return v > int64_t(exact) || v < -int64_t(exact);
}

}  // namespace

QString formatText(const ValueFormat &f, const QList<int> &words) {
    QString text;
    if (f.type == DataFormat::string) {
        text = '"' + escaped(stringBytes(f, words)) + '"';
    } else {
        int width = registersPerValue(f.type);
        QStringList parts;
        double ignored;
        // Only complete values are shown: five words of a two-register format give two values, and
        // the fifth word is left out.
        for (int i = 0; i + width <= words.size(); i += width)
            parts << valueText(f, combine(words, i, width, f.wordOrder), width, &ignored);
        text = parts.join(' ');
    }
    return f.unit.isEmpty() ? text : text + ' ' + f.unit;
}

QJsonValue formatJson(const ValueFormat &f, const QList<int> &words) {
    // Latin-1 maps every byte to one character, so no byte is lost or refused here. The escapes of
    // formatText are for display and do not appear in the JSON.
    if (f.type == DataFormat::string) return QString::fromLatin1(stringBytes(f, words));
    int width = registersPerValue(f.type);
    QJsonArray values;
    for (int i = 0; i + width <= words.size(); i += width) {
        double number = 0;
        QString text = valueText(f, combine(words, i, width, f.wordOrder), width, &number);
        if (!std::isfinite(number)) values.append(QJsonValue());  // JSON has no NaN or infinity
        else if (beyondDouble(f, combine(words, i, width, f.wordOrder), width)) values.append(text);
        else values.append(number);
    }
    // The shape follows the number of complete values found: one is given bare, several as an
    // array, and none as an empty array.
    return values.size() == 1 ? values.first() : QJsonValue(values);
}

namespace {

// The numbers serve the comparisons, the text the messages. nearestText also splits the text of
// integer formats at ".." to get exact bounds, so those texts must keep the form low..high.
struct Range {
    double lo, hi;
    const char *text;
};

Range rangeOf(DataFormat f) {
    switch (f) {
    case DataFormat::int16: return {-32768.0, 32767.0, "-32768..32767"};
    case DataFormat::uint16: return {0, 65535.0, "0..65535"};
    case DataFormat::int32: return {-2147483648.0, 2147483647.0, "-2147483648..2147483647"};
    case DataFormat::uint32: return {0, 4294967295.0, "0..4294967295"};
    case DataFormat::int64: return {-9223372036854775808.0, 9223372036854775807.0, "-9223372036854775808..9223372036854775807"};
    case DataFormat::uint64: return {0, 18446744073709551615.0, "0..18446744073709551615"};
    case DataFormat::float32: return {-double(FLT_MAX), double(FLT_MAX), "a finite float32"};
    default: return {-DBL_MAX, DBL_MAX, "a finite number"};
    }
}

// An unscaled integer, exactly: decimal, negative or 0x hex.
bool parseInteger(DataFormat f, const QString &p, uint64_t *raw) {
    bool ok = false;
    // Hex gives the register pattern rather than a value, also for signed formats: 0xFFFF is
    // accepted for int16 and stores -1.
    bool hex = p.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    int width = registersPerValue(f);
    // Four registers are handled apart because shifting a 64-bit number by 64 is undefined.
    uint64_t mask = width == 4 ? ~uint64_t(0) : (uint64_t(1) << 16 * width) - 1;
    if (!isSigned(f) || hex) {
        qulonglong v = hex ? p.mid(2).toULongLong(&ok, 16) : p.toULongLong(&ok, 10);
        // Any bit above the format's width means the number does not fit: 65536 for uint16 leaves
        // bit 16 set and is refused instead of being stored as 0.
        if (!ok || (v & ~mask) != 0) return false;
        *raw = v;
        return true;
    }
    qlonglong v = p.toLongLong(&ok, 10);
    Range r = rangeOf(f);
    // The 64-bit bounds are not compared, since as a double the upper one rounds to 2^63; there
    // the conversion itself reports an overflow through ok.
    if (!ok || (width < 4 && (double(v) < r.lo || double(v) > r.hi))) return false;
    *raw = uint64_t(v) & mask;
    return true;
}

// An engineering value back to the register pattern of a float or a
// scaled integer.
bool parseScaled(const ValueFormat &f, const QString &p, uint64_t *raw, QString *why) {
    // Undoes shown = raw * scale + offset. Where *why stays empty on a refusal, encodeText words
    // the message from the format's range; it is filled only when the number is in range but
    // cannot be stored exactly.
    bool ok = false;
    double v = p.toDouble(&ok);
    if (!ok || !std::isfinite(v)) return false;
    // The scale must not be 0, which readFormatFields refuses. With a scale of 0.1 the text 2.4
    // gives about 24. An unscaled float passes unchanged, with scale 1 and offset 0.
    double x = (v - f.offset) / f.scale;
    Range r = rangeOf(f.type);
    if (!std::isfinite(x) || x < r.lo || x > r.hi) return false;
    if (f.type == DataFormat::float32) {
        // The range was checked first, so the narrowing cannot overflow; it only rounds to the
        // nearest float.
        float y = float(x);
        uint32_t b;
        memcpy(&b, &y, 4);
        *raw = b;
    } else if (f.type == DataFormat::float64) {
        memcpy(raw, &x, 8);
    } else {
        // The division leaves binary noise, so x only has to lie close to a whole number. With a
        // scale of 0.1, 2.4 is taken as 24 counts, while 2.43 gives 24.3 and is refused with 2.4
        // named as the nearest.
        double n = std::round(x);
        if (std::fabs(x - n) > 1e-6 * std::max(1.0, std::fabs(x))) {
            *why = QStringLiteral("not a whole number of steps of %1 (nearest: %2)")
                       .arg(f.scale).arg(n * f.scale + f.offset);
            return false;
        }
        // Past 2^53 the steps of a double are coarser than one count, so
        // the register would get a neighbour of the value asked for.
        if (std::fabs(n) > 9007199254740992.0) {
            *why = QStringLiteral("beyond 2^53 counts a scaled value is not exact (raw %1)").arg(n, 0, 'g', 17);
            return false;
        }
        *raw = isSigned(f.type) ? uint64_t(int64_t(n)) : uint64_t(n);
    }
    return true;
}

// For a number outside an integer format's range, the value in range
// nearest to it, in engineering units, for the refusal: " (nearest: 32767)";
// empty for anything else (not a number, a float format, in range).
// Where an integer literal ("-123", "+9") lies against an unscaled range:
// -1 below, 0 inside, 1 above, compared exactly (a long double is no wider
// than a double on some machines and under valgrind); 2: not such a literal.
int literalSide(const QByteArray &text, const QStringList &bounds) {
    const bool negative = text.startsWith('-');
    const QByteArray digits = text.mid(negative || text.startsWith('+') ? 1 : 0);
    // A lone sign or an empty text is no literal and is left to the caller's other path.
    if (digits.isEmpty()) return 2;
    for (char c : digits)
        if (c < '0' || c > '9') return 2;
    // Only a negative literal can lie below a range, since no integer format's low end is above 0.
    // For uint16, "-5" gives -1, while "-0" counts as inside.
    if (negative) {
        bool ok = false;
        const qlonglong v = text.toLongLong(&ok);
        if (!ok) return -1;  // past every signed range's low end
        return v < bounds.value(0).toLongLong() ? -1 : 0;
    }
    // Compared as unsigned because the high end of uint64 does not fit a signed 64-bit number. For
    // int16, "70000" gives 1, and the caller names 32767.
    bool ok = false;
    const qulonglong v = digits.toULongLong(&ok);
    if (!ok) return 1;  // past every range's high end
    return v > bounds.value(1).toULongLong() ? 1 : 0;
}

QString nearestText(const ValueFormat &f, const QString &p) {
    const QByteArray text = p.toLatin1();
    const Range r = rangeOf(f.type);
    const QStringList bounds = QString::fromLatin1(r.text).split(QStringLiteral(".."));
    // Plain integers are settled as integers first, so that bounds such as 18446744073709551615
    // are neither rounded in the comparison nor in the message.
    if (!f.scaled() && !isFloat(f.type)) {
        const int side = literalSide(text, bounds);
        if (side == 0) return QString();
        if (side != 2) return QStringLiteral(" (nearest: %1)").arg(bounds.value(side < 0 ? 0 : 1));
    }
    // Other forms ("1e20", scaled ranges) through long double, which holds
    // the 64-bit bounds exactly where it is wider than a double.
    char *end = nullptr;
    const long double v = text.isEmpty() ? 0 : std::strtold(text.constData(), &end);
    // The empty text is tested first because end is still null then. Trailing characters mean the
    // text is not a number, and a float format has no useful nearest bound.
    if (text.isEmpty() || *end != '\0' || !std::isfinite(v) || isFloat(f.type)) return QString();
    long double lo = std::strtold(bounds.value(0).toLatin1().constData(), nullptr),
                hi = std::strtold(bounds.value(1).toLatin1().constData(), nullptr);
    if (f.scaled()) lo = lo * f.scale + f.offset, hi = hi * f.scale + f.offset;
    // A negative scale turns the range round: int16 with scale -0.1 runs from 3276.8 down to
    // -3276.7. After the swap, 4000 lies above and gets 3276.8 as its nearest.
    const bool flipped = lo > hi;
    if (flipped) std::swap(lo, hi);
    if (v >= lo && v <= hi) return QString();
    const bool low = v < lo;
    // Unscaled, the range's own text is the bound, exactly.
    const QString n = f.scaled() ? QString::number(double(low ? lo : hi), 'g', 15) : bounds.value(low != flipped ? 0 : 1);
    return QStringLiteral(" (nearest: %1)").arg(n);
}

bool encodeString(const ValueFormat &f, int registers, const QString &text, QList<int> *words, QString *error) {
    QByteArray b;
    for (QChar c : text) {
        // Each character becomes one byte, so anything above 0xFF would be cut to a different
        // character.
        if (c.unicode() > 0xFF) {
            *error = QStringLiteral("\"%1\": a string holds Latin-1 characters only").arg(text);
            return false;
        }
        b.append(char(c.unicode()));
    }
    // Two characters go into each register: three registers hold six, and a text of exactly six is
    // stored without a closing NUL.
    if (b.size() > 2 * registers) {
        *error = QStringLiteral("\"%1\": %2 characters, at most %3 fit").arg(text).arg(b.size()).arg(2 * registers);
        return false;
    }
    b.append(QByteArray(2 * registers - b.size(), '\0'));  // the old tail must not show through
    for (int i = 0; i < b.size(); i += 2) {
        // Unsigned, so that a character from 0x80 up does not spread its sign over the other half
        // of the register. "AB" becomes 0x4241 with low-first order and 0x4142 with high-first, as
        // stringBytes reads it.
        auto first = uint8_t(b[i]), second = uint8_t(b[i + 1]);
        words->append(f.byteOrder == Order::lowFirst ? first | second << 8 : second | first << 8);
    }
    return true;
}

}  // namespace

bool encodeText(const ValueFormat &f, int registers, const QString &text, QList<int> *words, QString *error) {
    // Cleared at the start and filled value by value, so after a failure the list may hold the
    // values before the bad one. It is valid only when true is returned.
    words->clear();
    // Handled before the split, so a comma is an ordinary character of a string.
    if (f.type == DataFormat::string) return encodeString(f, registers, text, words, error);
    int width = registersPerValue(f.type);
    QStringList parts = text.split(',');
    // Fewer values than fit are accepted, and then only their registers are produced: one int32
    // for eight registers gives two words.
    if (parts.size() * width > registers) {
        *error = QStringLiteral("%1 values given, %2 fit").arg(parts.size()).arg(registers / width);
        return false;
    }
    for (const QString &part : parts) {
        QString p = part.trimmed(), why;
        uint64_t raw = 0;
        // Floats take the scaled path even without a scale, because parseInteger knows only whole
        // numbers. An empty part, as after a trailing comma, is no number and is refused by
        // either.
        bool ok = isFloat(f.type) || f.scaled() ? parseScaled(f, p, &raw, &why) : parseInteger(f.type, p, &raw);
        if (!ok) {
            if (why.isEmpty())
                why = QStringLiteral("%1 %2 is %3%4").arg(formatName(f.type)[0] == 'i' ? "an" : "a", formatName(f.type), rangeOf(f.type).text,
                                                       f.scaled() ? QStringLiteral(" before scale and offset") : QString());
            // The hint names the signed format of the same width by stepping back one in the enum,
            // so each unsigned format must directly follow its signed partner in DataFormat. Other
            // formats must not reach that step.
            const bool negative = p.startsWith('-') && !isSigned(f.type) && !isFloat(f.type) && !f.scaled();
            *error = QStringLiteral("\"%1\": %2").arg(p, why) + (why.contains("nearest") ? QString() : nearestText(f, p)) +
                     (negative ? signedHint(formatName(DataFormat(int(f.type) - 1))) : QString());
            return false;
        }
        split(raw, width, f.wordOrder, words);
    }
    return true;
}

namespace {

// Sets *field before each group of checks, so that a refusal names the right key. *count may
// already have been filled in when a later check fails.
bool checkWidth(const QJsonObject &o, const ValueFormat &f, int maxBlockWords, int *count, QString *field,
                QString *why) {
    int width = registersPerValue(f.type);
    *field = QStringLiteral("count");
    // A string has no natural width to fall back on, and any number of registers suits it, so the
    // checks on whole values do not apply.
    if (width == 0) {
        if (!o.contains("count")) return (*why = QStringLiteral("a string needs its number of registers"), false);
        return true;
    }
    if (!o.contains("count")) *count = width;
    if (*count % width != 0)
        return (*why = QStringLiteral("%1 registers, not a whole number of %2 (%3 registers each)")
                           .arg(*count).arg(formatName(f.type)).arg(width),
                false);
    // A wider value than one request carries would be written in two
    // pieces, torn if the second failed.
    *field = QStringLiteral("format");
    if (width > maxBlockWords)
        return (*why = QStringLiteral("%1 needs maxBlockWords of at least %2").arg(formatName(f.type)).arg(width),
                false);
    // With maxBlockWords 5 and eight registers of int32, the first block would end inside the
    // third value. With 4 or 6 the cut falls between two values.
    if (*count > maxBlockWords && maxBlockWords % width != 0)
        return (*why = QStringLiteral("%1 values over more than maxBlockWords (%2) registers would be cut between "
                                      "two writes; make maxBlockWords a multiple of %3")
                           .arg(formatName(f.type)).arg(maxBlockWords).arg(width),
                false);
    return true;
}

}  // namespace
namespace {

bool readOrder(const QJsonObject &o, const QString &key, Order *out, QString *why) {
    // A missing key or a value that is not a string reads as an empty text and is refused, so
    // callers first check that the key is there.
    QString t = o.value(key).toString();
    if (t == QLatin1String("low-first")) *out = Order::lowFirst;
    else if (t == QLatin1String("high-first")) *out = Order::highFirst;
    else return (*why = QStringLiteral("must be \"low-first\" or \"high-first\""), false);
    return true;
}

bool readNumber(const QJsonObject &o, const QString &key, double *out, QString *why) {
    QJsonValue v = o.value(key);
    // A number written as a string, such as "10", is refused rather than converted.
    if (!v.isDouble() || !std::isfinite(v.toDouble())) return (*why = QStringLiteral("must be a number"), false);
    *out = v.toDouble();
    return true;
}

bool readFormatName(const QJsonObject &o, ValueFormat *out, QString *why) {
    QString name = o.value("format").toString();
    for (const auto &i : kFormats)
        if (name == QLatin1String(i.name)) {
            out->type = i.format;
            return true;
        }
    *why = QStringLiteral("must be one of int16, uint16, int32, uint32, float32, int64, uint64, float64, string");
    return false;
}

// Which fields go with which formats, so a misplaced one is refused rather
// than silently ignored.
bool fieldsFit(const QJsonObject &o, const ValueFormat &f, QString *field, QString *why) {
    // A string has width 0 and so does not count as wide: wordOrder is refused for it, and
    // byteOrder is allowed for nothing else.
    bool wide = registersPerValue(f.type) > 1, text = f.type == DataFormat::string;
    struct Rule {
        const char *key;
        bool allowed;
        const char *reason;
    } rules[] = {
        {"display", false, "not with \"format\" (the format says how the value shows)"},
        {"wordOrder", wide, "only for formats of 2 or 4 registers"},
        {"byteOrder", text, "only for \"string\" (numbers keep the protocol's byte order)"},
        {"scale", !text, "not for \"string\""},
        {"offset", !text, "not for \"string\""},
        {"unit", !text, "not for \"string\""},
    };
    // The first misplaced field in the order of the table is the one reported.
    for (const auto &r : rules)
        if (o.contains(r.key) && !r.allowed) return (*field = r.key, *why = r.reason, false);
    return true;
}

}  // namespace

bool readFormatFields(const QJsonObject &o, int regType, int maxBlockWords, ValueFormat *out, int *count,
                      QString *field, QString *why) {
    static const char *const keys[] = {"format", "wordOrder", "byteOrder", "scale", "offset", "unit"};
    // Filled here and copied to *out only on success, so a refused variable leaves the caller's
    // format as it was.
    ValueFormat f;
    if (!o.contains("format")) {
        // A unit needs no format: it is shown beside the plain words.
        for (const char *k : keys)
            if (o.contains(k) && qstrcmp(k, "unit") != 0)
                return (*field = k, *why = QStringLiteral("needs a \"format\""), false);
        *field = QStringLiteral("unit");
        if (o.contains("unit") && (tarvik::isBitView(regType) || !o.value("unit").isString()))
            return (*why = tarvik::isBitView(regType) ? QStringLiteral("bit types have no unit")
                                                      : QStringLiteral("must be a string"),
                    false);
        f.unit = o.value("unit").toString();
        *out = f;
        return true;
    }
    *field = QStringLiteral("format");
    if (tarvik::isBitView(regType)) return (*why = QStringLiteral("bit types have no format"), false);
    // A bad name is reported under "format", set above; fieldsFit puts the misplaced key in its
    // place.
    if (!readFormatName(o, &f, why) || !fieldsFit(o, f, field, why)) return false;
    for (const char *k : {"wordOrder", "byteOrder"}) {
        *field = k;
        // Both orders are optional and keep low-first when absent.
        if (o.contains(k) && !readOrder(o, k, k[0] == 'w' ? &f.wordOrder : &f.byteOrder, why)) return false;
    }
    *field = QStringLiteral("scale");
    // Zero is refused because a write divides by the scale. The message also replaces
    // readNumber's, so both cases read the same.
    if (o.contains("scale") && (!readNumber(o, "scale", &f.scale, why) || f.scale == 0))
        return (*why = QStringLiteral("must be a number other than 0"), false);
    *field = QStringLiteral("offset");
    if (o.contains("offset") && !readNumber(o, "offset", &f.offset, why)) return false;
    *field = QStringLiteral("unit");
    if (o.contains("unit") && !o.value("unit").isString()) return (*why = QStringLiteral("must be a string"), false);
    f.unit = o.value("unit").toString();
    return checkWidth(o, f, maxBlockWords, count, field, why) && (*out = f, true);
}

// As the bridge publishes them: bits as true/false, plain words as numbers
// (signed with display "signed", whatever else the display shows), one
// value bare and several as an array.
QJsonValue jsonValue(const VariableConfig &var, const QByteArray &bytes) {
    const bool bits = tarvik::isBitView(var.regType);
    // Formatted words take their shape from the values actually present; the bits and plain words
    // below take theirs from the configured count.
    if (!bits && var.format.type != DataFormat::none) return formatJson(var.format, wordsOf(bytes));
    QJsonArray units;
    if (bits)
        for (int i = 0; i < var.count && i < bytes.size(); ++i) units.append(bytes[i] == 1);
    else
        for (int w : wordsOf(bytes).mid(0, var.count))
            units.append(var.display == Display::signedDec ? int(int16_t(uint16_t(w))) : w);
    // With nothing read yet the result is null, not an empty array.
    if (units.isEmpty()) return QJsonValue();
    // Decided by the configured count, so a variable of several units stays an array even if only
    // one arrived. With display "signed", the word 65535 appears as -1.
    return var.count == 1 ? units.first() : QJsonValue(units);
}

bool encodeFormatted(const VariableConfig &var, const QString &text, QByteArray *bytes, int *count, QString *error) {
    QList<int> words;
    // *bytes and *count are touched only after the text has been accepted as a whole.
    if (!encodeText(var.format, var.count, text, &words, error)) return false;
    bytes->clear();
    // Low byte first whatever the format's orders, which encodeText has already applied: 0x1234 is
    // appended as 0x34, 0x12.
    for (int w : words) bytes->append(char(w & 0xFF)).append(char(w >> 8 & 0xFF));
    *count = words.size();
    return true;
}

QString valueLabel(const VariableConfig &var) {
    // A bit type lists its units from the lowest address, while a word shown as bits starts with
    // its highest bit, hence the two labels. In both cases the label takes the place of a unit.
    if (tarvik::isBitView(var.regType)) return QStringLiteral("bit 0 first");
    if (var.format.type == DataFormat::none && var.display == Display::bits) return QStringLiteral("bit 15 first");
    return var.format.unit;
}

}  // namespace tarvik::host
