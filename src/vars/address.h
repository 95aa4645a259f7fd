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

// The largest count a request's 16-bit count field can carry.
constexpr int kCountFieldMax = 0xFFFF;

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

// Format B carries the station in one byte.
inline bool stationFitsByte(int station) { return station >= 0 && station <= 255; }

// Appends `item` to `list`, cut into pieces of at most pieceLimit words;
// `item`'s startAddress and count follow the pieces. A range that fits, 0
// words included, is appended unchanged.
void splitIntoPieces(int words, int maxBlockWords, VarItem &item, std::vector<VarItem> &list);

}  // namespace tarvik

#endif
