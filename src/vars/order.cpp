// SPDX-License-Identifier: Apache-2.0
#include "vars/order.h"

#include <algorithm>

namespace tarvik {

namespace {

// Below this many keys the counting passes' fixed cost (two tables of
// 65536 counts) outweighs what they save.
constexpr size_t kCountingFrom = 8192;
constexpr size_t kDigits = 65536;

// One stable counting pass over `from` by the 16-bit digit at `shift`.
void countingPass(const std::vector<uint32_t> &keys, const std::vector<uint32_t> &from, int shift,
                  std::vector<uint32_t> &to, std::vector<uint32_t> &count) {
    std::fill(count.begin(), count.end(), 0u);
    for (uint32_t i : from) ++count[(keys[i] >> shift) & 0xFFFF];
    uint32_t at = 0;
    for (uint32_t &c : count) {
        const uint32_t n = c;
        c = at;
        at += n;
    }
    for (uint32_t i : from) to[count[(keys[i] >> shift) & 0xFFFF]++] = i;
}

void positions(size_t n, bool reverse, std::vector<uint32_t> &order) {
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = uint32_t(reverse ? n - 1 - i : i);
}

}  // namespace

void orderByComparing(const std::vector<uint32_t> &keys, bool reverse, std::vector<uint32_t> &order) {
    const size_t n = keys.size();
    // The key above the rank: one plain sort of integers is stable.
    std::vector<uint64_t> ranked(n);
    for (size_t i = 0; i < n; ++i) ranked[i] = uint64_t(keys[i]) << 32 | (reverse ? n - 1 - i : i);
    std::sort(ranked.begin(), ranked.end());
    order.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t rank = uint32_t(ranked[k]);
        order[k] = uint32_t(reverse ? n - 1 - rank : rank);
    }
}

void orderByCounting(const std::vector<uint32_t> &keys, bool reverse, std::vector<uint32_t> &order) {
    std::vector<uint32_t> first, count(kDigits);
    positions(keys.size(), reverse, first);
    order.resize(keys.size());
    countingPass(keys, first, 0, order, count);   // low 16 bits
    countingPass(keys, order, 16, first, count);  // then the high 16 bits
    order.swap(first);
}

void stableOrder(const std::vector<uint32_t> &keys, bool reverse, std::vector<uint32_t> &order) {
    if (keys.size() >= kCountingFrom) {
        orderByCounting(keys, reverse, order);
    } else {
        orderByComparing(keys, reverse, order);
    }
}

}  // namespace tarvik
