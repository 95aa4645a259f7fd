// SPDX-License-Identifier: Apache-2.0
#include "values.h"

#include <QtCore/QRegExp>
#include <QtCore/QStringList>

#include <cmath>

namespace tarvik::host {

// Converts variable values between the driver's byte layout and text, in both directions. Word
// variables with a data format go to the format helpers; the rest are handled here as bits or
// 16-bit words, low byte first, so bytes 34 12 read as 0x1234. The unsigned casts keep a byte of
// 0x80 or more from sign-extending into the high half, and an odd last byte is ignored.
QList<int> wordsOf(const QByteArray &bytes) {
    QList<int> words;
    for (int i = 0; i + 1 < bytes.size(); i += 2) words.append(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
    return words;
}

QString formatValue(const VariableConfig &var, const QByteArray &bytes) {
    if (tarvik::isWordView(var.regType) && var.format.type != DataFormat::none) return formatText(var.format, wordsOf(bytes));
    if (tarvik::isBitView(var.regType)) {
        QString s;
        // A byte other than 1 shows as 0; short input gives a shorter string, with no padding.
        for (int i = 0; i < var.count && i < bytes.size(); ++i) s += bytes[i] == 1 ? '1' : '0';
        return s;
    }
    QStringList parts;
    for (int w : wordsOf(bytes).mid(0, var.count)) {
        switch (var.display) {
        case Display::dec: parts << QString::number(w); break;
        // Narrowing to 16 bits first makes 65535 show as -1.
        case Display::signedDec: parts << QString::number(int16_t(uint16_t(w))); break;
        case Display::hex: parts << "0x" + QStringLiteral("%1").arg(w, 4, 16, QChar('0')).toUpper(); break;
        case Display::bits: parts << QStringLiteral("%1").arg(w, 16, 2, QChar('0')); break;
        }
    }
    return parts.join(' ');
}

// The text starts with a semicolon because it is appended to an error message; the one argument
// fills every %1.
QString signedHint(const char *format) {
    return QStringLiteral("; %1 takes negative numbers (:%1 after TYPE:ADDRESS:COUNT, or \"format\": \"%1\" in the "
                          "configuration)").arg(QLatin1String(format));
}

// *out and *count are assigned only after all checks pass, so a failure in the bit or word parsing
// here leaves them untouched.
bool parseValue(const VariableConfig &var, const QString &text, QByteArray *out, int *count, QString *error) {
    if (tarvik::isWordView(var.regType) && var.format.type != DataFormat::none) return encodeFormatted(var, text, out, count, error);
    QByteArray bytes;
    QString t = text.trimmed();
    if (tarvik::isBitView(var.regType)) {
        QString digits = t;
        // Only commas are removed, so "1,0" passes but "1, 0" fails on its inner space.
        digits.remove(',');
        if (digits.isEmpty() || digits.contains(QRegExp("[^01]"))) {
            *error = QStringLiteral("\"%1\": a bit value is 0 or 1, several as e.g. 1011").arg(text);
            return false;
        }
        for (QChar c : digits) bytes.append(char(c == '1' ? 1 : 0));
    } else {
        // A signed variable takes -32768..32767, any other 0..65535; hex
        // is the register's bit pattern for either.
        const bool isSigned = var.display == Display::signedDec;
        const int lo = isSigned ? -32768 : 0, hi = isSigned ? 32767 : 65535;
        for (const QString &part : t.split(',')) {
            QString p = part.trimmed();
            bool ok = false, hex = p.startsWith("0x", Qt::CaseInsensitive);
            // An empty part, as in "1,,2", fails the conversion and rejects the whole text.
            int v = hex ? p.mid(2).toInt(&ok, 16) : p.toInt(&ok, 10);
            if (!ok || (hex ? v < 0 || v > 0xFFFF : v < lo || v > hi)) {
                // A number out of range also says which value in range is nearest.
                bool number = false;
                // Parsing again as a double still recognises numbers too big for int: 99999999999
                // yields nearest 65535. In-range fractions such as 1.5 get no suggestion.
                const double d = hex ? 0 : p.toDouble(&number);
                const QString nearest = number && std::isfinite(d) && (d < lo || d > hi)
                                            ? QStringLiteral(" (nearest: %1)").arg(d < lo ? lo : hi) : QString();
                *error = QStringLiteral("\"%1\": %2 takes %3..%4 (or 0x0..0xFFFF)%5%6")
                             .arg(p, var.name).arg(lo).arg(hi).arg(nearest)
                             .arg(ok && v < 0 && !isSigned ? signedHint("int16") : QString());
                return false;
            }
            // Keeps the two's complement pattern: -2 becomes 0xFFFE, stored as FE FF.
            uint16_t w = uint16_t(v);
            bytes.append(char(w & 0xFF));
            bytes.append(char(w >> 8));
        }
    }
    // Counts units, not bytes; fewer than var.count is accepted and reported through *count.
    int n = tarvik::isBitView(var.regType) ? bytes.size() : bytes.size() / 2;
    if (n > var.count) {
        *error = QStringLiteral("%1 values given, %2 has %3").arg(n).arg(var.name).arg(var.count);
        return false;
    }
    *out = bytes;
    *count = n;
    return true;
}

}  // namespace tarvik::host
