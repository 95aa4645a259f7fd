// SPDX-License-Identifier: Apache-2.0
// Where each configured variable lies, found by name or by the registers a
// request covers in time that does not grow with the number of variables:
// an exchange touches only the variables its block serves.
#ifndef TARVIK_HOST_VARIABLE_INDEX_H
#define TARVIK_HOST_VARIABLE_INDEX_H

#include "config.h"

#include <QtCore/QHash>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarvik::host {

struct DriverApi;

// A register range as bit numbers of one area (word w is bits 16w..16w+15)
// at one station, so bit and word views of an area can be compared.
struct Span {
    int area = 0, station = 0;
    int64_t begin = 0, end = 0;
    bool overlaps(const Span &o) const {
        return area == o.area && station == o.station && begin < o.end && o.begin < end;
    }
};

// The registers a variable covers from its first unit (a bit number for the
// bit views, else a word number) as the driver converts its address; an
// address the driver refused (-1) covers nothing.
Span variableSpan(const HostConfig &config, const VariableConfig &var, int firstUnit);
// The registers a request item covers.
Span itemSpan(const VarItem &item, bool multiStation);

// Every variable's first unit, through the driver's own conversion
// (PLCAddressChangeIntef), so the host never re-implements its rules.
std::vector<int> firstUnits(const DriverApi &api, const HostConfig &config);

class VariableIndex {
public:
    VariableIndex() = default;
    // `firstUnits[i]`: variable i's first unit (firstUnits()).
    VariableIndex(const HostConfig &config, const std::vector<int> &firstUnits);

    // The same variables, searchable only where `keep(index)` holds.
    template <typename Keep> VariableIndex subset(Keep &&keep) const;

    int size() const { return int(spans_.size()); }
    const Span &span(int index) const { return spans_[size_t(index)]; }
    // The first variable of that name, or -1.
    int indexOf(const QString &name) const { return byName_.value(name, -1); }
    // fn(index) for every variable whose registers overlap `s`. *hint, if
    // given, is where the caller's last search ended: blocks met in address
    // order, as a pass reads them, start there without a binary search.
    template <typename F> void forEachOverlap(const Span &s, F &&fn, size_t *hint = nullptr) const;
    // Every variable of one station, numbered as in Span (0 for all of
    // them with one station).
    const std::vector<int> &atStation(int station) const;

private:
    // The variables of one area at one station, by first bit; maxEnd[i] is
    // the furthest end among the first i + 1, so a search can start at the
    // first one that may reach the range.
    struct Group {
        std::vector<int64_t> begin, maxEnd;
        std::vector<int> index;
    };
    static int64_t key(int area, int station) { return int64_t(station) * 4 + area; }
    void group(const std::vector<bool> &keep);

    std::vector<Span> spans_;
    QHash<QString, int> byName_;
    QHash<int64_t, Group> groups_;
    QHash<int, std::vector<int>> byStation_;
    std::vector<int> none_;
};

template <typename Keep> VariableIndex VariableIndex::subset(Keep &&keep) const {
    VariableIndex out;
    out.spans_ = spans_;
    std::vector<bool> kept(spans_.size());
    for (size_t i = 0; i < spans_.size(); ++i) kept[i] = keep(int(i));
    out.group(kept);
    return out;
}

template <typename F> void VariableIndex::forEachOverlap(const Span &s, F &&fn, size_t *hint) const {
    const auto it = groups_.constFind(key(s.area, s.station));
    if (it == groups_.constEnd() || s.begin >= s.end) return;
    const Group &g = *it;
    const std::vector<int64_t> &maxEnd = g.maxEnd;
    // maxEnd never falls, so every variable before the first whose maxEnd
    // passes s.begin ends by s.begin; a hint that is that place is taken.
    size_t i = hint ? *hint : 0;
    if (!hint || i > maxEnd.size() || (i > 0 && maxEnd[i - 1] > s.begin) || (i < maxEnd.size() && maxEnd[i] <= s.begin))
        i = size_t(std::upper_bound(maxEnd.begin(), maxEnd.end(), s.begin) - maxEnd.begin());
    // Copies: fn's stores might alias `s`, which would then be read again.
    const int64_t begin = s.begin, end = s.end;
    const size_t n = g.begin.size();
    for (; i < n && g.begin[i] < end; ++i)
        if (spans_[size_t(g.index[i])].end > begin) fn(g.index[i]);
    if (hint) *hint = i;
}

}  // namespace tarvik::host

#endif
