// SPDX-License-Identifier: Apache-2.0
// Controllers through the public face: a host::Runtime with its tickets,
// one-shot reads and hook in standard types.
#include "fresh_reads.h"
#include "impl.h"

#include "present.h"
#include "runtime.h"
#include "transport.h"
#include "values.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace tarvik::runtime {

// Holds what one controller owns: its claim on the driver, a copy of the configuration and the
// runtime. The reads list holds pointers to objects on the stacks of waiting readNow calls, so
// readsMutex must be held to touch the list or what it points to.
struct TARVIK_RUNTIME_LOCAL Controller::Impl {
    std::shared_ptr<Driver> driver;
    Config config;
    std::unique_ptr<host::Runtime> runtime;
    std::function<void(const Exchange &)> hook;  // changed only while stopped
    std::mutex readsMutex;
    std::vector<FreshReads *> reads;  // readNow calls waiting

    // The order matters: the runtime works on the driver's library and calls back into this
    // object, so it is stopped and destroyed before the claim is released. Releasing earlier would
    // let another controller claim a driver still in use. A driver is set here only after open has
    // claimed it, so a controller without one has nothing to release.
    ~Impl() {
        if (runtime) runtime->stop();
        runtime.reset();
        if (driver) driver->impl().release();
    }
    // at(), not []: a non-const [] detaches the implicitly shared list, a
    // write that races with value() on other threads.
    const host::VariableConfig &var(size_t i) const { return config.impl().config.variables.at(int(i)); }
    void exchanged(const host::ExchangeEvent &ev);
    FreshReads::Range rangeOf(size_t index) const;
};

namespace {

// Copies the frame and reply bytes as well, so a hook may keep the exchange after the event is
// gone.
Exchange publicExchange(const host::ExchangeEvent &ev) {
    Exchange x;
    x.seq = ev.seq;
    x.frame.assign(ev.frame.begin(), ev.frame.end());
    x.reply = ev.reply;
    x.replyLength = ev.replyLength;
    x.status = ev.status;
    x.sourceList = ev.sourceList;
    x.sent = ev.sent;
    x.newChoice = ev.newChoice;
    x.roundTripUs = ev.roundTripUs;
    x.startedMs = ev.startedMs;
    x.staleDropped = ev.staleDropped;
    x.note = ev.note;
    x.regType = ev.item.regType;
    x.station = ev.item.station;
    x.startAddress = ev.item.startAddress;
    x.count = ev.item.count;
    x.requestKind = ev.item.requestKind;
    x.requestId = ev.item.requestId;
    x.isWrite = ev.item.isWrite != 0;
    x.lengthGiven = ev.lengthGiven;
    return x;
}

// A QJsonValue as JSON text; Qt 5 writes whole documents only.
std::string jsonText(const QJsonValue &v) {
    // The value is wrapped in an array and the two brackets are cut off again: 12.5 is written as
    // [12.5] and returned as 12.5.
    const QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2).toStdString();
}

// The state is cast by number, so both enums must agree. Whether it is final is worked out by the
// host's report, not here.
WriteOutcome publicOutcome(const host::WriteReport &r) {
    WriteOutcome o;
    o.state = WriteState(int(r.state));
    o.final = r.final();
    o.text = r.text.toStdString();
    o.failureStatus = r.failureStatus;
    o.requeues = r.requeues;
    o.requeueReason = r.requeueReason.toStdString();
    return o;
}

// Returns false in every case. Callers that return a pointer or a ticket use it with a comma, as
// in "return refuse(...), nullptr", to set the error and give their own empty result.
bool refuse(const std::string &why, std::string *error) {
    if (error) *error = why;
    return false;
}

}  // namespace

// Waiting reads are marked first, then the hook runs. The lock is dropped before the hook, so a
// slow hook doesn't keep readNow from adding or removing its entry.
void Controller::Impl::exchanged(const host::ExchangeEvent &ev) {
    {
        std::lock_guard<std::mutex> lock(readsMutex);
        for (FreshReads *r : reads) r->exchanged(ev);
    }
    if (hook) hook(publicExchange(ev));
}

// The words a variable covers, as the driver numbers its address.
FreshReads::Range Controller::Impl::rangeOf(size_t index) const {
    const host::VariableConfig &v = var(index);
    // The driver's function takes a pointer to the text, so it gets a copy and the configuration
    // stays untouched. A negative answer is taken as address 0.
    QString text = v.address;
    const int first = std::max(0, driver->impl().library.api().PLCAddressChangeIntef(unsigned(v.regType), &text));
    const bool bits = tarvik::isBitView(v.regType);
    // Bits are counted in words of 16. Sixteen bits from bit 20 end at bit 35, so they cover words
    // 1 to 2, a length of 2; ten registers from 300 cover words 300 to 309.
    const int firstWord = bits ? first / 16 : first, lastWord = bits ? (first + v.count - 1) / 16 : first + v.count - 1;
    return {config.impl().config.stationOf(v), tarvik::areaOf(v.regType), firstWord, lastWord - firstWord + 1};
}

Controller::Controller() : impl_(std::make_unique<Impl>()) {}
Controller::~Controller() = default;

// Checks what needs no driver first, then claims the driver, then sets the runtime up. The
// controller comes back set up but not started.
std::unique_ptr<Controller> Controller::open(std::shared_ptr<Driver> driver, const Config &config,
                                             std::string *error) {
    if (!driver) return refuse("no driver", error), nullptr;
    if (config.variables().empty()) return refuse("variables: must list at least one variable", error), nullptr;
    if (config.settings().port == 0) return refuse("port: missing in the configuration", error), nullptr;
    // One driver serves one controller at a time. The claim comes last among the checks, so none
    // of the refusals above has a claim to give back.
    if (!driver->impl().claim())
        return refuse("the driver already drives a controller (load a private copy for each further one)", error),
               nullptr;
    std::unique_ptr<Controller> c(new Controller);
    Impl &d = *c->impl_;
    // From here on the Impl owns the claim: when setUp fails below, destroying c releases it.
    d.driver = std::move(driver);
    d.config = config;
    d.runtime = std::make_unique<host::Runtime>(d.driver->impl().library.api(), config.impl().config);
    QString why;
    if (!d.runtime->setUp(&why)) return refuse(why.toStdString(), error), nullptr;
    // The hook refers to the Impl, which lives on the heap and keeps its address when the returned
    // pointer is moved. The runtime is destroyed before the Impl goes, so the reference stays
    // valid.
    d.runtime->setHook([&d](const host::ExchangeEvent &ev) { d.exchanged(ev); });
    return c;
}

// Has the driver build one request for the configuration without sending it, which probeOnce can
// then send to a host. The claim is held only for this call, so it is refused while a controller
// has the driver.
bool Controller::probeFrame(const std::shared_ptr<Driver> &driver, const Config &config, std::vector<uint8_t> *frame,
                            int *replyLength, std::string *error) {
    if (!driver || !frame || !replyLength) return refuse("no driver", error);
    if (!driver->impl().claim()) return refuse("the driver drives a controller", error);
    const host::DriverApi &api = driver->impl().library.api();
    bool ok = false;
    {
        // The runtime lives in its own block so that it is destroyed before release() lets others
        // claim the driver.
        host::Runtime rt(api, config.impl().config);
        QString why;
        // A null packet has two causes: setUp failed and filled why, or it succeeded and the
        // driver had nothing to send. The next line supplies a reason for the second.
        RequestPacket *p = rt.setUp(&why) ? api.ComCommunication() : nullptr;
        if (!p && why.isEmpty()) why = QStringLiteral("the driver built no request for the probe");
        if (p) {
            // Frame and reply length are copied out before the made-up reply goes in, since the
            // packet belongs to the driver and leaves its queue then.
            frame->assign(p->frame.constData(), p->frame.constData() + p->frameLength);
            *replyLength = p->replyLength;
            // A reply of the right length takes the packet off the driver's queue.
            QByteArray fake(p->replyLength, '\0');
            api.DataCom(&fake, fake.size());
            ok = true;
        } else {
            refuse(why.toStdString(), error);
        }
    }
    driver->impl().release();
    return ok;
}

namespace {
// The socket's reason, in the words a running controller gives: a datagram
// to a closed port comes back as ECONNREFUSED (ICMP "port unreachable").
// Empty for a stream its peer closed or reset, which a scan calls closed.
std::string socketCause(const host::SocketTransport &t, bool udp, const char *what) {
    const int e = t.lostErrno();
    if (e == ECONNREFUSED) return "connection refused: " + t.peer();
    // Other socket errors are spelled out for UDP only; for TCP the empty text leaves the wording
    // to the caller.
    return udp && e != 0 ? std::string(what) + " (" + strerror(e) + "): " + t.peer() : std::string();
}
}  // namespace

// Opens a socket of its own, sends the frame once and waits for one reply, with no driver and no
// retry. The timeout applies to the opening and again to the reply, so a call can take about twice
// timeoutMs.
ProbeReply probeOnce(const Settings &s, const std::vector<uint8_t> &frame, int replyLength) {
    const bool udp = s.transport == Transport::udp;
    host::SocketTransport t(udp, s.host, uint16_t(s.port));
    ProbeReply r;
    const auto t0 = std::chrono::steady_clock::now();
    if (t.open(s.timeoutMs, &r.cause)) {
        if (!t.send(frame.data(), frame.size())) {
            r.cause = socketCause(t, udp, "send failed");
        } else {
            // A reply that merely doesn't come in time sets no cause here; only a lost connection
            // does. A negative reply length is taken as 0 before the cast, which would otherwise
            // make it huge.
            t.receive(&r.reply, size_t(std::max(0, replyLength)), s.timeoutMs, &r.connectionLost);
            if (r.connectionLost) r.cause = socketCause(t, udp, "connection lost");
        }
    }
    // The time runs from before the opening, so for TCP it includes the connect, and it is set on
    // failures too.
    r.rttMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

std::shared_ptr<Driver> Controller::driver() const { return impl_->driver; }

void Controller::start() { impl_->runtime->start(); }
void Controller::stop() { impl_->runtime->stop(); }
bool Controller::running() const { return impl_->runtime->running(); }
const Config &Controller::config() const { return impl_->config; }
size_t Controller::variableCount() const { return impl_->config.variables().size(); }
const Variable &Controller::variable(size_t index) const { return impl_->config.variables().at(index); }
int64_t Controller::nowMs() const { return impl_->runtime->wallMs(); }

// Adds the indices to the end of out without clearing it, so a caller that reuses the vector
// empties it first. The runtime counts in int, hence the list in between.
int64_t Controller::readGoodBetween(int64_t sinceMs, int64_t beforeMs, std::vector<size_t> *out) const {
    std::vector<int> aged;
    const int64_t next = impl_->runtime->readGoodBetween(sinceMs, beforeMs, &aged);
    if (out) out->insert(out->end(), aged.begin(), aged.end());
    return next;
}

int Controller::indexOf(const std::string &name) const {
    return impl_->runtime->indexOf(QString::fromStdString(name));  // a hash, not a walk along the list
}

// Takes quality, raw words, text and JSON from a single view of the variable. An index past the
// list gives the text "-" and JSON null instead of an error.
Value Controller::value(size_t index) const {
    Value out;
    if (index >= variableCount()) return out.text = "-", out.json = "null", out;
    const host::VariableView v = host::viewOf(*impl_->runtime, impl_->var(index));
    out.quality = Quality(int(v.quality.quality));
    out.timestampMs = v.quality.lastGoodMs;
    out.ageMs = v.quality.ageMs;
    out.lastStatus = v.quality.lastStatus;
    out.known = v.known;
    out.raw.assign(v.raw.begin(), v.raw.end());
    out.text = v.value.toStdString();
    out.unit = v.label.toStdString();
    // While no value is known the JSON is null, whatever the view holds.
    out.json = v.known ? jsonText(v.json) : "null";
    return out;
}

// Cheaper than value() when only the state is wanted, as nothing is formatted. An index past the
// list gives the state and time of a default VariableQuality.
Quality Controller::quality(size_t index, int64_t *timestampMs) const {
    host::VariableQuality q;
    if (index < variableCount()) q = impl_->runtime->quality(int(index));
    if (timestampMs) *timestampMs = q.lastGoodMs;
    return Quality(int(q.quality));
}

// The caller passes the returned cursor to its next call to go on from there. Touched indices are
// added to the end of out, and all is set on each call, to false as well.
uint64_t Controller::changes(uint64_t cursor, std::vector<size_t> *out, bool *all) const {
    std::vector<int> touched;
    bool every = false;
    const uint64_t next = impl_->runtime->changes(cursor, &touched, &every);
    if (all) *all = every;
    if (out) out->insert(out->end(), touched.begin(), touched.end());
    return next;
}

// Turns the text into bytes by the variable's format, then queues them. The ticket returned goes
// to writeOutcome or waitWrite; 0 means refused, with the variable's name in front of the reason.
uint64_t Controller::queueWrite(size_t index, const std::string &text, std::string *error) {
    if (index >= variableCount()) return refuse("no variable " + std::to_string(index), error), 0;
    const host::VariableConfig &var = impl_->var(index);
    QByteArray bytes;
    int count = 0;
    QString why;
    if (!host::parseValue(var, QString::fromStdString(text), &bytes, &count, &why))
        return refuse(var.name.toStdString() + ": " + why.toStdString(), error), 0;
    const int ticket = impl_->runtime->queueWrite(var, bytes, count, &why);
    // The runtime's tickets are above 0. Anything else is a refusal and must not reach the
    // unsigned cast, where a negative would look like a valid ticket.
    if (ticket <= 0) return refuse(var.name.toStdString() + ": " + why.toStdString(), error), 0;
    return uint64_t(ticket);
}

// Runs the same parse as queueWrite and drops the bytes. Success means the text fits the variable;
// the runtime may still refuse to queue it. The reason comes without the variable's name.
bool Controller::checkWrite(size_t index, const std::string &text, std::string *error) const {
    if (index >= variableCount()) return refuse("no variable " + std::to_string(index), error);
    QByteArray bytes;
    int count = 0;
    QString why;
    if (!host::parseValue(impl_->var(index), QString::fromStdString(text), &bytes, &count, &why))
        return refuse(why.toStdString(), error);
    return true;
}

// Hands the bytes to the runtime's write() instead of its queue, so there is no ticket to follow,
// only whether they were taken.
bool Controller::writeLocal(size_t index, const std::string &text, std::string *error) {
    if (index >= variableCount()) return refuse("no variable " + std::to_string(index), error);
    const host::VariableConfig &var = impl_->var(index);
    QByteArray bytes;
    int count = 0;
    QString why;
    if (!host::parseValue(var, QString::fromStdString(text), &bytes, &count, &why))
        return refuse(var.name.toStdString() + ": " + why.toStdString(), error);
    if (impl_->runtime->write(var, bytes, count) <= 0) return refuse("the driver refused " + var.name.toStdString(), error);
    return true;
}

void Controller::beginPass() { impl_->runtime->beginReadPass(); }

// An index past the list reads as pending, so a loop waiting for it to change would not end; check
// it against variableCount() first.
PassState Controller::passState(size_t index) const {
    return index < variableCount() ? PassState(int(impl_->runtime->readState(int(index)))) : PassState::pending;
}

bool Controller::passFinished() const { return impl_->runtime->readFinished(); }

std::string Controller::variableJson(size_t index) const {
    if (index >= variableCount()) return "null";
    const QJsonObject o = host::variableJson(*impl_->runtime, impl_->var(index));
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string Controller::splitNote(size_t index) const {
    if (index >= variableCount()) return "";
    const host::VariableConfig &v = impl_->var(index);
    return host::splitNote(v, impl_->runtime->splitRead(v)).toStdString();
}

// Gives -1 for an index past the list and for any negative answer of the driver, unlike rangeOf,
// which turns a negative into 0.
int Controller::firstRegister(size_t index) const {
    if (index >= variableCount()) return -1;
    QString text = impl_->var(index).address;
    const int first = impl_->driver->impl().library.api().PLCAddressChangeIntef(unsigned(impl_->var(index).regType), &text);
    return std::max(-1, first);
}

std::string Controller::formatRaw(size_t index, const std::vector<int> &raw) const {
    if (index >= variableCount()) return "";
    const host::VariableConfig &v = impl_->var(index);
    QByteArray bytes;
    // Rebuilds the bytes formatValue expects: one byte of 0 or 1 for each bit, or two for each
    // register with the low one first, so 0x1234 becomes 34 12.
    for (int u : raw) {
        if (tarvik::isBitView(v.regType)) bytes.append(char(u ? 1 : 0));
        else bytes.append(char(u & 0xFF)).append(char((u >> 8) & 0xFF));
    }
    return host::formatValue(v, bytes).toStdString();
}

// Finds the variables whose addresses overlap the exchange's request. The item is filled only with
// the fields that describe its span and direction.
std::vector<size_t> Controller::variablesServed(const Exchange &x) const {
    VarItem item;
    item.regType = x.regType;
    item.station = x.station;
    item.startAddress = x.startAddress;
    item.count = x.count;
    item.isWrite = x.isWrite ? 1 : 0;
    std::vector<size_t> served;
    impl_->runtime->variables().forEachOverlap(host::itemSpan(item, impl_->config.settings().multiStation),
                                                [&](int i) { served.push_back(size_t(i)); });
    // The overlap search promises no order here, so the indices are sorted to follow the
    // configuration.
    std::sort(served.begin(), served.end());
    return served;
}

// A read that isn't followed as split has nothing to wait for and counts as settled, as does an
// index past the list, so a caller's wait can end.
bool Controller::splitSettled(size_t index) const {
    if (index >= variableCount()) return true;
    const host::SplitRead s = impl_->runtime->splitRead(impl_->var(index));
    return !s.followed || s.complete;
}

int Controller::readBlocks() const { return impl_->runtime->readBlocks(); }
int64_t Controller::staleAfterMs() const { return impl_->runtime->staleAfterMs(); }
int64_t Controller::lastPassMs() const { return impl_->runtime->loop().lastPassMs(); }

WriteOutcome Controller::writeOutcome(uint64_t ticket) const { return writeOutcome(ticket, nullptr); }

WriteOutcome Controller::writeOutcome(uint64_t ticket, std::vector<UnitState> *units) const {
    static_assert(int(UnitState::unsent) == int(host::UnitState::unsent), "the public unit states are the tracker's");
    if (units) units->clear();
    // 0 is what queueWrite returns on refusal, and a number above INT32_MAX would be cut by the
    // cast to int and could hit another write's ticket. Both give a default outcome and an empty
    // unit list.
    if (ticket == 0 || ticket > uint64_t(INT32_MAX)) return {};
    const host::WriteReport r = impl_->runtime->writeReport(int(ticket));
    if (units)
        for (host::UnitState u : r.units) units->push_back(UnitState(int(u)));
    return publicOutcome(r);
}

// Looks once, then again whenever the loop wakes the wait, until the outcome is final or time is
// up. An unknown ticket isn't waited for. On a timeout out still gets the last state seen and the
// result is false.
bool Controller::waitWrite(uint64_t ticket, int timeoutMs, WriteOutcome *out) {
    WriteOutcome o = writeOutcome(ticket);
    if (!o.final && o.state != WriteState::unknown)
        impl_->runtime->loop().waitFor(
            [&](const host::LoopCounters &) { return (o = writeOutcome(ticket)).final; }, std::max(0, timeoutMs));
    if (out) *out = o;
    return o.final;
}

bool Controller::waitExchange(int timeoutMs) const {
    // The count is taken first, so only an exchange finished after this point ends the wait.
    const uint64_t before = impl_->runtime->loop().counters().exchanges;
    return impl_->runtime->loop().waitFor([&](const host::LoopCounters &c) { return c.exchanges != before; },
                                          std::max(0, timeoutMs));
}

// Each variable's request is queued now; what answers counts only when
// its request started after this call, on the loop's clock.
bool Controller::readNow(const std::vector<size_t> &indices, int timeoutMs, std::string *error) {
    Impl &d = *impl_;
    if (!running()) return refuse("not running: start() first", error);
    // All indices are checked before anything is queued, so one bad index means no request is
    // made.
    std::vector<FreshReads::Range> ranges;
    for (size_t i : indices) {
        if (i >= variableCount()) return refuse("no variable " + std::to_string(i), error);
        ranges.push_back(d.rangeOf(i));
    }
    // The clock is read before any request is queued, so each of the requests below starts late
    // enough to count as fresh.
    FreshReads fresh(d.runtime->clockMs(), d.config.impl().config.multiStation, ranges);
    {
        std::lock_guard<std::mutex> lock(d.readsMutex);
        // Entered before the requests are queued; the other way round, a quick reply could pass
        // through exchanged() unnoticed.
        d.reads.push_back(&fresh);
    }
    // The var() reference points into this controller's own configuration, which stays as it is
    // while the controller lives.
    for (size_t i : indices) d.runtime->readOnce(d.var(i), 0, 0);
    d.runtime->loop().waitFor(
        [&](const host::LoopCounters &) {
            std::lock_guard<std::mutex> lock(d.readsMutex);
            return fresh.finished();
        },
        std::max(0, timeoutMs));
    // Taken again for the rest of the call: the entry must leave the list before fresh goes out of
    // scope, and the results are read while exchanged() can't change them.
    std::lock_guard<std::mutex> lock(d.readsMutex);
    d.reads.erase(std::find(d.reads.begin(), d.reads.end(), &fresh));
    std::string failed, late;
    for (size_t k = 0; k < indices.size(); ++k) {
        if (fresh.read(k)) continue;
        // Results go by position in indices, not by variable index. A refused read and one still
        // unanswered are listed apart, as in "read failed: a; not read within 500 ms: b, c".
        std::string &list = fresh.failed(k) ? failed : late;
        list += (list.empty() ? "" : ", ") + variable(indices[k]).name;
    }
    if (failed.empty() && late.empty()) return true;
    std::string why = failed.empty() ? "" : "read failed: " + failed;
    if (!late.empty()) why += (why.empty() ? "" : "; ") + ("not read within " + std::to_string(timeoutMs) + " ms: " + late);
    return refuse(why, error);
}

Counters Controller::counters() const {
    // All fields come from this one copy, so they aren't gathered by separate calls while the loop
    // goes on counting. A counter added to the host's struct has to be copied below to be seen.
    const host::LoopCounters c = impl_->runtime->loop().counters();
    Counters o;
    o.exchanges = c.exchanges;
    o.sent = c.sent;
    o.replies = c.replies;
    o.timeouts = c.timeouts;
    o.notSent = c.notSent;
    o.connects = c.connects;
    o.connectFailures = c.connectFailures;
    o.staleDiscarded = c.staleDiscarded;
    o.abandoned = c.abandoned;
    o.writesGood = c.writesGood;
    o.writesFailed = c.writesFailed;
    o.cyclicGood = c.cyclicGood;
    o.failuresInARow = c.failuresInARow;
    o.connectFailuresInARow = c.connectFailuresInARow;
    o.lastStatus = c.lastStatus;
    o.cycleDone = c.cycleDone;
    o.statusCounts = c.statusCounts;
    o.lastError = c.lastError;
    o.lastCause = c.lastCause;
    o.duplicates = c.duplicates;
    return o;
}

// exchanged() reads the hook without a lock, so it may change only while the loop is stopped;
// false means it was running and the old hook stays. An empty function removes the hook.
bool Controller::setExchangeHook(std::function<void(const Exchange &)> hook) {
    if (running()) return false;
    impl_->hook = std::move(hook);
    return true;
}

}  // namespace tarvik::runtime
