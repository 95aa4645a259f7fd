// SPDX-License-Identifier: Apache-2.0
#include "runtime.h"

#include "values.h"

namespace tarvik::host {

namespace {
// The callbacks carry no context pointer; the driver instance and its
// runtime are one per process (or per loaded copy, used one at a time).
std::atomic<Runtime *> g_callbackTarget{nullptr};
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
    loop_->setPollInterval(config_.pollIntervalMs);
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
    for (int i = 0; i < config_.variables.size(); ++i) {
        const auto &v = config_.variables[i];
        QString text = v.address;
        if (api_.PLCAddressChangeIntef(unsigned(v.regType), &text) < 0) {
            *error = QStringLiteral("variables[%1].address: \"%2\" refused by the driver").arg(i).arg(v.address);
            return false;
        }
    }
    g_callbackTarget = this;
    api_.SetComInfo(&comInfo_);
    api_.RegistCallBackFuncIntf(&Runtime::onItem, &Runtime::onFail);
    entries_ = makeVarEntries(config_);
    api_.ReCreatReadVarList(&entries_);
    return true;
}

void Runtime::start() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { loop_->run(stop_); });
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

int Runtime::write(const VariableConfig &var, const QByteArray &values, int count, int *items, int requestKind,
                   int requestId) {
    QString label = var.name, text = var.address;
    QByteArray data = values;
    int r = api_.SetRegisterData(&label, var.regType, &text, config_.stationOf(var), &data, count, requestKind, requestId);
    if (items) {
        int m = config_.maxBlockWords;
        *items = config_.writeMode != 2 || r <= 0 ? 0 : tarvik::isBitView(var.regType) ? count : (count + m - 1) / m;
    }
    loop_->wake();
    return r;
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

std::vector<CallbackEvent> Runtime::callbackEvents() const {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    return callbacks_;
}

void Runtime::record(const CallbackEvent &e) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callbacks_.push_back(e);
}

// Both run inside DataCom with the driver's list lock held: record only.
void Runtime::onItem(int notifyId, int requestKind, int requestId, int result) {
    if (Runtime *r = g_callbackTarget.load()) r->record({false, notifyId, requestKind, requestId, result});
}

void Runtime::onFail(QList<VarItem>, int requestKind, int code) {
    if (Runtime *r = g_callbackTarget.load()) r->record({true, 0, requestKind, 0, code});
}

}  // namespace tarvik::host
