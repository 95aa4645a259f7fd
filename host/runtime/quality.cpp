// SPDX-License-Identifier: Apache-2.0
#include "quality.h"

#include "comm_loop.h"

#include <algorithm>

namespace tarvik::host {

const char *qualityName(Quality q) {
    switch (q) {
    case Quality::neverRead: return "never read";
    case Quality::good: return "good";
    case Quality::stale: return "stale";
    case Quality::writePending: return "write pending";
    case Quality::failed: return "failed";
    }
    return "never read";
}

namespace {

// Address text to a register number for well-formed text, by the same
// rules as the driver's conversion.
int64_t registerNumber(int regType, const QString &text) {
    switch (regType) {
    case 0: case 1: case 4: case 5: return text.toLongLong(nullptr, 16);
    case 2: case 3:
        if (text.size() == 1) return text.toLongLong(nullptr, 16);
        return text.left(text.size() - 1).toLongLong() * 16 + text.right(1).toLongLong(nullptr, 16);
    default: return text.toLongLong();
    }
}

}  // namespace

Span variableSpan(const HostConfig &config, const VariableConfig &var) {
    int64_t n = registerNumber(var.regType, var.address);
    Span s;
    s.area = var.regType & 3;
    s.station = config.multiStation ? config.stationOf(var) : 0;
    s.begin = tarvik::isBitView(var.regType) ? n : n * 16;
    s.end = s.begin + (tarvik::isBitView(var.regType) ? var.count : var.count * 16);
    return s;
}

Span itemSpan(const VarItem &item, bool multiStation) {
    Span s;
    s.area = item.regType & 3;
    s.station = multiStation ? item.station : 0;
    // A bit write names a bit number; every other item whole words.
    bool bitWrite = item.isWrite == 1 && tarvik::isBitView(item.regType);
    s.begin = bitWrite ? int64_t(item.startAddress) : int64_t(item.startAddress) * 16;
    s.end = s.begin + (bitWrite ? 1 : int64_t(std::max(0, item.count)) * 16);
    return s;
}

QualityTracker::QualityTracker(const HostConfig &config)
    : multiStation_(config.multiStation), maxAgeMs_(config.maxAgeMs) {
    for (const auto &v : config.variables) {
        VarState st;
        st.span = variableSpan(config, v);
        st.pieces.push_back({st.span.begin, st.span.end});
        const int width = registersPerValue(v.format.type);
        if (tarvik::isWordView(v.regType) && v.format.type != DataFormat::none && width != 1 && v.count > 1) {
            st.valueWords = v.format.type == DataFormat::string ? 0 : width;
            st.covered.assign(size_t(v.count), false);
        }
        vars_.push_back(st);
    }
}

void QualityTracker::onResult(const VarItem &item, int status, int sourceList, int64_t nowMs) {
    // A good reply under a stale configTag stores nothing (as a rule), so
    // it refreshes nothing.
    if (status == tarvik::StatusCode::foreignGood) return;
    if (sourceList == tarvik::SourceList::write || item.isWrite != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const Span s = itemSpan(item, multiStation_);
    // Any record of a cyclic block, good or not, tells where the block lies.
    if (sourceList == tarvik::SourceList::cyclic) noteCyclicBlock(s);
    if (status != tarvik::StatusCode::retrying) onRead(s, !isFailureStatus(status), status, nowMs);
}

void QualityTracker::noteCyclicBlock(const Span &s) {
    for (VarState &v : vars_) {
        if (v.valueWords == 1 || !v.span.overlaps(s)) continue;
        const int64_t first = v.span.begin / 16, words = int64_t(v.covered.size());
        const int64_t lo = std::max(s.begin / 16, first) - first, hi = std::min(s.end / 16, first + words) - first;
        for (int64_t edge : {lo, hi}) {
            auto at = std::lower_bound(v.cuts.begin(), v.cuts.end(), edge);
            if (edge > 0 && edge < words && (at == v.cuts.end() || *at != edge)) v.cuts.insert(at, edge);
        }
        for (int64_t w = lo; w < hi && v.coveredWords < words; ++w) {
            v.coveredWords += !v.covered[size_t(w)];
            v.covered[size_t(w)] = true;
        }
    }
}

void QualityTracker::onRead(const Span &s, bool good, int status, int64_t nowMs) {
    for (auto &v : vars_) {
        if (!v.span.overlaps(s)) continue;
        v.lastStatus = status;
        if (good) v.writeFailed = false;
        std::vector<Piece> next;
        for (const Piece &p : v.pieces) {
            // Cut the piece where the block begins and ends; update what lies inside.
            int64_t cuts[] = {p.begin, std::clamp(s.begin, p.begin, p.end), std::clamp(s.end, p.begin, p.end), p.end};
            for (int i = 0; i < 3; ++i) {
                if (cuts[i] == cuts[i + 1]) continue;
                Piece q = p;
                q.begin = cuts[i];
                q.end = cuts[i + 1];
                if (i == 1) {
                    if (good) q.lastGoodMs = nowMs;
                    q.failedSince = !good;
                }
                next.push_back(q);
            }
        }
        v.pieces.swap(next);
    }
}

void QualityTracker::onWriteQueued(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || size_t(index) >= vars_.size()) return;
    ++vars_[size_t(index)].pendingWrites;
    vars_[size_t(index)].writeFailed = false;
}

void QualityTracker::onWriteSettled(int index, bool written) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || size_t(index) >= vars_.size()) return;
    VarState &v = vars_[size_t(index)];
    v.pendingWrites = std::max(0, v.pendingWrites - 1);
    v.writeFailed = !written;  // a newer write written in full confirms the value
}

VariableQuality QualityTracker::quality(int index, int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    VariableQuality q;
    if (index < 0 || size_t(index) >= vars_.size()) return q;
    const VarState &v = vars_[size_t(index)];
    bool failedSince = false;
    q.lastGoodMs = INT64_MAX;
    for (const Piece &p : v.pieces) {
        q.lastGoodMs = std::min(q.lastGoodMs, p.lastGoodMs);
        failedSince = failedSince || p.failedSince;
    }
    q.lastStatus = v.lastStatus;
    q.ageMs = q.lastGoodMs < 0 ? -1 : nowMs - q.lastGoodMs;
    if (v.pendingWrites > 0) q.quality = Quality::writePending;
    else if (v.writeFailed) q.quality = Quality::failed;
    else if (q.lastGoodMs < 0) q.quality = failedSince ? Quality::failed : Quality::neverRead;
    else if (failedSince || q.ageMs > maxAgeMs_) q.quality = Quality::stale;
    else q.quality = Quality::good;
    return q;
}

SplitRead QualityTracker::splitRead(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SplitRead r;
    if (index < 0 || size_t(index) >= vars_.size() || vars_[size_t(index)].valueWords == 1) return r;
    const VarState &v = vars_[size_t(index)];
    const int64_t first = v.span.begin / 16, words = int64_t(v.covered.size());
    r.complete = v.coveredWords == words;
    int64_t from = 0;
    for (int64_t cut : v.cuts) {
        // A cut between two whole values tears neither.
        r.split = r.split || v.valueWords == 0 || cut % v.valueWords != 0;
        r.parts.push_back({first + from, first + cut - 1});
        from = cut;
    }
    r.parts.push_back({first + from, first + words - 1});
    if (!r.split) r.parts.clear();
    return r;
}

}  // namespace tarvik::host
