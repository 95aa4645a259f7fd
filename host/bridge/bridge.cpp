// SPDX-License-Identifier: Apache-2.0
#include "bridge.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cmath>

namespace tarvik::host::bridge {

namespace rt = tarvik::runtime;

namespace {

std::vector<int> stationsOf(const rt::Config &cfg) {
    std::vector<int> s;
    for (const auto &v : cfg.variables()) s.push_back(cfg.stationOf(v));
    return s;
}

}  // namespace

uint64_t RuntimeController::queueWrite(size_t index, const std::string &text, std::string *error) {
    const uint64_t ticket = c_.queueWrite(index, text, error);
    // The runtime names the variable first; the result's topic does here.
    const std::string name = c_.variable(index).name + ": ";
    if (!ticket && error && error->compare(0, name.size(), name) == 0) error->erase(0, name.size());
    return ticket;
}

Bridge::Bridge(const rt::Config &cfg, BridgeSettings settings, Outlet &out, Controller &ctl, int64_t nowMs)
    : vars_(cfg.variables()), writeMode_(cfg.settings().writeMode), maxAgeMs_(cfg.settings().maxAgeMs),
      s_(std::move(settings)), out_(out), ctl_(ctl), links_(stationsOf(cfg), nowMs), published_(vars_.size()),
      picked_(vars_.size(), 0), metricsAt_(nowMs) {
    for (const rt::Variable &v : vars_) topics_.push_back(varTopic(s_.prefix, cfg.stationOf(v), QString::fromStdString(v.name)));
    for (int i = int(vars_.size()) - 1; i >= 0; --i)  // the first of a name wins
        byStationAndName_.insert({cfg.stationOf(vars_[size_t(i)]), QString::fromStdString(vars_[size_t(i)].name)}, i);
}

void Bridge::onExchange(const rt::Exchange &x, int64_t nowMs, const std::string &connectError) {
    std::lock_guard<std::mutex> lock(trackMutex_);
    links_.onExchange(x, nowMs, connectError);
}

void Bridge::onMessage(const Incoming &in) {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    // Past maxInbox the network thread stops reading (see busy()), but one
    // read of the client library takes up to one packet per message still
    // waiting for its acknowledgement; so much more is kept. Only past that,
    // or past kMaxInboxBytes, is a set dropped unseen and counted, rather
    // than memory growing without bound.
    const size_t hardBound = s_.maxInbox + 4 * MqttClient::kMaxOutstanding;
    if (inbox_.size() >= hardBound || inboxBytes_ + size_t(in.payload.size()) > kMaxInboxBytes) {
        std::lock_guard<std::mutex> c(countersMutex_);
        ++counters_.inboxDropped;
        return;
    }
    inbox_.push_back(in);
    inboxBytes_ += size_t(in.payload.size());
    waiting_ = inbox_.size();
}

BridgeCounters Bridge::counters() const {
    std::lock_guard<std::mutex> lock(countersMutex_);
    return counters_;
}

bool Bridge::send(const QString &topic, const QByteArray &payload, bool retain, const QByteArray &corr) {
    bool ok = out_.publish(topic, payload, retain, corr);
    std::lock_guard<std::mutex> lock(countersMutex_);
    ++(ok ? counters_.published : counters_.publishFailed);
    return ok;
}

void Bridge::tick(int64_t nowMs, const rt::Counters &loop, uint64_t brokerReconnects) {
    if (republish_.exchange(false)) {
        // A new broker session: the broker may have lost every retained
        // message (a restart without persistence), so all go out again.
        if (send(statusTopic(), "online", true)) publishAllAgain();
        else republish_ = true;
    }
    // Only as many sets as there is room for their results: the rest wait,
    // and with them the reading from the broker, so that every set taken
    // is answered.
    std::deque<Incoming> sets;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        const size_t used = outbox_.size() + open_.size(), room = used < s_.maxOutbox ? s_.maxOutbox - used : 0;
        const size_t n = std::min(room, inbox_.size());
        sets.assign(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.begin() + long(n)));
        inbox_.erase(inbox_.begin(), inbox_.begin() + long(n));
        for (const Incoming &in : sets) inboxBytes_ -= size_t(in.payload.size());
        waiting_ = inbox_.size();
    }
    for (const Incoming &in : sets) handleSet(in, nowMs);
    collectWrites(nowMs);
    if (!out_.connected()) return;
    publishValues(nowMs);
    publishLinks();
    flushResults();
    if (nowMs - metricsAt_ >= s_.metricsMs) publishMetrics(nowMs, loop, brokerReconnects);
}

QString Bridge::refuseReason(int index, int station, const QString &name) const {
    if (index < 0) return QStringLiteral("no variable %1 at station %2").arg(name).arg(station);
    if (!vars_[size_t(index)].writable)
        return QStringLiteral("%1 is not writable (\"writable\": true in the configuration)").arg(name);
    if (writeMode_ != 2) return QStringLiteral("writeMode is %1: writes would change only the local copy").arg(writeMode_);
    return QString();
}

void Bridge::handleSet(const Incoming &in, int64_t nowMs) {
    int station = 0;
    QString name;
    {
        std::lock_guard<std::mutex> c(countersMutex_);
        ++counters_.sets;
    }
    if (!parseSetTopic(s_.prefix, in.topic, &station, &name)) {
        std::lock_guard<std::mutex> c(countersMutex_);
        ++counters_.refused;  // no result topic to answer on
        return;
    }
    const QString base = varTopic(s_.prefix, station, name);
    const int index = byStationAndName_.value({station, name}, -1);
    WriteResult refusal;
    refusal.seq = ++seq_;
    SetRequest req;
    if (in.oversized)
        refusal.reason = QStringLiteral("payload of %1 bytes, longer than 64 KiB").arg(in.size);
    else if (in.retained)
        refusal.reason = QStringLiteral("a retained set is not carried out: the broker would repeat it on "
                                        "every reconnect (publish sets without the retain flag)");
    else
        refusal.reason = refuseReason(index, station, name);
    std::string why;
    if (!refusal.reason.isEmpty())
        req.id = setRequestId(in.payload);  // without MQTT 5, the requester's one handle
    else if (parseSetPayload(vars_[size_t(index)], in.payload, &req, &refusal.reason) &&
             !ctl_.checkWrite(size_t(index), req.text.toStdString(), &why))
        refusal.reason = QString::fromStdString(why);
    refusal.id = req.id;
    if (refusal.reason.isEmpty() && open_.size() >= s_.maxPendingWrites)
        refusal.reason = QStringLiteral("too many writes in flight");
    if (refusal.reason.isEmpty()) {
        const uint64_t ticket = ctl_.queueWrite(size_t(index), req.text.toStdString(), &why);
        if (ticket > 0) return open_.push_back({refusal.seq, ticket, size_t(index), req.id, in.correlation});
        refusal.reason = QStringLiteral("the driver refused the write: ") + QString::fromStdString(why);
    }
    queueResult(base, refusal, in.correlation, nowMs);
}

void Bridge::queueResult(const QString &base, const WriteResult &r, const QByteArray &correlation, int64_t nowMs) {
    std::lock_guard<std::mutex> c(countersMutex_);
    if (r.outcome == WriteOutcome::refused) ++counters_.refused;
    else ++(r.outcome == WriteOutcome::written ? counters_.written : counters_.notWritten);
    if (outbox_.size() >= s_.maxOutbox) {
        outbox_.pop_front();
        ++counters_.outboxDropped;
    }
    outbox_.push_back({base + QStringLiteral("/result"), resultPayload(r, nowMs), correlation});
}

WriteResult Bridge::resultOf(const OpenSet &o, rt::WriteOutcome *outcome) const {
    using rt::WriteState;
    std::vector<rt::UnitState> units;
    const rt::WriteOutcome r = ctl_.writeOutcome(o.ticket, &units);
    if (outcome) *outcome = r;
    WriteResult w;
    w.seq = o.seq;
    w.id = o.id;
    w.units = int(units.size());
    w.unitsWritten = int(std::count(units.begin(), units.end(), rt::UnitState::written));
    bool replaced = !units.empty() && std::all_of(units.begin(), units.end(),
                                                  [](rt::UnitState u) { return u == rt::UnitState::replaced; });
    switch (r.state) {
    case WriteState::written: w.outcome = WriteOutcome::written; break;
    case WriteState::partlyWritten: w.outcome = WriteOutcome::partlyWritten; break;
    case WriteState::refused: w.outcome = WriteOutcome::refused; break;
    default: w.outcome = replaced ? WriteOutcome::replaced : WriteOutcome::dropped;
    }
    w.reason = r.state == WriteState::unknown ? QStringLiteral("no longer followed: too many writes since")
               : r.state == WriteState::written ? QString()
                                                : QString::fromStdString(r.text);
    return w;
}

void Bridge::collectWrites(int64_t nowMs) {
    for (auto it = open_.begin(); it != open_.end();) {
        rt::WriteOutcome r;
        const WriteResult w = resultOf(*it, &r);
        if (!r.final && r.state != rt::WriteState::unknown) {
            ++it;
            continue;
        }
        queueResult(topics_[it->var], w, it->correlation, nowMs);
        it = open_.erase(it);
    }
}

void Bridge::closeOpenSets(int64_t nowMs) {
    collectWrites(nowMs);
    for (const OpenSet &o : open_) {
        WriteResult r = resultOf(o);
        r.outcome = r.unitsWritten > 0 ? WriteOutcome::partlyWritten : WriteOutcome::dropped;
        r.reason = QStringLiteral("not confirmed: the bridge stopped before the controller answered");
        queueResult(topics_[o.var], r, o.correlation, nowMs);
    }
    open_.clear();
    if (out_.connected()) flushResults();
}

void Bridge::flushResults() {
    while (!outbox_.empty()) {
        const Result &r = outbox_.front();
        if (!send(r.topic, r.payload, false, r.correlation)) return;  // kept for the next connection
        outbox_.pop_front();
    }
}

// Marks rather than sends: the in-flight bound may stop a round part way,
// and what it held back goes out in the next rounds.
void Bridge::publishAllAgain() {
    for (Published &p : published_) p.again = true;
    lookAtAll_ = true;
    for (PublishedLink &l : linksPublished_) l.due = true;
}

bool Bridge::valueDue(size_t i, const VarSample &s, int64_t nowMs) const {
    const Published &p = published_[i];
    if (p.again || !p.any || p.quality != s.quality || nowMs - p.atMs >= s_.heartbeatMs) return true;
    if (p.raw == s.raw) return false;
    const double deadband = vars_[i].deadband;
    double was = 0, now = 0;
    if (deadband > 0 && scalarOf(p.json, &was) && scalarOf(s.json, &now))
        return std::fabs(now - was) >= deadband;
    return true;
}

VarSample Bridge::sample(size_t i) const {
    VarSample s = sampleOf(ctl_.value(i));
    // A value being written is not one until the controller has confirmed
    // it: the local copy already holds it, so the last published value
    // stands meanwhile.
    const Published &p = published_[i];
    if (s.quality == rt::Quality::writePending && p.any) s.raw = p.raw, s.json = p.json;
    return s;
}

void Bridge::publishValues(int64_t nowMs) {
    const std::vector<size_t> due = dueValues(nowMs);
    const int64_t bound = due.empty() ? 0 : ctl_.staleAfterMs();  // once a round: it takes a lock
    for (size_t k = 0; k < due.size(); ++k) {
        const size_t i = due[k];
        VarSample s = sample(i);
        if (s.quality == rt::Quality::good) nextAgeingMs_ = std::min(nextAgeingMs_, s.goodAtMs + bound + 1);
        if (!valueDue(i, s, nowMs)) continue;
        if (!send(topics_[i], valuePayload(s), true)) {
            // A round the in-flight bound cuts short goes on where it
            // stopped, so a broker slower than the changes cannot starve
            // the last variables.
            nextValue_ = i;
            held_.assign(due.begin() + long(k), due.end());
            return;
        }
        published(i, s, nowMs);
    }
    held_.clear();
}

void Bridge::published(size_t i, const VarSample &s, int64_t nowMs) {
    published_[i] = {true, false, s.raw, s.json, s.quality, nowMs};
    heartbeats_.push_back({nowMs, i});
    if (heartbeats_.size() > 2 * published_.size() + 64) {
        // Entries of values published again since: only the newest counts.
        std::deque<std::pair<int64_t, size_t>> kept;
        for (const auto &h : heartbeats_)
            if (published_[h.second].atMs == h.first) kept.push_back(h);
        heartbeats_.swap(kept);
    }
}

std::vector<size_t> Bridge::dueValues(int64_t nowMs) {
    const size_t n = vars_.size();
    std::vector<size_t> touched, due;
    bool all = false;
    changesCursor_ = ctl_.changes(changesCursor_, &touched, &all);
    if (all || lookAtAll_) {
        lookAtAll_ = false;
        for (size_t k = 0; k < n; ++k) due.push_back((nextValue_ + k) % n);
        return due;
    }
    // Those held back by the in-flight bound come again every tick until
    // the broker takes them: one allocation, not one per doubling.
    due.reserve(held_.size() + touched.size());
    auto pick = [&](size_t i) {
        if (i < n && !picked_[i]) picked_[i] = 1, due.push_back(i);
    };
    for (size_t i : held_) pick(i);
    for (size_t i : touched) pick(i);
    while (!heartbeats_.empty() && nowMs - heartbeats_.front().first >= s_.heartbeatMs) {
        const auto [atMs, i] = heartbeats_.front();
        heartbeats_.pop_front();
        if (published_[i].atMs == atMs) pick(i);
    }
    ageing(nowMs, &due);
    for (size_t i : due) picked_[i] = 0;
    return due;
}

// Ageing alone changes only the quality, and the journal leaves it out: at
// the first moment a good value may have turned stale, or when the bound
// moved, the values whose last good read crossed it (both ways, as the
// bound may grow) are looked at. A controller that cannot say which gets
// every good value looked at, then and every few seconds.
void Bridge::ageing(int64_t nowMs, std::vector<size_t> *due) {
    const int64_t bound = ctl_.staleAfterMs();
    if (nowMs < nextAgeingMs_ && bound == agedBound_) return;
    const int64_t before = nowMs - bound;
    std::vector<size_t> aged;
    int64_t next = INT64_MAX;
    auto pick = [&](size_t i) {
        if (!picked_[i]) picked_[i] = 1, due->push_back(i);
    };
    if (ctl_.readGoodBetween(std::min(agedBefore_, before), std::max(agedBefore_, before), &aged, &next)) {
        agedBefore_ = before;
        agedBound_ = bound;
        nextAgeingMs_ = next == INT64_MAX ? INT64_MAX : next + bound + 1;
        for (size_t i : aged) pick(i);
        return;
    }
    if (nowMs < nextAgeingMs_) return;
    nextAgeingMs_ = nowMs + 5000;
    for (size_t i = 0; i < vars_.size(); ++i)
        if (published_[i].quality == rt::Quality::good) pick(i);
}

void Bridge::publishLinks() {
    std::vector<LinkTracker::State> now;
    {
        std::lock_guard<std::mutex> lock(trackMutex_);
        now = links_.states();
    }
    if (linksPublished_.size() != now.size()) linksPublished_.assign(now.size(), PublishedLink());
    for (size_t i = 0; i < now.size(); ++i) {
        const auto &l = now[i];
        const PublishedLink &p = linksPublished_[i];
        if (!p.due && p.state.link == l.link && p.state.sinceMs == l.sinceMs && p.state.cause == l.cause) continue;
        QString topic = s_.prefix + '/' + QString::number(l.station) + QStringLiteral("/link");
        if (!send(topic, linkPayload(l.link, l.sinceMs, l.cause), true)) return;
        linksPublished_[i] = {l, false};
    }
}

// The pass against the stale bound; a pass longer than half of maxAgeMs
// widens the bound, which the metrics say with what shortens the pass.
void Bridge::addPassMetrics(QJsonObject &o) {
    const int64_t pass = ctl_.lastPassMs(), bound = ctl_.staleAfterMs();
    o.insert("passMs", double(pass));
    o.insert("staleAfterMs", double(std::max<int64_t>(bound, maxAgeMs_)));
    if (bound <= maxAgeMs_) return;
    o.insert("passNote", QString::asprintf("a pass takes %.1fs: values turn stale after %.1fs (twice the pass, above "
                                           "maxAgeMs %.1fs); a higher maxRate or maxBlockWords shortens it",
                                           double(pass) / 1000, double(bound) / 1000, double(maxAgeMs_) / 1000));
}

void Bridge::publishMetrics(int64_t nowMs, const rt::Counters &loop, uint64_t brokerReconnects) {
    double seconds = std::max<int64_t>(1, nowMs - metricsAt_) / 1000.0;
    QJsonObject statuses;
    for (const auto &[code, n] : loop.statusCounts) statuses.insert(QString::number(code), double(n));
    BridgeCounters c = counters();
    QJsonObject o{{"ts", isoTime(nowMs)},
                  // Frames sent, as watch counts them: 0 while the controller
                  // cannot be reached, though the loop still finishes requests.
                  {"requestRate", std::round((loop.sent - metricsSent_) / seconds * 10) / 10},
                  {"requests", double(loop.exchanges)},  // as read --json counts them
                  {"statusCounts", statuses},
                  {"controllerConnects", double(loop.connects)},
                  {"controllerConnectFailures", double(loop.connectFailures)},
                  {"controllerDuplicates", double(loop.duplicates)},  // replies seen twice, dropped
                  {"brokerReconnects", double(brokerReconnects)},
                  {"published", double(c.published)},
                  {"sets", double(c.sets)},
                  {"setsRefused", double(c.refused)},
                  {"setsWritten", double(c.written)},
                  {"setsNotWritten", double(c.notWritten)},
                  {"setsDroppedUnread", double(c.inboxDropped)},
                  {"resultsDropped", double(c.outboxDropped)}};
    addPassMetrics(o);
    if (!send(s_.prefix + QStringLiteral("/metrics"), QJsonDocument(o).toJson(QJsonDocument::Compact), false)) return;
    metricsAt_ = nowMs;
    metricsSent_ = loop.sent;
}

}  // namespace tarvik::host::bridge
