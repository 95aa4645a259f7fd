// SPDX-License-Identifier: Apache-2.0
// Address conversion on any text and any type code, against a small model
// of the conversion rules written from them, not from the driver's code.
//
// Input: four bytes of type code (little-endian), then the text as UTF-16
// code units (pairs of bytes), so surrogates, signs, spaces and digits of
// other scripts all turn up.
#include "vars/address.h"

#include <tarvik/tarvik.h>

#include <QtCore/QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// Codes 0, 1, 4, 5: the whole text, hexadecimal, refused when it does not
// convert. Codes 2, 3: a decimal word number and one hexadecimal bit digit,
// both unchecked; a bit number beyond the int range is refused. Every other code: the whole text, decimal, unchecked.
int64_t model(uint32_t type, const QString &text) {
    bool ok = false;
    switch (type) {
    case 0: case 1: case 4: case 5: {
        const int v = text.toInt(&ok, 16);
        return ok ? v : -1;
    }
    case 2: case 3: {
        const int n = text.size();
        if (n == 0) return -1;
        if (n == 1) return text.toInt(nullptr, 16);
        const int64_t word = text.left(n - 1).toInt(nullptr, 10);
        const int64_t bit = text.right(1).toInt(nullptr, 16);
        // A bit number outside 0..INT32_MAX is refused, never wrapped.
        const int64_t number = word * 16 + bit;
        return number >= 0 && number <= INT32_MAX ? number : -1;
    }
    default:
        return text.toInt(nullptr, 10);
    }
}

[[noreturn]] void mismatch(const char *what, uint32_t type, const QString &text, int64_t want, int got) {
    std::fprintf(stderr, "fuzz_address: %s: type %u text \"%s\" model %lld driver %d\n", what, type,
                 text.toUtf8().constData(), static_cast<long long>(want), got);
    std::abort();
}

// The conversion's plain-digit path against QString::toInt itself, on the
// parts the conversion takes (the whole text, all but its last character,
// the last character) in both bases: wherever the path answers, toInt must
// accept the same characters and give the same value.
void checkPlainNumber(const QString &text) {
    const int n = text.size();
    const std::pair<int, int> parts[] = {{0, n}, {0, n - 1}, {n - 1, 1}};
    for (int base : {10, 16}) {
        for (auto [from, length] : parts) {
            int value = 0;
            if (from < 0 || length < 0 || !tarvik::plainNumber(text.constData() + from, length, base, value))
                continue;
            bool ok = false;
            const int want = text.mid(from, length).toInt(&ok, base);
            if (!ok || want != value) mismatch("plainNumber against toInt", uint32_t(base), text, want, value);
        }
    }
}

}  // namespace

extern "C" int PLCAddressChangeIntef(unsigned int type, QString *text);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const uint32_t type = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                          uint32_t(data[3]) << 24;
    QString text;
    for (size_t i = 4; i + 1 < size; i += 2) text.append(QChar(char16_t(data[i] | data[i + 1] << 8)));

    checkPlainNumber(text);
    const int got = tarvik::parseAddress(type, text);
    const int64_t want = model(type, text);
    if (got != want) mismatch("parseAddress", type, text, want, got);
    // A refused address is -1, never another negative number, for the
    // checked codes; the others may yield any value.
    if ((type <= 1 || type == 4 || type == 5) && got < 0 && got != -1 && !text.contains(QLatin1Char('-')) &&
        !text.contains(QChar(0x2212)))  // Qt's number parsing takes the Unicode minus too
        mismatch("negative without a sign", type, text, want, got);

    QString copy = text;
    const int exported = PLCAddressChangeIntef(type, &copy);
    if (exported != got) mismatch("PLCAddressChangeIntef", type, text, got, exported);
    if (copy != text) mismatch("text changed", type, text, got, exported);
    if (PLCAddressChangeIntef(type, nullptr) != -1) mismatch("null text", type, text, -1, 0);
    return 0;
}
