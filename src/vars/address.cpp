// SPDX-License-Identifier: Apache-2.0
#include "vars/address.h"

namespace tarvik {

namespace {

// toInt of `length` characters of `text` from `from`, by the plain-digit
// path where it applies and by QString::toInt itself otherwise.
int toIntPart(const QString &text, int from, int length, int base, bool *ok) {
    int value;
    if (plainNumber(text.constData() + from, length, base, value)) {
        if (ok) *ok = true;
        return value;
    }
    if (from == 0 && length == text.length()) return text.toInt(ok, base);
    return text.mid(from, length).toInt(ok, base);
}

}  // namespace

int parseAddress(unsigned int type, const QString &text) {
    const int n = text.length();
    switch (type) {
    case 0: case 1: case 4: case 5: {
        bool ok = false;
        const int value = toIntPart(text, 0, n, 16, &ok);
        return ok ? value : -1;
    }
    case 2: case 3: {
        // A decimal word number followed by one hexadecimal bit digit; the
        // parts are taken unchecked, so a part that does not convert is 0.
        if (n == 0) return -1;
        if (n == 1) return toIntPart(text, 0, 1, 16, nullptr);
        const int word = toIntPart(text, 0, n - 1, 10, nullptr);
        const int bit = toIntPart(text, n - 1, 1, 16, nullptr);
        // A bit number beyond the int range would wrap onto a valid one.
        const int64_t number = int64_t(word) * 16 + bit;
        return number >= 0 && number <= INT32_MAX ? int(number) : -1;
    }
    default:
        return toIntPart(text, 0, n, 10, nullptr);
    }
}

void splitIntoPieces(int words, int maxBlockWords, VarItem &item, std::vector<VarItem> &list) {
    if (words <= pieceLimit(maxBlockWords)) {
        list.push_back(item);  // unchanged, whatever its start and count
        return;
    }
    forEachPiece(item.startAddress, words, maxBlockWords, [&](int64_t pieceStart, int64_t pieceWords) {
        item.startAddress = int(pieceStart);
        item.count = int(pieceWords);
        list.push_back(item);
    });
}

}  // namespace tarvik
