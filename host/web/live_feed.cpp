// SPDX-License-Identifier: Apache-2.0
#include "live_feed.h"

#include "json_text.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace tarvik::web {

using tarvik::runtime::Quality;

namespace {

// A variable's value as one number for the trend; NaN for text, arrays and
// values that are not good now.
double trendNumber(const tarvik::runtime::Value &v) {
    // A value whose write is still pending counts as good here, so the trend has no gap while a
    // write is under way.
    if (!v.known || (v.quality != Quality::good && v.quality != Quality::writePending)) return NAN;
    const std::string &j = v.json;
    const size_t at = !j.empty() && j[0] == '"' ? 1 : 0;  // a 64-bit integer comes as a string of digits
    // strtod alone would also take "nan", "inf" and leading spaces, so the first character must be
    // a digit or a minus sign. This also turns away true, false and arrays.
    if (at >= j.size() || !(j[at] == '-' || (j[at] >= '0' && j[at] <= '9'))) return NAN;
    char *end = nullptr;
    const double d = strtod(j.c_str() + at, &end);
    // The number must reach the end of the text, or the closing quote if it began with one: "12
    // rpm" stops at the space and gives NaN.
    return end && (*end == '\0' || (at && *end == '"')) ? d : NAN;
}

// Writes three comma-separated fields without brackets, because update rows and snapshot rows put
// different fields in front of them. A negative quality is the starting state of Seen, before any
// value was taken over.
void appendSeen(std::string *out, const std::string &text, int quality, int64_t ts) {
    appendJsonString(out, text);
    out->push_back(',');
    appendJsonString(out, quality < 0 ? "never read" : tarvik::runtime::qualityName(Quality(quality)));
    out->append(",").append(std::to_string(ts));
}

}  // namespace

LinkState linkFromCounters(const tarvik::runtime::Counters &c) {
    LinkState s;
    s.up = c.replies > 0 && c.failuresInARow == 0 && c.connectFailuresInARow == 0;
    // Until the first exchange or failed connection there is nothing to judge by, so the link is
    // "starting" rather than "offline".
    s.text = s.up ? "online" : c.exchanges == 0 && c.connectFailures == 0 ? "starting" : "offline";
    if (!s.up) s.cause = !c.lastCause.empty() ? c.lastCause : c.lastError;
    return s;
}

// The owner's own judgement wins when it supplies a link function; the counters are the fallback.
LinkState linkOf(const ControllerEntry &e) {
    return e.link ? e.link() : linkFromCounters(e.controller->counters());
}

// Controllers and variables are addressed by position from here on, in update rows, snapshots and
// the trend store alike. seen is sized once, and the trend store is reset to the same shape, so
// one (c, i) pair fits both.
LiveFeed::LiveFeed(std::vector<ControllerEntry> controllers, TrendStore *trend, Options options)
    : trend_(trend), options_(options) {
    std::vector<size_t> sizes;
    for (ControllerEntry &e : controllers) {
        Ctl c;
        c.seen.resize(e.controller->variableCount());
        sizes.push_back(c.seen.size());
        c.entry = std::move(e);
        ctls_.push_back(std::move(c));
    }
    if (trend_) trend_->reset(sizes);
}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
LiveFeed::~LiveFeed() { stop(); }

void LiveFeed::start() {
    // A second start while the thread exists does nothing; after stop has joined it, start can run
    // it again.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void LiveFeed::stop() {
    {
        // The flag is set under the mutex so that a waiter between testing its condition and going
        // to sleep cannot miss the wake-up. The lock is dropped before the join, since the thread
        // needs it to leave run.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void LiveFeed::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // tick takes mutex_ itself and the mutex is not recursive, so it must be free during the
        // call.
        lock.unlock();
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        tick(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
        lock.lock();
        // publish notifies the same condition variable; waiting on stopping_ keeps that from
        // cutting the pause short. The pause comes after the work, so a full period is tickMs plus
        // the time tick took.
        changed_.wait_for(lock, std::chrono::milliseconds(options_.tickMs), [this] { return stopping_; });
    }
}

void LiveFeed::tick(int64_t nowMs) {
    // nextTrendMs_ starts at 0, so the first tick samples. The next time is counted from the
    // actual tick: with an interval of 1000, a sample due at 6000 but taken at 6100 makes the next
    // due at 7100.
    const bool sample = trend_ && trend_->points() > 0 && nowMs >= nextTrendMs_;
    if (sample) {
        trend_->begin(nowMs);
        nextTrendMs_ = nowMs + options_.trendIntervalMs;
    }
    std::string values, summaries;
    for (size_t c = 0; c < ctls_.size(); ++c) {
        scanValues(c, nowMs, sample, &values);
        scanSummary(c, nowMs, &summaries);
    }
    if (sample) trend_->end();
    // A tick without changes publishes nothing and uses up no sequence number.
    if (values.empty() && summaries.empty()) return;
    // The number in the text and the increment in publish must agree, so both happen under one
    // lock. A snapshot taken between the scans and this point may hold the new values under the
    // old number; its client then gets them again in this batch, which does no harm because rows
    // carry whole values, not differences.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string batch = "event: update\ndata: {\"seq\":" + std::to_string(seq_ + 1) +
                        ",\"now\":" + std::to_string(nowMs) + ",\"controllers\":[" + summaries +
                        "],\"values\":[" + values + "]}\n\n";
    publish(std::move(batch));
}

// Appends [controller, index, text, quality, time] for each variable whose
// text or quality changed, or whose good time is due to be re-sent.
bool LiveFeed::scanValues(size_t c, int64_t nowMs, bool sampleTrend, std::string *out) {
    Ctl &ctl = ctls_[c];
    const bool before = !out->empty();
    for (size_t i = 0; i < ctl.seen.size(); ++i) {
        const tarvik::runtime::Value v = ctl.entry.controller->value(i);
        // Sampling comes before the change test, so a steady value still gets its trend points.
        if (sampleTrend) {
            const double d = trendNumber(v);
            if (!std::isnan(d)) trend_->set(c, i, d);
        }
        Seen &s = ctl.seen[i];
        const int q = int(v.quality);
        // With tsRefreshMs at 2000, a value read anew every 200 ms with the same text, last sent
        // at 10000, is sent again at 12000 and not on each tick.
        const bool refresh = v.timestampMs != s.ts && nowMs - s.sentTs >= options_.tsRefreshMs;
        if (v.text == s.text && q == s.quality && !refresh) continue;
        // The comparison above needs no lock because seen is written by tick alone. The lock is
        // for snapshot, which reads it from other threads, and is taken just for variables that
        // changed.
        std::lock_guard<std::mutex> lock(mutex_);
        s.text = v.text;
        s.unit = v.unit;
        s.quality = q;
        s.ts = v.timestampMs;
        s.sentTs = nowMs;
        if (!out->empty()) out->push_back(',');
        out->append("[").append(std::to_string(c)).append(",").append(std::to_string(i)).append(",");
        appendSeen(out, s.text, s.quality, s.ts);
        out->push_back(']');
    }
    return out->empty() != before;
}

// The controller's link, rate and last error, when they changed; the rate
// is taken once a second.
bool LiveFeed::scanSummary(size_t c, int64_t nowMs, std::string *out) {
    Ctl &ctl = ctls_[c];
    const tarvik::runtime::Counters counters = ctl.entry.controller->counters();
    Summary s = ctl.summary;
    // The link function belongs to the owner, so it is called before mutex_ is taken; the result
    // is built in a copy and stored in one step.
    s.link = linkOf(ctl.entry);
    s.lastError = counters.lastError;
    if (ctl.rateAtMs < 0 || nowMs - ctl.rateAtMs >= 1000) {
        // The first pass just sets the base. Later, 50 more requests sent over 1250 ms give 50 *
        // 1000 / 1250 = 40 a second; between measurements the copied summary keeps the previous
        // rate.
        if (ctl.rateAtMs >= 0)
            s.rate = double(counters.sent - ctl.lastSent) * 1000.0 / double(nowMs - ctl.rateAtMs);
        ctl.lastSent = counters.sent;
        ctl.rateAtMs = nowMs;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ctl.summary = s;
    std::string json;
    appendController(&json, c);
    // The text itself is compared, so what the page would not see does not count as a change:
    // rates of 12.31 and 12.34 both print as 12.3.
    if (json == ctl.summaryJson) return false;
    ctl.summaryJson = json;
    if (!out->empty()) out->push_back(',');
    out->append(json);
    return true;
}

// {"i", "name", "link", "up", "cause", "since", "rate", "lastError"}; mutex_ held.
void LiveFeed::appendController(std::string *out, size_t c) const {
    const Ctl &ctl = ctls_[c];
    const Summary &s = ctl.summary;
    out->append("{\"i\":").append(std::to_string(c)).append(",\"name\":");
    appendJsonString(out, ctl.entry.name);
    out->append(",\"link\":");
    appendJsonString(out, s.link.text);
    out->append(s.link.up ? ",\"up\":true,\"cause\":" : ",\"up\":false,\"cause\":");
    appendJsonString(out, s.link.cause);
    out->append(",\"since\":").append(std::to_string(s.link.sinceMs)).append(",\"rate\":");
    appendJsonNumber(out, std::round(s.rate * 10) / 10);
    out->append(",\"lastError\":");
    appendJsonString(out, s.lastError);
    out->push_back('}');
}

// Called with mutex_ held. The last element of batches_ is batch seq_, and the numbers run without
// gaps; next relies on this to find a batch by its position.
void LiveFeed::publish(std::string &&batch) {
    batches_.push_back(std::make_shared<const std::string>(std::move(batch)));
    ++seq_;
    while (batches_.size() > options_.keptBatches) batches_.pop_front();
    changed_.notify_all();
}

// Takes mutex_, so the caller must not hold it. State and sequence number are read under the same
// lock, so the batches after *seq continue from just this state.
std::string LiveFeed::snapshot(uint64_t *seq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string out = "event: snapshot\ndata: {\"seq\":" + std::to_string(seq_) + ",\"now\":" +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
                      (options_.writes ? ",\"writes\":true" : ",\"writes\":false") + ",\"controllers\":[";
    for (size_t c = 0; c < ctls_.size(); ++c) {
        if (c) out.push_back(',');
        appendController(&out, c);
        out.pop_back();  // the variables go inside the controller's object
        out.append(",\"variables\":[");
        const Ctl &ctl = ctls_[c];
        for (size_t i = 0; i < ctl.seen.size(); ++i) {
            const tarvik::runtime::Variable &var = ctl.entry.controller->variable(i);
            const Seen &s = ctl.seen[i];
            // A row is [name, station, unit, writable, text, quality, time]. It carries no index:
            // its place in the array is the index that update rows use.
            out.append(i ? ",[" : "[");
            appendJsonString(&out, var.name);
            out.append(",").append(std::to_string(ctl.entry.controller->config().stationOf(var))).append(",");
            appendJsonString(&out, s.unit);
            out.append(var.writable ? ",1," : ",0,");
            appendSeen(&out, s.quality < 0 ? "-" : s.text, s.quality, s.ts);
            out.push_back(']');
        }
        out.append("]}");
    }
    out.append("]}\n\n");
    *seq = seq_;
    return out;
}

bool LiveFeed::next(uint64_t *seq, std::string *out, int waitMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // A time-out with nothing new returns true and leaves *out untouched, so an empty result does
    // not mean the feed has stopped.
    changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stopping_ || seq_ > *seq; });
    if (stopping_) return false;
    if (seq_ == *seq) return true;
    // With seq_ at 100 and 64 kept batches, oldest is 37. A client at 36 still gets 37 to 100; one
    // at 35 has lost batch 36 and gets a snapshot.
    const uint64_t oldest = seq_ - batches_.size() + 1;
    if (*seq + 1 < oldest) {
        // snapshot locks mutex_ again, so it is released first; snapshot then sets *seq to the
        // state it wrote.
        lock.unlock();
        out->append(snapshot(seq));
        return true;
    }
    for (uint64_t s = *seq + 1; s <= seq_; ++s) out->append(*batches_[size_t(s - oldest)]);
    *seq = seq_;
    return true;
}

std::vector<LiveFeed::Summary> LiveFeed::summaries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Summary> out;
    for (const Ctl &c : ctls_) out.push_back(c.summary);
    return out;
}

}  // namespace tarvik::web
