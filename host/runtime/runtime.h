// SPDX-License-Identifier: Apache-2.0
// The host runtime: a configured driver, its transport and the
// communication thread, plus the value access the screens use.
#ifndef TARVIK_HOST_RUNTIME_H
#define TARVIK_HOST_RUNTIME_H

#include "comm_loop.h"
#include "config.h"
#include "driver_api.h"
#include "quality.h"
#include "read_schedule.h"
#include "read_tracker.h"
#include "variable_index.h"
#include "write_tracker.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::host {

// What the driver told the host through its two callbacks.
struct CallbackEvent {
    bool abandoned = false;  // failCallback; else itemCallback
    int notifyId = 0, requestKind = 0, requestId = 0, result = 0;
};

class Runtime : private LoopObserver {
public:
    // `transport` and `clock` default to a socket of the configured kind and
    // the system clock.
    Runtime(const DriverApi &api, HostConfig config, std::unique_ptr<Transport> transport = nullptr,
            Clock *clock = nullptr);
    ~Runtime();
    Runtime(const Runtime &) = delete;
    Runtime &operator=(const Runtime &) = delete;

    // Clears what an earlier controller left in the driver, then
    // SetComInfo, RegistCallBackFuncIntf and ReCreatReadVarList. Fails
    // when the driver refuses a configured address.
    bool setUp(QString *error);
    // Starts the communication thread; stop() ends and joins it.
    void start();
    void stop();
    bool running() const { return thread_.joinable(); }

    const HostConfig &config() const { return config_; }
    // Cyclic read blocks in multi-station mode, as the driver made them
    // (ReCreatReadVarList's result); 1 with one station.
    int readBlocks() const { return readBlocks_; }
    ComInfo *comInfo() { return &comInfo_; }
    CommLoop &loop() { return *loop_; }
    const CommLoop &loop() const { return *loop_; }
    const DriverApi &api() const { return api_; }

    // The variable's value from the driver's local copy (GetRegisterData):
    // one byte per bit or two bytes per word, low byte first.
    QByteArray value(const VariableConfig &var) const;
    QString formatted(const VariableConfig &var) const;

    // SetRegisterData for `var` with `values` in the driver's layout, on the
    // calling thread, untracked; returns SetRegisterData's result. For a
    // write whose outcome matters, queueWrite.
    int write(const VariableConfig &var, const QByteArray &values, int count, int requestKind = 0, int requestId = 0);
    // AddListOnceReadVar for `var`; returns the one-shot list length.
    int readOnce(const VariableConfig &var, int requestKind, int requestId);

    // A write whose outcome is followed (writeMode 2): queued on the
    // communication thread, ahead of the next request. Returns a ticket
    // for writeReport, or 0 with *error when the address does not convert.
    int queueWrite(const VariableConfig &var, const QByteArray &values, int count, QString *error = nullptr);
    WriteReport writeReport(int ticket) const;

    // Read progress since beginReadPass(), by the variable's index.
    void beginReadPass();
    ReadState readState(int variable) const;
    bool readFinished() const;

    // The latest callbacks (at most kCallbackLog), and how many older ones
    // were let go.
    std::vector<CallbackEvent> callbackEvents() const;
    uint64_t callbacksDropped() const;
    static constexpr size_t kCallbackLog = 4096;

    // The variable's quality, from every result record and the outcomes
    // of its writes (queueWrite); times in milliseconds since the epoch
    // (UTC), kept steady by the loop's clock.
    VariableQuality quality(const VariableConfig &var) const;
    VariableQuality quality(int index) const;
    // Whether the cyclic read blocks seen so far cut one of its values.
    SplitRead splitRead(const VariableConfig &var) const;
    // The configured variable of that name (the first), or -1; constant time.
    int indexOf(const QString &name) const { return index_.indexOf(name); }
    // Where the variables lie, as the driver converted their addresses
    // (empty before setUp).
    const VariableIndex &variables() const { return index_; }
    // The age beyond which a good value shows stale: maxAgeMs, or twice
    // the last pass where passes take longer.
    // QualityTracker::changes: the variables touched since `cursor`.
    uint64_t changes(uint64_t cursor, std::vector<int> *out, bool *all) const {
        if (quality_) return quality_->changes(cursor, out, all);
        return *all = true, 0;
    }
    int64_t staleAfterMs() const { return quality_ ? quality_->staleAfterMs() : config_.maxAgeMs; }
    // QualityTracker::readGoodBetween: the variables whose last good read
    // lies in [sinceMs, beforeMs) (wallMs), and the next such read after.
    int64_t readGoodBetween(int64_t sinceMs, int64_t beforeMs, std::vector<int> *out) const {
        return quality_ ? quality_->readGoodBetween(sinceMs, beforeMs, out) : INT64_MAX;
    }
    int64_t wallMs() const { return wallAtStart_ + clock_->nowMs() - clockAtStart_; }
    // Now on the loop's clock (ExchangeEvent::startedMs).
    int64_t clockMs() const { return clock_->nowMs(); }
    // Runs on the communication thread after every exchange (the loop's
    // hook; quality and outcomes do not depend on it). Set it before start().
    void setHook(std::function<void(const ExchangeEvent &)> hook) { loop_->setHook(std::move(hook)); }

private:
    void exchanged(const ExchangeEvent &ev) override;
    bool sameReply(const ExchangeEvent &ev);
    void nothingBuilt(int sourceList) override;
    int queueTracked(int station, int regType, int first, int count, const QByteArray &values, int requestId);

    static void onItem(int notifyId, int requestKind, int requestId, int result);
    static void onFail(QList<VarItem> items, int requestKind, int code);
    void record(const CallbackEvent &e);

    const DriverApi &api_;
    HostConfig config_;
    ComInfo comInfo_{};
    QList<HostVarEntry *> entries_;  // handed to ReCreatReadVarList; ours
    int readBlocks_ = 1;
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<Clock> ownClock_;
    Clock *clock_;
    std::unique_ptr<CommLoop> loop_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // Set up once by setUp, before the thread starts; read-only after.
    std::vector<int> firstUnits_;
    VariableIndex index_;
    std::unique_ptr<QualityTracker> quality_;
    int64_t lastPassMs_ = 0;         // communication thread only
    // Each cyclic block's last reply, forgotten at any queued write (a write
    // may change the local copy alone); communication thread only.
    QHash<quint64, std::vector<uint8_t>> lastReplies_;
    std::atomic<uint64_t> writesQueued_{0};
    uint64_t writesSubmitted_ = 0;  // writesQueued_ at the last submit; communication thread only
    uint64_t repliesAtWrite_ = 0;
    bool answeredInRequest_ = false;  // communication thread only
    void followLink(const ExchangeEvent &ev);
    int64_t wallAtStart_ = 0, clockAtStart_ = 0;
    void settleWrites();  // trackMutex_ held

    mutable std::mutex callbackMutex_;
    std::deque<CallbackEvent> callbacks_;
    uint64_t callbacksDropped_ = 0;

    // Taken before the driver's list lock where both are held.
    mutable std::mutex trackMutex_;
    std::unique_ptr<WriteTracker> writes_;
    std::unique_ptr<ReadTracker> reads_;
    struct OpenWrite {
        int ticket, variable;
        Span covered;
    };
    std::vector<OpenWrite> openWrites_;  // until the ticket is final
    // Variables with their own interval; communication thread only once started.
    ReadSchedule schedule_;
    void readBlock(const ReadSchedule::Block &b);
};

}  // namespace tarvik::host

#endif
