// SPDX-License-Identifier: Apache-2.0
// Address conversion, the register space and the cutting of word ranges
// into request-sized pieces.
#ifndef TARVIK_VARS_ADDRESS_H
#define TARVIK_VARS_ADDRESS_H

#include <tarvik/tarvik.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarvik {

// Address text to register number by the rules of type code `type`;
// -1 for a refused text. Negative results are refused by every caller.
int parseAddress(unsigned int type, const QString &text);

// Every area of every station has 65536 words (65536 * 16 bits). Ranges
// that run past the end are cut there, so no argument can make a read,
// write or allocation reach beyond the register space.
constexpr int64_t kWordSpace = tarvik::kAreaWords;
constexpr int64_t kBitSpace = int64_t(tarvik::kAreaWords) * 16;

// How many of the `count` units from `start` lie inside a space of `space`
// units: 0 when the start lies outside or count is not positive.
inline int64_t unitsInSpace(int64_t start, int64_t count, int64_t space) {
    if (start < 0 || start >= space || count <= 0) return 0;
    return std::min(count, space - start);
}

// The piece rule: `words` words from `start`, cut into pieces of at most
// `maxBlockWords` words, the last holding the remainder. No piece for 0
// words. A maxBlockWords below 1 cannot cut anything, so the range stays
// one piece.
template <class Fn>
void forEachPiece(int64_t start, int64_t words, int maxBlockWords, Fn fn) {
    if (words <= 0) return;
    if (maxBlockWords < 1) {
        fn(start, words);
        return;
    }
    const int64_t m = maxBlockWords;
    for (int64_t at = 0; at < words; at += m) fn(start + at, std::min(m, words - at));
}

// Appends `item` to `list`, cut into pieces of at most maxBlockWords words;
// `item`'s startAddress and count follow the pieces. A range that fits, 0
// words included, is appended unchanged.
void splitIntoPieces(int words, int maxBlockWords, VarItem &item, std::vector<VarItem> &list);

}  // namespace tarvik

#endif
