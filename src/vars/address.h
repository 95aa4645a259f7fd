// SPDX-License-Identifier: Apache-2.0
// Address conversion and the cutting of word ranges into request-sized
// pieces.
#ifndef TARVIK_VARS_ADDRESS_H
#define TARVIK_VARS_ADDRESS_H

#include "core/regspace.h"

#include <tarvik/tarvik.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarvik {

// Address text to register number by the rules of type code `type`;
// -1 for a refused text. Negative results are refused by every caller.
int parseAddress(unsigned int type, const QString &text);

// Whether `length` characters from `digits` are plain ASCII digits of
// `base` (10 or 16), few enough that the value always fits an int; if so,
// `value` is what QString::toInt gives them. Anything else (signs, spaces,
// prefixes, other scripts, empty or long texts) is left to QString::toInt.
template <int base>
bool plainDigits(const QChar *digits, int length, int &value) {
    // Seven hexadecimal or nine decimal digits always fit an int.
    if (length <= 0 || length > (base == 16 ? 7 : 9)) return false;
    unsigned v = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned c = digits[i].unicode();
        unsigned d = c - '0';
        if (d > 9) {
            d = (c | 0x20) - 'a';  // a..f, either case
            if (base != 16 || d > 5) return false;
            d += 10;
        }
        v = v * base + d;
    }
    value = int(v);
    return true;
}

inline bool plainNumber(const QChar *digits, int length, int base, int &value) {
    return base == 16 ? plainDigits<16>(digits, length, value) : plainDigits<10>(digits, length, value);
}

// The words a piece may hold: maxBlockWords, but never more than the count
// field carries, also when maxBlockWords (below 1) asks for no cutting.
inline int64_t pieceLimit(int maxBlockWords) {
    return maxBlockWords < 1 ? kCountFieldMax : std::min(maxBlockWords, kCountFieldMax);
}

// The piece rule: `words` words from `start`, cut into pieces of at most
// pieceLimit(maxBlockWords) words, the last holding the remainder. No piece
// for 0 words.
template <class Fn>
void forEachPiece(int64_t start, int64_t words, int maxBlockWords, Fn fn) {
    if (words <= 0) return;
    const int64_t m = pieceLimit(maxBlockWords);
    for (int64_t at = 0; at < words; at += m) fn(start + at, std::min(m, words - at));
}

// The pieces of the split rule: a range that fits, 0 words included, is
// one piece as it stands; a longer one is cut by the piece rule.
template <class Fn>
void forEachSplitPiece(int64_t start, int64_t words, int maxBlockWords, Fn fn) {
    if (words <= pieceLimit(maxBlockWords)) {
        fn(start, words);
        return;
    }
    forEachPiece(start, words, maxBlockWords, fn);
}

// Appends `item` to `list`, cut into pieces of at most pieceLimit words;
// `item`'s startAddress and count follow the pieces. A range that fits, 0
// words included, is appended unchanged.
void splitIntoPieces(int words, int maxBlockWords, VarItem &item, std::vector<VarItem> &list);

}  // namespace tarvik

#endif
