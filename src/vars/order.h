// SPDX-License-Identifier: Apache-2.0
// The order in which the rebuild merges its pieces: a stable sort of
// 32-bit keys, giving positions rather than moving records.
#ifndef TARVIK_VARS_ORDER_H
#define TARVIK_VARS_ORDER_H

#include <cstdint>
#include <vector>

namespace tarvik {

// Positions 0..n-1 of `keys` by ascending key; equal keys in ascending
// position, or with `reverse` in descending position. Long runs are
// ordered by counting, short ones by comparison; both give the same order.
void stableOrder(const std::vector<uint32_t> &keys, bool reverse, std::vector<uint32_t> &order);
void orderByComparing(const std::vector<uint32_t> &keys, bool reverse, std::vector<uint32_t> &order);
void orderByCounting(const std::vector<uint32_t> &keys, bool reverse, std::vector<uint32_t> &order);

}  // namespace tarvik

#endif
