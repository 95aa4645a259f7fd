// SPDX-License-Identifier: Apache-2.0
#include "runtime.h"

#include "driver_reset.h"
#include "values.h"

#include <QtCore/QDateTime>

#include <algorithm>

namespace tarvik::host {

namespace {
// The callbacks carry no context pointer. The driver calls them inside
// DataCom, so on a runtime's own thread they reach that runtime (several
// runtimes, each on its own driver copy, share a process); elsewhere (a
// caller stepping the loop itself) the runtime set up last.
std::atomic<Runtime *> g_callbackTarget{nullptr};
thread_local Runtime *t_callbackTarget = nullptr;

Runtime *callbackTarget() { return t_callbackTarget ? t_callbackTarget : g_callbackTarget.load(); }
}  // namespace

Runtime::Runtime(const DriverApi &api, HostConfig config, std::unique_ptr<Transport> transport, Clock *clock)
    : api_(api), config_(std::move(config)), transport_(std::move(transport)), clock_(clock) {
    if (!transport_)
        transport_ = std::make_unique<SocketTransport>(config_.transport == TransportKind::udp,
                                                       config_.host.toStdString(), uint16_t(config_.port));
    if (!clock_) {
        ownClock_ = std::make_unique<SystemClock>();
        clock_ = ownClock_.get();
    }
    fillComInfo(config_, &comInfo_);
    loop_ = std::make_unique<CommLoop>(api_, *transport_, *clock_, Backoff(), config_.timeoutMs, &comInfo_);
    loop_->setPacing(config_.pollIntervalMs, config_.maxRate);
    wallAtStart_ = QDateTime::currentMSecsSinceEpoch();
    clockAtStart_ = clock_->nowMs();
    loop_->setObserver(this);
    loop_->setTasks([this] {
        // Only a write queued since the last submit needs the lock: the
        // count moves under it, after the write is added.
        if (const uint64_t w = writesQueued_.load(); w != writesSubmitted_) {
            std::lock_guard<std::mutex> lock(trackMutex_);
            if (writes_) writes_->submit();
            writesSubmitted_ = w;
        }
        // Without timed reads there is nothing to be due: no clock read.
        if (!schedule_.empty())
            schedule_.runDue(clock_->nowMs(), [this](const ReadSchedule::Block &b) { readBlock(b); });
    });
}

Runtime::~Runtime() {
    stop();
    Runtime *self = this;
    g_callbackTarget.compare_exchange_strong(self, nullptr);
    // The driver keeps copies of what it needs; the entries are only read
    // during ReCreatReadVarList, but stay alive as long as the driver might.
    qDeleteAll(entries_);
}

bool Runtime::setUp(QString *error) {
    firstUnits_ = firstUnits(api_, config_);
    for (int i = 0; i < config_.variables.size(); ++i)
        if (firstUnits_[size_t(i)] < 0) {
            *error = QStringLiteral("variables[%1].address: \"%2\" refused by the driver").arg(i).arg(config_.variables[i].address);
            return false;
        }
    index_ = VariableIndex(config_, firstUnits_);
    quality_ = std::make_unique<QualityTracker>(config_, index_);
    {
        std::lock_guard<std::mutex> lock(trackMutex_);
        writes_ = std::make_unique<WriteTracker>(
            config_.multiStation, config_.writeRequeues,
            [this](int station, int regType, int first, int count, const QByteArray &values, int requestId) {
                return queueTracked(station, regType, first, count, values, requestId);
            });
    }
    schedule_ = ReadSchedule(config_, firstUnits_, clock_->nowMs());
    // The driver object may have served another controller before.
    clearDriver(api_, config_, &comInfo_);
    g_callbackTarget = this;
    api_.SetComInfo(&comInfo_);
    api_.RegistCallBackFuncIntf(&Runtime::onItem, &Runtime::onFail);
    entries_ = makeVarEntries(config_);
    const int blocks = api_.ReCreatReadVarList(&entries_);
    readBlocks_ = config_.multiStation ? std::max(1, blocks) : 1;
    return true;
}

void Runtime::start() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] {
        t_callbackTarget = this;
        loop_->run(stop_);
    });
}

void Runtime::stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    clock_->wake();
    thread_.join();
}

QByteArray Runtime::value(const VariableConfig &var) const {
    QString text = var.address;
    QByteArray out;
    api_.GetRegisterData(nullptr, var.regType, &text, config_.stationOf(var), &out, var.count);
    return out;
}

QString Runtime::formatted(const VariableConfig &var) const { return formatValue(var, value(var)); }

int Runtime::write(const VariableConfig &var, const QByteArray &values, int count, int requestKind, int requestId) {
    QString label = var.name, text = var.address;
    QByteArray data = values;
    int r = api_.SetRegisterData(&label, var.regType, &text, config_.stationOf(var), &data, count, requestKind, requestId);
    loop_->wake();
    return r;
}

VariableQuality Runtime::quality(const VariableConfig &var) const { return quality(indexOf(var.name)); }

VariableQuality Runtime::quality(int index) const {
    return quality_ ? quality_->quality(index, wallMs()) : VariableQuality{};
}

SplitRead Runtime::splitRead(const VariableConfig &var) const {
    return quality_ ? quality_->splitRead(indexOf(var.name)) : SplitRead{};
}

int Runtime::readOnce(const VariableConfig &var, int requestKind, int requestId) {
    VarItem item;
    item.requestKind = requestKind;
    item.requestId = requestId;
    item.label = var.name;
    item.addressText = var.address;
    item.regType = var.regType;
    item.station = config_.stationOf(var);
    item.count = var.count;
    item.formatStamp = config_.frameFormat;
    item.configStamp = config_.configTag;
    int r = api_.AddListOnceReadVar(&item, 0);
    loop_->wake();
    return r;
}

void Runtime::readBlock(const ReadSchedule::Block &b) {
    VarItem item;
    item.addressText = b.address;
    item.regType = b.regType;
    item.station = b.station;
    item.count = b.count;
    item.formatStamp = config_.frameFormat;
    item.configStamp = config_.configTag;
    api_.AddListOnceReadVar(&item, 0);
}

std::vector<CallbackEvent> Runtime::callbackEvents() const {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    return {callbacks_.begin(), callbacks_.end()};
}

uint64_t Runtime::callbacksDropped() const {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    return callbacksDropped_;
}

void Runtime::record(const CallbackEvent &e) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callbacks_.push_back(e);
    if (callbacks_.size() > kCallbackLog) {
        callbacks_.pop_front();
        ++callbacksDropped_;
    }
}

// The address text the driver converts back to `unit` (a bit number for
// the bit views, else a word number), for writing a part of a variable.
static QString unitAddress(int regType, int unit) {
    switch (regType) {
    case 0: case 1: return QString::number(unit, 16).toUpper();
    case 2: case 3: return QString::number(unit / 16) + QString::number(unit % 16, 16).toUpper();
    case 4: case 5: return QString::number(unit, 16).toUpper();
    default: return QString::number(unit);
    }
}

int Runtime::queueTracked(int station, int regType, int first, int count, const QByteArray &values, int requestId) {
    QString label = QStringLiteral("write"), text = unitAddress(regType, first);
    QByteArray data = values;
    return api_.SetRegisterData(&label, regType, &text, station, &data, count, 0, requestId);
}

// A frame's length byte holds 8 bits: a word write of more words than this
// in one request would tell the controller a wrong length (format A counts
// 2n + 26 bytes after byte 3, format B 22 + 2n in all), and a controller
// that frames a stream by it would take the rest of the values for a
// request of their own.
static int maxWordsInOneWrite(int frameFormat) { return frameFormat == 0 ? 114 : 116; }

int Runtime::queueWrite(const VariableConfig &var, const QByteArray &values, int count, QString *error) {
    QString text = var.address;
    int first = api_.PLCAddressChangeIntef(unsigned(var.regType), &text);
    if (first < 0 || count <= 0) {
        if (error) *error = first < 0 ? "address refused by the driver: " + var.address : QStringLiteral("no value");
        return 0;
    }
    const int most = maxWordsInOneWrite(config_.frameFormat);
    if (tarvik::isWordView(var.regType) && std::min(count, config_.maxBlockWords) > most) {
        if (error)
            *error = QStringLiteral("a write of %1 words in one request does not fit the frame's length byte (at most "
                                    "%2 with format %3): set maxBlockWords to %2 or less")
                         .arg(std::min(count, config_.maxBlockWords)).arg(most).arg(config_.frameFormat ? "B" : "A");
        return 0;
    }
    int ticket = 0;
    {
        std::lock_guard<std::mutex> lock(trackMutex_);
        if (!writes_) return 0;
        ticket = writes_->add(config_.stationOf(var), var.regType, first, count, values);
        ++writesQueued_;  // the local copy may now differ from the last replies
        if (!ticket) {
            if (error) *error = QStringLiteral("too many writes without an outcome yet");
            return 0;
        }
        if (int index = indexOf(var.name); index >= 0 && quality_) {
            quality_->onWriteQueued(index);
            Span covered = variableSpan(config_, var, first);
            covered.end = covered.begin + (tarvik::isBitView(var.regType) ? count : int64_t(count) * 16);
            openWrites_.push_back({ticket, index, covered});
        }
        if (!running()) writes_->submit();
    }
    loop_->wake();
    return ticket;
}

WriteReport Runtime::writeReport(int ticket) const {
    std::lock_guard<std::mutex> lock(trackMutex_);
    return writes_ ? writes_->report(ticket) : WriteReport{};
}

// Only `read` follows a pass, so only then does an exchange pay for it.
void Runtime::beginReadPass() {
    std::lock_guard<std::mutex> lock(trackMutex_);
    if (!reads_ && writes_) reads_ = std::make_unique<ReadTracker>(config_, firstUnits_);
    if (reads_) reads_->begin();
}

ReadState Runtime::readState(int variable) const {
    std::lock_guard<std::mutex> lock(trackMutex_);
    return reads_ ? reads_->state(variable) : ReadState::pending;
}

bool Runtime::readFinished() const {
    std::lock_guard<std::mutex> lock(trackMutex_);
    return reads_ && reads_->finished();
}

// Whether a cyclic block's complete reply repeats its last one byte for
// byte; the replies are kept by block (their number follows the list).
bool Runtime::sameReply(const ExchangeEvent &ev) {
    if (ev.sourceList != tarvik::SourceList::cyclic || !ev.sent || ev.reply.empty() ||
        int(ev.reply.size()) != ev.replyLength)
        return false;
    const quint64 key = quint64(uint16_t(ev.item.station)) << 40 | quint64(uint8_t(ev.item.regType)) << 32 |
                        quint32(ev.item.startAddress);
    const uint64_t w = writesQueued_.load();
    if (w != repliesAtWrite_ || size_t(lastReplies_.size()) > 4 * size_t(config_.variables.size()) + 1024) {
        lastReplies_.clear();
        repliesAtWrite_ = w;
    }
    std::vector<uint8_t> &last = lastReplies_[key];
    if (last == ev.reply) return true;
    last = ev.reply;
    return false;
}

void Runtime::exchanged(const ExchangeEvent &ev) {
    if (quality_) {
        quality_->onResult(ev.item, ev.status, ev.sourceList, wallMs(), sameReply(ev));
        followLink(ev);
        if (const int64_t pass = loop_->lastPassMs(); pass != lastPassMs_) quality_->setPassMs(lastPassMs_ = pass);
    }
    std::lock_guard<std::mutex> lock(trackMutex_);
    if (writes_) writes_->exchanged(ev);
    if (reads_) reads_->exchanged(ev);
    settleWrites();
}

// A request given up without a byte from the controller in any of its
// tries (time-outs, a lost or refused connection) says the link is down,
// not its block: every value of its station is stale from now on.
void Runtime::followLink(const ExchangeEvent &ev) {
    if (ev.newChoice) answeredInRequest_ = false;
    answeredInRequest_ = answeredInRequest_ || !ev.reply.empty();
    if (!isFailureStatus(ev.status) || answeredInRequest_) return;
    switch (ev.outcome) {
    case Outcome::timeout: case Outcome::connectionLost: case Outcome::sendFailed: case Outcome::notConnected:
        quality_->onLinkLost(config_.multiStation ? ev.item.station : 0);
        break;
    default: break;
    }
}

void Runtime::nothingBuilt(int sourceList) {
    std::lock_guard<std::mutex> lock(trackMutex_);
    if (writes_) writes_->nothingBuilt(sourceList);
    settleWrites();
}

void Runtime::settleWrites() {
    for (auto it = openWrites_.begin(); it != openWrites_.end();) {
        WriteReport r = writes_ ? writes_->report(it->ticket) : WriteReport{};
        // A ticket no longer kept (unknown) has long been settled either way.
        if (!r.final() && r.state != WriteReport::State::unknown) {
            ++it;
            continue;
        }
        // A ticket settled long ago (unknown) says nothing of when.
        const bool written = r.state == WriteReport::State::written;
        quality_->onWriteSettled(it->variable, written || r.state == WriteReport::State::unknown,
                                 written ? it->covered : Span{}, wallMs());
        it = openWrites_.erase(it);
    }
}

// Both run inside DataCom with the driver's list lock held: record only.
void Runtime::onItem(int notifyId, int requestKind, int requestId, int result) {
    if (Runtime *r = callbackTarget()) r->record({false, notifyId, requestKind, requestId, result});
}

void Runtime::onFail(QList<VarItem>, int requestKind, int code) {
    if (Runtime *r = callbackTarget()) r->record({true, 0, requestKind, 0, code});
}

}  // namespace tarvik::host
