// The host runtime: a configured driver, its transport and the
// communication thread, plus the value access the screens use.
#ifndef TARVIK_HOST_RUNTIME_H
#define TARVIK_HOST_RUNTIME_H

#include "comm_loop.h"
#include "config.h"
#include "driver_api.h"
#include "quality.h"

#include <atomic>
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

class Runtime {
public:
    // `transport` and `clock` default to a socket of the configured kind and
    // the system clock.
    Runtime(const DriverApi &api, HostConfig config, std::unique_ptr<Transport> transport = nullptr,
            Clock *clock = nullptr);
    ~Runtime();
    Runtime(const Runtime &) = delete;
    Runtime &operator=(const Runtime &) = delete;

    // SetComInfo, RegistCallBackFuncIntf, then ReCreatReadVarList. Fails
    // when the driver refuses a configured address.
    bool setUp(QString *error);
    // Starts the communication thread; stop() ends and joins it.
    void start();
    void stop();
    bool running() const { return thread_.joinable(); }

    const HostConfig &config() const { return config_; }
    ComInfo *comInfo() { return &comInfo_; }
    CommLoop &loop() { return *loop_; }
    const CommLoop &loop() const { return *loop_; }
    const DriverApi &api() const { return api_; }

    // The variable's value from the driver's local copy (GetRegisterData):
    // one byte per bit or two bytes per word, low byte first.
    QByteArray value(const VariableConfig &var) const;
    QString formatted(const VariableConfig &var) const;

    // SetRegisterData for `var` with `values` in the driver's layout; *items
    // is set to the number of write requests the driver will send (0 unless
    // writeMode is 2). Returns SetRegisterData's result.
    int write(const VariableConfig &var, const QByteArray &values, int count, int *items = nullptr,
              int requestKind = 0, int requestId = 0);
    // AddListOnceReadVar for `var`; returns the one-shot list length.
    int readOnce(const VariableConfig &var, int requestKind, int requestId);

    std::vector<CallbackEvent> callbackEvents() const;

    // The variable's quality, fed by every result record; times in
    // milliseconds since the epoch (UTC), kept steady by the loop's clock.
    VariableQuality quality(const VariableConfig &var) const;
    int64_t wallMs() const { return wallAtStart_ + clock_->nowMs() - clockAtStart_; }
    // Runs after the quality update on the communication thread, for every
    // exchange; set it before start().
    void setHook(std::function<void(const ExchangeEvent &)> hook) { hook_ = std::move(hook); }

private:
    static void onItem(int notifyId, int requestKind, int requestId, int result);
    static void onFail(QList<VarItem> items, int requestKind, int code);
    void record(const CallbackEvent &e);

    const DriverApi &api_;
    HostConfig config_;
    ComInfo comInfo_{};
    QList<HostVarEntry *> entries_;  // handed to ReCreatReadVarList; ours
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<Clock> ownClock_;
    Clock *clock_;
    std::unique_ptr<CommLoop> loop_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    QualityTracker quality_;
    int64_t wallAtStart_ = 0, clockAtStart_ = 0;
    std::function<void(const ExchangeEvent &)> hook_;

    mutable std::mutex callbackMutex_;
    std::vector<CallbackEvent> callbacks_;
};

}  // namespace tarvik::host

#endif
