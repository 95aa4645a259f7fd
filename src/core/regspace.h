// SPDX-License-Identifier: Apache-2.0
// The register space every store, list and frame works within, and the
// fields a request frame carries it in. The register type helpers
// (isBitView, isWordView, areaOf) are in the public header, which hosts
// share.
#ifndef TARVIK_CORE_REGSPACE_H
#define TARVIK_CORE_REGSPACE_H

#include "core/driver_state.h"

#include <algorithm>
#include <cstdint>

namespace tarvik {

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

// Format B carries the station in one byte.
inline bool stationFitsByte(int station) { return station >= 0 && station <= 255; }

}  // namespace tarvik

#endif
