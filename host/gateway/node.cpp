// SPDX-License-Identifier: Apache-2.0
#include "node.h"

#include "set_request.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarvik::gateway {

using tarvik::runtime::Quality;

namespace {

// Joins one controller to the broker in both directions. Outwards, the communication thread
// reports exchanges to onExchange, which updates the link under linkMutex_ and counts them; tick,
// on the main thread, sees the count move and publishes the values that are due, then the link.
// Inwards, onSet checks a request and queues the write, collectWrites picks up the outcome later,
// and the result waits in the outbox until flushResults can send it. published_ holds what the
// broker was last given and so decides what is due. open must succeed before start.
bool goodStatus(int s) { return s == 1 || s == 100; }

// A link holds through this long a run of failed exchanges: three
// time-outs, and never less than three seconds.
int64_t holdFor(const tarvik::runtime::Settings &s) { return std::max<int64_t>(3000, 3LL * s.timeoutMs); }

// QJsonDocument takes an array or an object at the top, not a bare string, so the text is escaped
// inside a one-element array and the two brackets are cut off.
std::string jsonString(const std::string &s) {
    const QByteArray a = QJsonDocument(QJsonArray{QString::fromStdString(s)}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2).toStdString();
}

std::string rawText(const std::vector<int> &raw) {
    std::string t = "[";
    for (size_t i = 0; i < raw.size(); ++i) t += (i ? "," : "") + std::to_string(raw[i]);
    return t + "]";
}

// A single number of a value's JSON, for the deadband; false for others.
bool scalar(const std::string &json, double *out) {
    if (json.empty() || json == "null" || json[0] == '"' || json[0] == '[') return false;
    char *end = nullptr;
    *out = std::strtod(json.c_str(), &end);
    // The whole text must be a number: for true or false strtod stops at the first letter, so *end
    // is not the terminator and bits get no deadband.
    return end && *end == '\0';
}

// The value as dashboards take it: a variable with a data format as the
// runtime gives it; otherwise a bit true/false and a word a number (signed
// when displayed so), several of them an array.
std::string valueJson(const tarvik::runtime::Variable &var, const tarvik::runtime::Value &v) {
    if (!v.known || v.timestampMs <= 0) return "null";
    if (!var.format.empty()) return v.json;
    const bool bits = var.regType >= 0 && var.regType <= 3;
    auto unit = [&](int raw) {
        if (bits) return std::string(raw ? "true" : "false");
        // The cast reads the word as 16-bit two's complement: raw 65535 gives -1 when displayed
        // signed and 65535 otherwise.
        return std::to_string(var.display == "signed" ? int(int16_t(raw)) : raw);
    };
    if (v.raw.size() == 1) return unit(v.raw[0]);
    std::string t = "[";
    for (size_t i = 0; i < v.raw.size(); ++i) t += (i ? "," : "") + unit(v.raw[i]);
    return t + "]";
}

}  // namespace

// The outlet is kept by reference and must outlive the node. The link's time 0 only fills the
// member until start() puts in the real one.
Node::Node(ControllerSpec spec, NodeSettings settings, bridge::Outlet &out, LogFn log)
    : spec_(std::move(spec)), s_(std::move(settings)), out_(out), log_(std::move(log)),
      link_(0, holdFor(spec_.config.settings())) {}

Node::~Node() {
    // The thread's hook uses the link, its mutex and the exchange counter, which are declared
    // after ctl_ and so destroyed before it. The thread has to end while they still exist.
    if (ctl_) ctl_->stop();
}

bool Node::open(const std::shared_ptr<tarvik::runtime::Driver> &driver, QString *error) {
    std::string why;
    ctl_ = tarvik::runtime::Controller::open(driver, spec_.config, &why);
    if (!ctl_) return *error = QString::fromStdString(why), false;
    // Set before start(), so the first exchange is seen too. The hook holds this, so the node must
    // stay at its address, one reason it cannot be copied.
    ctl_->setExchangeHook([this](const tarvik::runtime::Exchange &x) { onExchange(x); });
    for (size_t i = 0; i < ctl_->variableCount(); ++i) {
        const auto &v = ctl_->variable(i);
        // onSet looks up with the same key, so both must build it alike: station 1 and variable
        // temp give "1/temp".
        byTopic_.insert(QString::number(spec_.config.stationOf(v)) + '/' + QString::fromStdString(v.name), int(i));
    }
    published_.assign(ctl_->variableCount(), Published());
    return true;
}

void Node::start(int64_t nowMs) {
    startedMs_ = metricsAtMs_ = nowMs;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        // Dates the link from the real start. This must come before the thread runs, or it could
        // wipe out an exchange already reported.
        link_ = LinkState(nowMs, holdFor(spec_.config.settings()));
    }
    ctl_->start();
}

void Node::stop(int64_t nowMs) {
    if (!ctl_) return;
    ctl_->stop();
    // With the thread stopped no further answer will come, so closing turns every set still open
    // into a result, which goes out now if the broker is there.
    collectWrites(nowMs, true);
    if (out_.connected()) flushResults();
}

void Node::onExchange(const tarvik::runtime::Exchange &x) {
    std::string cause;
    if (!goodStatus(x.status)) {
        cause = "status " + std::to_string(x.status) + " (" + tarvik::runtime::statusName(x.status) + ")";
        if (!x.note.empty()) cause = x.note + ", " + cause;
    }
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        link_.onExchange(goodStatus(x.status), x.sent, cause, ctl_->nowMs());
    }
    // Called outside the lock, so a slow observer does not hold up the main thread in link(), and
    // one that calls link() itself does not deadlock.
    if (observer_) observer_(x);
    // Counted after the link has taken the exchange. The number only tells tick to look; the link
    // state itself is passed under the mutex.
    exchanges_.fetch_add(1, std::memory_order_relaxed);
}

Node::LinkView Node::link() const {
    std::lock_guard<std::mutex> lock(linkMutex_);
    return {link_.phase(), link_.sinceMs(), link_.cause(), link_.downForMs()};
}

QString Node::varTopic(size_t i) const {
    const auto &v = ctl_->variable(i);
    return topic() + '/' + QString::number(spec_.config.stationOf(v)) + '/' + QString::fromStdString(v.name);
}

bool Node::send(const QString &topic, const QByteArray &payload, bool retain, const QByteArray &corr) {
    const bool ok = out_.publish(topic, payload, retain, corr);
    ++(ok ? counters_.published : counters_.publishFailed);
    return ok;
}

void Node::republish() {
    // Only what was published before is marked. A variable without a first value keeps waiting
    // under the rules of valueDue, even across a new session.
    for (Published &p : published_) p.again = p.any;
    linkDue_ = true;
}

void Node::tick(int64_t nowMs, bool full, size_t budget) {
    if (removed_ || !ctl_) return;
    // Read before the values: an exchange that finishes during this tick raises the count past
    // seen and is picked up by the next one. Read afterwards, it could be marked as seen without
    // its values having gone out.
    const uint64_t seen = exchanges_.load(std::memory_order_relaxed);
    const bool changed = seen != seenExchanges_;
    seenExchanges_ = seen;
    // Runs without a broker as well: the runtime stops following a ticket after too many later
    // writes, so outcomes are fetched early and wait in the outbox.
    collectWrites(nowMs, false);
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        link_.onTime(nowMs);
    }
    const LinkView l = link();
    // Compares the phase only, so a new cause within the same phase is not logged, although
    // publishLink sends it while the link is down.
    if (l.phase != logged_.phase) logLink(l);
    if (!out_.connected()) return;
    if (changed || full || roundOpen_) publishValues(nowMs, budget);
    publishLink(l);
    flushResults();
}

// No blips: a variable not yet published in this run waits for a good read
// or a quality that says something (a failed read). "Never read" alone is
// told only once the staleness bound has passed since the start, so a
// restart does not overwrite a retained value with nothing a moment before
// the first read brings it back.
bool Node::valueDue(size_t i, const tarvik::runtime::Value &v, int64_t nowMs) const {
    const Published &p = published_[i];
    if (!p.any) {
        if (v.quality == Quality::writePending) return false;
        if (v.quality == Quality::neverRead) return nowMs - startedMs_ >= spec_.config.settings().maxAgeMs;
        return true;
    }
    // These three go out whatever the deadband says: a new session, a change of quality even with
    // the same value, and the heartbeat, which runs for each variable from its own last publish.
    if (p.again || p.quality != v.quality || nowMs - p.atMs >= s_.heartbeatMs) return true;
    const std::string json = valueJson(ctl_->variable(i), v);
    if (v.quality == Quality::writePending || p.json == json) return false;
    const double deadband = ctl_->variable(i).deadband;
    double was = 0, now = 0;
    // Measured from the last published value, not the last read one, so a slow drift still adds
    // up: with a deadband of 0.5 and 20.0 published, 20.25 waits and 20.5 goes out.
    if (deadband > 0 && scalar(p.json, &was) && scalar(json, &now)) return std::fabs(now - was) >= deadband;
    return true;
}

QByteArray Node::payload(size_t i, const tarvik::runtime::Value &v, const Published &p) const {
    // A value being written is not one until the controller confirms it: the
    // local copy holds it already, so the last published value stands.
    const bool hold = v.quality == Quality::writePending && p.any;
    // The same test as in valueJson, so a value that was never read goes out as null together with
    // an empty raw array.
    const bool has = v.known && v.timestampMs > 0;
    std::string t = "{\"value\":" + (hold ? p.json : valueJson(ctl_->variable(i), v));
    t += ",\"raw\":" + (hold ? p.raw : has ? rawText(v.raw) : std::string("[]"));
    const std::string &unit = ctl_->variable(i).unit;
    if (!unit.empty()) t += ",\"unit\":" + jsonString(unit);
    t += ",\"quality\":" + jsonString(tarvik::runtime::qualityName(v.quality));
    t += ",\"ts\":" + (v.timestampMs > 0 ? jsonString(bridge::isoTime(v.timestampMs).toStdString()) : "null");
    return QByteArray::fromStdString(t + "}");
}

void Node::publishValues(int64_t nowMs, size_t budget) {
    const size_t n = published_.size();
    // A round the budget or the broker's in-flight bound cuts short goes on
    // where it stopped, so the last variables are not starved.
    roundOpen_ = false;
    for (size_t k = 0, sent = 0; k < n; ++k) {
        const size_t i = (nextValue_ + k) % n;
        const tarvik::runtime::Value v = ctl_->value(i);
        if (!valueDue(i, v, nowMs)) continue;
        Published &p = published_[i];
        // The variable that did not go out is where the next round begins. With five variables due
        // and a budget of 2, the rounds begin at 0, 2 and 4. Its published_ entry is left as it
        // was, so it stays due.
        if (sent == budget || !send(varTopic(i), payload(i, v, p), true)) {
            nextValue_ = i;
            roundOpen_ = true;
            return;
        }
        ++sent;
        // While a write is pending the stored value is kept, as payload has just sent that one and
        // not the local copy. The stored quality does change, so the end of the write makes the
        // variable due again.
        if (v.quality != Quality::writePending || !p.any) {
            p.json = valueJson(ctl_->variable(i), v);
            p.raw = v.known && v.timestampMs > 0 ? rawText(v.raw) : "[]";
        }
        p.any = true;
        p.again = false;
        p.quality = v.quality;
        p.atMs = nowMs;
    }
}

QByteArray Node::linkPayload(const LinkView &l) {
    QJsonObject o{{"state", linkPhaseName(l.phase)}, {"since", bridge::isoTime(l.sinceMs)}};
    o.insert("cause", l.cause.empty() || l.phase == LinkPhase::online ? QJsonValue()
                                                                       : QJsonValue(QString::fromStdString(l.cause)));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void Node::publishLink(const LinkView &l) {
    // Nothing while starting: a restart does not flick the link (and what
    // shows it available) to down and back before the first reply.
    if (l.phase == LinkPhase::starting) return;
    const bool down = l.phase != LinkPhase::online;
    // While the link is down a new cause is news as well as a new phase; while online the cause is
    // not compared.
    if (!linkDue_ && l.phase == linkPublished_.phase && (!down || l.cause == linkPublished_.cause)) return;
    if (!send(topic() + "/link", linkPayload(l), true)) return;
    // Reached only after a successful send, so a link message that failed is due again at the next
    // tick.
    linkPublished_ = l;
    linkDue_ = false;
}

// One line a change; the hysteresis keeps a flaky link from flooding it.
void Node::logLink(const LinkView &l) {
    logged_ = l;
    if (l.phase == LinkPhase::online)
        log_(name(), l.downForMs > 0 ? QStringLiteral("link online again after %1 s down")
                                           .arg(double(l.downForMs) / 1000, 0, 'f', 1)
                                     : QStringLiteral("link online"));
    else if (l.phase != LinkPhase::starting)
        log_(name(), QStringLiteral("link %1: %2").arg(linkPhaseName(l.phase), QString::fromStdString(l.cause)));
}

void Node::publishRemoved(int64_t nowMs) {
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        link_.remove(nowMs);
    }
    // From here on tick returns at once and onSet refuses, so no later link message overwrites the
    // retained "removed".
    removed_ = true;
    const LinkView l = link();
    logLink(l);
    if (out_.connected()) send(topic() + "/link", linkPayload(l), true);
}

QString Node::refuseReason(int index, const bridge::Incoming &in, int station, const QString &name) const {
    if (in.retained)
        return QStringLiteral("a retained set is not carried out: the broker would repeat it on every reconnect "
                              "(publish sets without the retain flag)");
    // Has to come before the checks below, which use the index as an unsigned subscript: -1 would
    // become a huge one.
    if (index < 0) return QStringLiteral("no variable %1 at station %2").arg(name).arg(station);
    if (!ctl_->variable(size_t(index)).writable)
        return QStringLiteral("%1 is not writable (\"writable\": true in the configuration)").arg(name);
    if (spec_.config.settings().writeMode != 2)
        return QStringLiteral("writeMode is %1: writes would change only the local copy")
            .arg(spec_.config.settings().writeMode);
    // open_ shrinks only when collectWrites finds an outcome, so with the default of 256 the next
    // set is refused until one of those has ended.
    if (open_.size() >= s_.maxPendingWrites) return QStringLiteral("too many writes in flight");
    return QString();
}

void Node::onSet(const bridge::Incoming &in, int64_t nowMs) {
    ++counters_.sets;
    int station = 0;
    QString name;
    if (removed_ || !ctl_ || !bridge::parseSetTopic(topic(), in.topic, &station, &name)) {
        ++counters_.refused;  // no result topic to answer on
        return;
    }
    const int index = byTopic_.value(QString::number(station) + '/' + name, -1);
    bridge::WriteResult r;
    // Numbered on arrival, refused requests included. Results are queued as the writes end, so
    // their numbers need not be in order.
    r.seq = ++seq_;
    r.reason = refuseReason(index, in, station, name);
    SetText set;
    // A request already refused is not parsed in full; only its id is taken, so that the answer
    // still carries it. parseSetText can give a reason of its own, which then keeps the write from
    // being queued.
    if (r.reason.isEmpty()) parseSetText(in.payload, &set, &r.reason);
    else set.id = bridge::setRequestId(in.payload);
    r.id = set.id;
    if (r.reason.isEmpty()) {
        std::string why;
        const uint64_t ticket = ctl_->queueWrite(size_t(index), set.text.toStdString(), &why);
        // Ticket 0 means the runtime did not take the write and why says so. Otherwise there is no
        // answer yet: collectWrites makes it from this entry, which carries the id and correlation
        // along.
        if (ticket > 0) return open_.push_back({r.seq, ticket, size_t(index), set.units, set.id, in.correlation});
        r.reason = QString::fromStdString(why);
    }
    queueResult(topic() + '/' + QString::number(station) + '/' + name, r, in.correlation, nowMs);
}

void Node::queueResult(const QString &base, const bridge::WriteResult &r, const QByteArray &correlation,
                       int64_t nowMs) {
    if (r.outcome == bridge::WriteOutcome::refused) ++counters_.refused;
    else ++(r.outcome == bridge::WriteOutcome::written ? counters_.written : counters_.notWritten);
    // When full, the oldest result gives way to the new one, so a long broker outage costs old
    // answers and not memory.
    if (outbox_.size() >= s_.maxOutbox) {
        outbox_.pop_front();
        ++counters_.outboxDropped;
    }
    outbox_.push_back({base + "/result", bridge::resultPayload(r, nowMs), correlation});
}

namespace {

bridge::WriteResult resultOf(const tarvik::runtime::WriteOutcome &o, int units, bool closing) {
    using tarvik::runtime::WriteState;
    bridge::WriteResult r;
    r.units = units;
    switch (o.state) {
    case WriteState::written: r.outcome = bridge::WriteOutcome::written; r.unitsWritten = units; break;
    case WriteState::partlyWritten: r.outcome = bridge::WriteOutcome::partlyWritten; break;
    case WriteState::refused: r.outcome = bridge::WriteOutcome::refused; break;
    default:
        // The state alone does not tell a replaced write from a dropped one, only the text does,
        // so this word has to match the runtime's wording.
        r.outcome = o.text.find("replaced") != std::string::npos ? bridge::WriteOutcome::replaced
                                                                 : bridge::WriteOutcome::dropped;
    }
    if (o.state == WriteState::unknown) r.reason = QStringLiteral("no longer followed: too many writes since");
    else if (o.state != WriteState::written) r.reason = QString::fromStdString(o.text);
    // At a stop, an outcome that is not final gets a result all the same: one partly written keeps
    // that outcome, the others count as dropped.
    if (closing && !o.final) {
        r.outcome = o.state == WriteState::partlyWritten ? r.outcome : bridge::WriteOutcome::dropped;
        r.reason = QStringLiteral("not confirmed: the gateway stopped before the controller answered");
    }
    return r;
}

}  // namespace

void Node::collectWrites(int64_t nowMs, bool closing) {
    for (auto it = open_.begin(); it != open_.end();) {
        const tarvik::runtime::WriteOutcome o = ctl_->writeOutcome(it->ticket);
        // An unknown ticket is taken as ended though it is not final: kept, it would stay in open_
        // for good and use up one of the maxPendingWrites places.
        if (!closing && !o.final && o.state != tarvik::runtime::WriteState::unknown) {
            ++it;
            continue;
        }
        bridge::WriteResult r = resultOf(o, it->units, closing);
        r.seq = it->seq;
        r.id = it->id;
        queueResult(varTopic(it->var), r, it->correlation, nowMs);
        it = open_.erase(it);
    }
}

void Node::flushResults() {
    while (!outbox_.empty()) {
        const Result &r = outbox_.front();
        // Taken off the queue only once sent, and the first failure ends the loop, so results keep
        // their order.
        if (!send(r.topic, r.payload, false, r.correlation)) return;  // kept for the next connection
        outbox_.pop_front();
    }
}

QJsonObject Node::metrics(int64_t nowMs) {
    const tarvik::runtime::Counters c = ctl_ ? ctl_->counters() : tarvik::runtime::Counters();
    // The rate covers the time since the previous call, taken as at least 1 ms so that nothing is
    // divided by zero: 37 requests in 3 s give 12.33, published as 12.3.
    const double seconds = std::max<int64_t>(1, nowMs - metricsAtMs_) / 1000.0;
    QJsonObject statuses;
    for (const auto &[code, n] : c.statusCounts) statuses.insert(QString::number(code), double(n));
    const LinkView l = link();
    QJsonObject o{{"link", linkPhaseName(l.phase)},
                  {"requestRate", std::round((c.sent - sentAtMetrics_) / seconds * 10) / 10},
                  {"requests", double(c.exchanges)},
                  {"statusCounts", statuses},
                  {"controllerConnects", double(c.connects)},
                  {"controllerConnectFailures", double(c.connectFailures)},
                  {"published", double(counters_.published)},
                  {"sets", double(counters_.sets)},
                  {"setsRefused", double(counters_.refused)},
                  {"setsWritten", double(counters_.written)},
                  {"setsNotWritten", double(counters_.notWritten)},
                  {"resultsDropped", double(counters_.outboxDropped)}};
    // Each call moves the base of the rate, so a second regular caller would shorten the interval
    // the first one measures.
    metricsAtMs_ = nowMs;
    sentAtMetrics_ = c.sent;
    return o;
}

}  // namespace tarvik::gateway
