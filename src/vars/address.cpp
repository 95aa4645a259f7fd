// SPDX-License-Identifier: Apache-2.0
#include "vars/address.h"

namespace tarvik {

int parseAddress(unsigned int type, const QString &text) {
    switch (type) {
    case 0: case 1: case 4: case 5: {
        bool ok = false;
        const int value = text.toInt(&ok, 16);
        return ok ? value : -1;
    }
    case 2: case 3: {
        // A decimal word number followed by one hexadecimal bit digit; the
        // parts are taken unchecked, so a part that does not convert is 0.
        const int n = text.length();
        if (n == 0) return -1;
        if (n == 1) return text.toInt(nullptr, 16);
        const int word = text.left(n - 1).toInt(nullptr, 10);
        const int bit = text.mid(n - 1).toInt(nullptr, 16);
        // A bit number beyond the int range would wrap onto a valid one.
        const int64_t number = int64_t(word) * 16 + bit;
        return number >= 0 && number <= INT32_MAX ? int(number) : -1;
    }
    default:
        return text.toInt(nullptr, 10);
    }
}

void splitIntoPieces(int words, int maxBlockWords, VarItem &item, std::vector<VarItem> &list) {
    if (words <= pieceLimit(maxBlockWords)) {
        list.push_back(item);
        return;
    }
    const int start = item.startAddress;
    forEachPiece(start, words, maxBlockWords, [&](int64_t pieceStart, int64_t pieceWords) {
        item.startAddress = int(pieceStart);
        item.count = int(pieceWords);
        list.push_back(item);
    });
}

}  // namespace tarvik
