// SPDX-License-Identifier: Apache-2.0
#include "variable_index.h"

#include "driver_api.h"

#include <algorithm>

namespace tarvik::host {

// Turns variables and request items into bit ranges per area and station, then sorts those ranges
// so that an overlap search need not visit every variable. The result of firstUnits() goes to the
// constructor, which stores one span per variable and lets group() build the sorted lists. Word
// addresses are scaled by 16, so bit views and word views share one scale. A variable's position
// in the configuration is its index throughout.
Span variableSpan(const HostConfig &config, const VariableConfig &var, int firstUnit) {
    Span s;
    s.area = tarvik::areaOf(var.regType);
    s.station = config.multiStation ? config.stationOf(var) : 0;
    if (firstUnit < 0) return s;  // empty: overlaps nothing
    const bool bits = tarvik::isBitView(var.regType);
    s.begin = bits ? int64_t(firstUnit) : int64_t(firstUnit) * 16;
    s.end = s.begin + (bits ? int64_t(var.count) : int64_t(var.count) * 16);
    return s;
}

Span itemSpan(const VarItem &item, bool multiStation) {
    Span s;
    s.area = tarvik::areaOf(item.regType);
    s.station = multiStation ? item.station : 0;
    // A bit write names a bit number; every other item whole words.
    const bool bitWrite = item.isWrite == 1 && tarvik::isBitView(item.regType);
    // A bit write at address 35 covers bits 35 to 36 (end exclusive) whatever its count; a word
    // item at address 2 with count 3 covers 32 to 80.
    s.begin = bitWrite ? int64_t(item.startAddress) : int64_t(item.startAddress) * 16;
    s.end = s.begin + (bitWrite ? 1 : int64_t(std::max(0, item.count)) * 16);
    return s;
}

std::vector<int> firstUnits(const DriverApi &api, const HostConfig &config) {
    std::vector<int> units;
    units.reserve(size_t(config.variables.size()));
    for (const VariableConfig &v : config.variables) {
        QString text = v.address;
        units.push_back(api.PLCAddressChangeIntef(unsigned(v.regType), &text));
    }
    return units;
}

VariableIndex::VariableIndex(const HostConfig &config, const std::vector<int> &firstUnits) {
    const int n = config.variables.size();
    spans_.reserve(size_t(n));
    byName_.reserve(n);
    for (int i = 0; i < n; ++i) {
        const VariableConfig &v = config.variables[i];
        // A variable without a first unit gets -1 and so an empty span, which keeps the positions
        // in spans_ equal to the configuration's.
        spans_.push_back(variableSpan(config, v, i < int(firstUnits.size()) ? firstUnits[size_t(i)] : -1));
        if (!byName_.contains(v.name)) byName_.insert(v.name, i);
        byStation_[config.multiStation ? config.stationOf(v) : 0].push_back(i);
    }
    group(std::vector<bool>(size_t(n), true));
}

void VariableIndex::group(const std::vector<bool> &keep) {
    std::vector<int> order;
    for (size_t i = 0; i < spans_.size(); ++i)
        if (keep[i] && spans_[i].begin < spans_[i].end) order.push_back(int(i));
    // forEachOverlap() stops at the first begin past its range, so it needs this order; equal
    // begins stay in configuration order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return spans_[size_t(a)].begin < spans_[size_t(b)].begin; });
    for (int i : order) {
        const Span &s = spans_[size_t(i)];
        Group &g = groups_[key(s.area, s.station)];
        g.begin.push_back(s.begin);
        // The running maximum keeps maxEnd sorted for a binary search: spans 0-64, 16-32 and 48-80
        // give 64, 64, 80.
        g.maxEnd.push_back(std::max(s.end, g.maxEnd.empty() ? s.end : g.maxEnd.back()));
        g.index.push_back(i);
    }
}

const std::vector<int> &VariableIndex::atStation(int station) const {
    const auto it = byStation_.constFind(station);
    return it == byStation_.constEnd() ? none_ : *it;
}

}  // namespace tarvik::host
