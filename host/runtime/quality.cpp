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

QualityTracker::QualityTracker(const HostConfig &config, const VariableIndex &index)
    : multiStation_(config.multiStation), maxAgeMs_(config.maxAgeMs), index_(index) {
    vars_.reserve(size_t(config.variables.size()));
    for (int i = 0; i < config.variables.size(); ++i) {
        const VariableConfig &v = config.variables[i];
        VarState st;
        const Span span = i < index.size() ? index.span(i) : Span{};
        st.pieces.push_back({span.begin, span.end});
        const int width = registersPerValue(v.format.type);
        if (tarvik::isWordView(v.regType) && v.format.type != DataFormat::none && width != 1 && v.count > 1) {
            st.valueWords = v.format.type == DataFormat::string ? 0 : width;
            st.covered.assign(size_t(v.count), false);
        }
        vars_.push_back(st);
    }
    goodMs_.assign(vars_.size(), -1);
    wide_ = index.subset([this](int i) { return vars_[size_t(i)].valueWords != 1; });
}

void QualityTracker::onResult(const VarItem &item, int status, int sourceList, int64_t nowMs, bool sameBytes) {
    // A good reply under a stale configTag stores nothing (as a rule), so
    // it refreshes nothing.
    if (status == tarvik::StatusCode::foreignGood) return;
    if (sourceList == tarvik::SourceList::write || item.isWrite != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++seq_;
    const Span s = itemSpan(item, multiStation_);
    // Any record of a cyclic block, good or not, tells where the block lies.
    if (sourceList == tarvik::SourceList::cyclic) noteCyclicBlock(s);
    if (status != tarvik::StatusCode::retrying) onRead(s, !isFailureStatus(status), status, nowMs, sameBytes);
}

void QualityTracker::noteCyclicBlock(const Span &s) {
    wide_.forEachOverlap(s, [&](int i) {
        VarState &v = vars_[size_t(i)];
        const int64_t first = index_.span(i).begin / 16, words = int64_t(v.covered.size());
        const int64_t lo = std::max(s.begin / 16, first) - first, hi = std::min(s.end / 16, first + words) - first;
        for (int64_t edge : {lo, hi}) {
            auto at = std::lower_bound(v.cuts.begin(), v.cuts.end(), edge);
            if (edge > 0 && edge < words && (at == v.cuts.end() || *at != edge)) v.cuts.insert(at, edge);
        }
        for (int64_t w = lo; w < hi && v.coveredWords < words; ++w) {
            v.coveredWords += !v.covered[size_t(w)];
            v.covered[size_t(w)] = true;
        }
    });
}

// Good before this read under any bound (maxAgeMs is the smallest one),
// with nothing pending: the read changes its age only. `p` is the
// variable's one piece, whole inside the block.
inline bool QualityTracker::unchangedByRead(const VarState &v, const Piece &p, int status, int64_t nowMs,
                                            uint64_t lostSeq) const {
    return v.lastStatus == status && v.pendingWrites <= 0 && !v.writeFailed && p.lastGoodMs >= 0 && !p.failedSince &&
           p.goodSeq > lostSeq && nowMs - p.lastGoodMs <= maxAgeMs_;
}

void QualityTracker::onRead(const Span &s, bool good, int status, int64_t nowMs, bool sameBytes) {
    const bool quiet = sameBytes && good;
    const uint64_t lostSeq = quiet ? linkLostSeq_.value(s.station, 0) : 0, seq = seq_;
    // By value: the stores below might alias a reference, read again each time.
    const int64_t begin = s.begin, end = s.end;
    index_.forEachOverlap(s, [=, &s](int i) {
        VarState &v = vars_[size_t(i)];
        Piece &p = v.pieces.front();
        // Most variables lie whole inside the block: no piece to cut.
        const bool whole = v.pieces.size() == 1 && begin <= p.begin && end >= p.end;
        // A front end redoes only the journal's variables: one read again
        // with the same bytes and still good shows nothing new, and at
        // plant scale journalling every read would make it redo them all.
        if (!(quiet && whole && unchangedByRead(v, p, status, nowMs, lostSeq))) touched(i);
        v.lastStatus = status;
        if (good) v.writeFailed = false;
        if (!whole) return mark(i, s, good, nowMs);
        if (good) p.lastGoodMs = goodMs_[size_t(i)] = nowMs, p.goodSeq = seq;
        p.failedSince = !good;
    }, &readHint_);
}

// Cuts the variable's pieces where `s` begins and ends and updates what lies
// inside; a block that covers a piece whole needs no cut.
void QualityTracker::mark(int index, const Span &s, bool good, int64_t nowMs) {
    VarState &v = vars_[size_t(index)];
    int64_t &oldest = goodMs_[size_t(index)];
    auto update = [&](Piece &q) {
        if (good) {
            q.lastGoodMs = nowMs;
            q.goodSeq = seq_;
        }
        q.failedSince = !good;
    };
    if (v.pieces.size() == 1 && s.begin <= v.pieces[0].begin && s.end >= v.pieces[0].end) {
        update(v.pieces[0]);
        oldest = v.pieces[0].lastGoodMs;
        return;
    }
    std::vector<Piece> next;
    for (const Piece &p : v.pieces) {
        int64_t cuts[] = {p.begin, std::clamp(s.begin, p.begin, p.end), std::clamp(s.end, p.begin, p.end), p.end};
        for (int i = 0; i < 3; ++i) {
            if (cuts[i] == cuts[i + 1]) continue;
            Piece q = p;
            q.begin = cuts[i];
            q.end = cuts[i + 1];
            if (i == 1) update(q);
            next.push_back(q);
        }
    }
    v.pieces.swap(next);
    oldest = INT64_MAX;
    for (const Piece &p : v.pieces) oldest = std::min(oldest, p.lastGoodMs);
}

void QualityTracker::onWriteQueued(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || size_t(index) >= vars_.size()) return;
    ++vars_[size_t(index)].pendingWrites;
    vars_[size_t(index)].writeFailed = false;
    touched(index);
}

void QualityTracker::onWriteSettled(int index, bool written, const Span &covered, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || size_t(index) >= vars_.size()) return;
    VarState &v = vars_[size_t(index)];
    v.pendingWrites = std::max(0, v.pendingWrites - 1);
    v.writeFailed = !written;  // a newer write written in full confirms the value
    touched(index);
    if (!written) return;
    // The controller holds what was written: the registers it covered (of
    // every variable over them) are as new as the confirmation.
    ++seq_;
    index_.forEachOverlap(covered, [&](int i) {
        touched(i);
        mark(i, covered, true, nowMs);
    });
}

void QualityTracker::onLinkLost(int station) {
    std::lock_guard<std::mutex> lock(mutex_);
    linkLostSeq_[multiStation_ ? station : 0] = ++seq_;
    touchedAll();
}

uint64_t QualityTracker::changes(uint64_t cursor, std::vector<int> *out, bool *all) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (journal_.empty()) {
        // Room for a few passes' worth of blocks between two calls.
        journal_.resize(std::clamp<size_t>(4 * vars_.size(), 1024, size_t(1) << 16));
        touchedAll();
    }
    *all = cursor == 0 || journalHead_ - cursor > journal_.size();
    if (!*all)
        for (uint64_t k = cursor; k < journalHead_; ++k) out->push_back(journal_[size_t(k % journal_.size())]);
    return journalHead_;
}

int64_t QualityTracker::readGoodBetween(int64_t sinceMs, int64_t beforeMs, std::vector<int> *out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t next = INT64_MAX;
    for (size_t i = 0; i < goodMs_.size(); ++i) {
        const int64_t t = goodMs_[i];
        if (t >= beforeMs) next = std::min(next, t);
        else if (t >= sinceMs && t >= 0) out->push_back(int(i));
    }
    return next;
}

void QualityTracker::setPassMs(int64_t passMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    passMs_ = std::max<int64_t>(0, passMs);
}

int64_t QualityTracker::staleAfterMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max(maxAgeMs_, 2 * passMs_);
}

VariableQuality QualityTracker::quality(int index, int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    VariableQuality q;
    if (index < 0 || size_t(index) >= vars_.size()) return q;
    const VarState &v = vars_[size_t(index)];
    bool failedSince = false;
    uint64_t goodSeq = UINT64_MAX;
    q.lastGoodMs = INT64_MAX;
    for (const Piece &p : v.pieces) {
        q.lastGoodMs = std::min(q.lastGoodMs, p.lastGoodMs);
        goodSeq = std::min(goodSeq, p.goodSeq);
        failedSince = failedSince || p.failedSince;
    }
    // The link went down after its oldest part was last read.
    const bool linkLost = goodSeq < linkLostSeq_.value(index_.span(index).station, 0);
    q.lastStatus = v.lastStatus;
    q.ageMs = q.lastGoodMs < 0 ? -1 : nowMs - q.lastGoodMs;
    if (v.pendingWrites > 0) q.quality = Quality::writePending;
    else if (v.writeFailed) q.quality = Quality::failed;
    else if (q.lastGoodMs < 0) q.quality = failedSince ? Quality::failed : Quality::neverRead;
    else if (failedSince || linkLost || q.ageMs > std::max(maxAgeMs_, 2 * passMs_)) q.quality = Quality::stale;
    else q.quality = Quality::good;
    return q;
}

SplitRead QualityTracker::splitRead(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SplitRead r;
    if (index < 0 || size_t(index) >= vars_.size() || vars_[size_t(index)].valueWords == 1) return r;
    const VarState &v = vars_[size_t(index)];
    const int64_t first = index_.span(index).begin / 16, words = int64_t(v.covered.size());
    r.followed = true;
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
