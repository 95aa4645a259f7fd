// SPDX-License-Identifier: Apache-2.0
// tarvik._core: the runtime's Controller as Python sees it. The package's
// Python side (tarvik/controller.py) turns targets into variables and
// tuples into result types; here only the calls that wait, which give up
// the GIL and stay open to Ctrl-C.
#include "bindings.h"

#include <tarvik/runtime/runtime.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <future>
#include <thread>

namespace py = pybind11;
namespace rt = tarvik::runtime;

namespace {

// A wait is cut into slices this long, so a signal is seen within one.
constexpr int kSliceMs = 50;

using tarvik::python::raise;

// Runs the Python signal handlers (Ctrl-C raises KeyboardInterrupt).
void checkSignals()
{
    // Needs the GIL, so the waiting loops call it outside their released blocks. A nonzero result
    // means a handler has set a Python exception, which error_already_set then carries out through
    // the C++ frames.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

const char *writeStateName(rt::WriteState s)
{
    switch (s) {
    case rt::WriteState::unknown: return "unknown";
    case rt::WriteState::pending: return "pending";
    case rt::WriteState::written: return "written";
    case rt::WriteState::partlyWritten: return "partly written";
    case rt::WriteState::notWritten: return "not written";
    case rt::WriteState::refused: return "refused";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "unknown";
}

// Shared by writeOutcome and waitWrite, so both give Python the same five fields in the same
// order.
py::tuple outcomeTuple(const rt::WriteOutcome &o)
{
    return py::make_tuple(writeStateName(o.state), o.final, o.text, o.failureStatus, o.requeues);
}

py::dict variableDict(const rt::Config &config, const rt::Variable &v)
{
    py::dict d;
    d["name"] = v.name;
    d["type"] = v.regType;
    d["address"] = v.address;
    d["count"] = v.count;
    // Taken from the configuration's stationOf, not from a field of the variable as the
    // neighbouring entries are.
    d["station"] = config.stationOf(v);
    d["format"] = v.format;
    d["display"] = v.display;
    d["wordOrder"] = v.wordOrder;
    d["byteOrder"] = v.byteOrder;
    d["scale"] = v.scale;
    d["offset"] = v.offset;
    d["unit"] = v.unit;
    d["writable"] = v.writable;
    return d;
}

// The keys are what Python code looks up, so renaming one changes the interface even though the
// C++ field stays the same.
py::dict countersDict(const rt::Counters &c)
{
    py::dict d;
    d["exchanges"] = c.exchanges;
    d["sent"] = c.sent;
    d["replies"] = c.replies;
    d["timeouts"] = c.timeouts;
    d["not_sent"] = c.notSent;
    d["connects"] = c.connects;
    d["connect_failures"] = c.connectFailures;
    d["abandoned"] = c.abandoned;
    d["writes_good"] = c.writesGood;
    d["writes_failed"] = c.writesFailed;
    d["failures_in_a_row"] = c.failuresInARow;
    d["connect_failures_in_a_row"] = c.connectFailuresInARow;
    d["last_status"] = c.lastStatus;
    d["status_counts"] = c.statusCounts;
    d["last_error"] = c.lastError;
    d["last_cause"] = c.lastCause;
    return d;
}

class Core {
public:
    // Each step has its own exception: bad JSON raises ConfigError before the driver is loaded, a
    // failed load raises DriverError, and a refusal by open raises ConfigError again. Since raise
    // throws, controller_ is set only when all three succeed.
    Core(const std::string &configJson, const std::string &driverPath)
    {
        std::string error;
        rt::Config config;
        if (!rt::Config::fromJson(configJson, &config, &error)) raise("ConfigError", error);
        // A private copy per controller: several in one process each need
        // their own driver object.
        auto driver = rt::Driver::load(driverPath, true, &error);
        if (!driver) raise("DriverError", error);
        std::unique_ptr<rt::Controller> c = rt::Controller::open(driver, config, &error);
        if (!c) raise("ConfigError", error);
        // Shared ownership lets the detached thread of readNow hold the controller after this
        // object is gone.
        controller_ = std::shared_ptr<rt::Controller>(std::move(c));
        driverPath_ = driver->path();
    }
    // Runs close a second time when Python has already called it, so stop must accept being
    // repeated.
    ~Core() { close(); }

    void start() { controller_->start(); }
    void close()
    {
        // close stops the controller but does not reset the pointer, so the other methods still
        // have a controller to ask afterwards.
        if (!controller_) return;
        py::gil_scoped_release free;  // the thread ends within one reply time-out
        controller_->stop();
    }
    bool running() const { return controller_->running(); }
    std::string driverPath() const { return driverPath_; }

    // A variable's place in this list is the index that value, checkWrite, queueWrite and readNow
    // take.
    py::list variables() const
    {
        py::list out;
        for (size_t i = 0; i < controller_->variableCount(); ++i)
            out.append(variableDict(controller_->config(), controller_->variable(i)));
        return out;
    }

    // (quality, timestampMs, ageMs, lastStatus, known, raw, text, unit, json)
    py::tuple value(size_t index) const
    {
        // One call fetches the whole record, so the nine fields of the tuple belong together.
        const rt::Value v = controller_->value(index);
        return py::make_tuple(rt::qualityName(v.quality), v.timestampMs, v.ageMs, v.lastStatus, v.known, v.raw,
                              v.text, v.unit, v.json);
    }

    uint64_t queueWrite(size_t index, const std::string &text)
    {
        std::string error;
        const uint64_t ticket = controller_->queueWrite(index, text, &error);
        // Ticket 0 stands for a refusal, so Python only ever receives nonzero tickets.
        if (ticket == 0) raise("ValueRefused", error);
        return ticket;
    }

    // Raises ValueRefused, "NAME: reason" as queueWrite says it, when the
    // text would be refused; queues nothing.
    void checkWrite(size_t index, const std::string &text) const
    {
        std::string error;
        if (!controller_->checkWrite(index, text, &error))
            raise("ValueRefused", controller_->variable(index).name + ": " + error);
    }

    py::tuple writeOutcome(uint64_t ticket) const { return outcomeTuple(controller_->writeOutcome(ticket)); }

    // The outcome once final, or as it stands after timeoutMs.
    py::tuple waitWrite(uint64_t ticket, int timeoutMs)
    {
        rt::WriteOutcome out;
        // The deadline is fixed once on the monotonic clock, so slices cannot add up past it and a
        // change of the system time does not move it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (bool final = false; !final;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()).count();
            // With timeoutMs 120 the waits are about 50, 50 and 20 ms, then this returns the
            // outcome as it stands. A time-out of 0 or less gets here at once, without waiting.
            if (left <= 0) return outcomeTuple(controller_->writeOutcome(ticket));
            {
                py::gil_scoped_release free;
                final = controller_->waitWrite(ticket, int(std::min<long long>(left, kSliceMs)), &out);
            }
            // A KeyboardInterrupt thrown here ends only the wait; nothing in this function
            // withdraws the queued write.
            checkSignals();
        }
        return outcomeTuple(out);
    }

    // (all read, what was not). readNow waits in one call, so it runs on a
    // thread of its own that keeps the controller alive; a Ctrl-C leaves
    // it to end at its time-out.
    py::tuple readNow(const std::vector<size_t> &indices, int timeoutMs)
    {
        // The promise is shared so that the thread can still set its result after a Ctrl-C has
        // unwound this frame.
        auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        std::future<std::pair<bool, std::string>> result = done->get_future();
        // Everything is captured by value, because the thread may outlive both this call and the
        // Core object. It touches no Python object and so needs no GIL.
        std::thread([c = controller_, done, indices, timeoutMs] {
            std::string error;
            const bool ok = c->readNow(indices, timeoutMs, &error);
            done->set_value({ok, error});
        }).detach();
        // This loop has no deadline of its own; it ends when readNow returns, which is bounded by
        // the timeoutMs passed to it.
        for (;;) {
            {
                py::gil_scoped_release free;
                // The break also leaves the inner block, so the GIL is held again before the tuple
                // is built.
                if (result.wait_for(std::chrono::milliseconds(kSliceMs)) == std::future_status::ready) break;
            }
            checkSignals();
        }
        const auto r = result.get();
        return py::make_tuple(r.first, r.second);
    }

    // Waits at most 200 ms whatever is asked: 120 stays 120, 5000 becomes 200. A caller wanting
    // longer must call again, and between calls the interpreter gets to run its signal handlers.
    bool waitExchange(int timeoutMs) const
    {
        py::gil_scoped_release free;
        return controller_->waitExchange(std::min(timeoutMs, kSliceMs * 4));
    }

    py::dict counters() const { return countersDict(controller_->counters()); }
    int64_t nowMs() const { return controller_->nowMs(); }

private:
    std::shared_ptr<rt::Controller> controller_;
    std::string driverPath_;
};

}  // namespace

PYBIND11_MODULE(_core, m)
{
    m.doc() = "The runtime's controller; use tarvik.Controller.";
    m.def("version", [] { return std::string(rt::version()); }, "The runtime library's version.");
    m.def("status_name", &rt::statusName, "The name of a result status.");
    m.def(
        "ad_hoc_config",
        [](const std::string &target) {
            rt::Config config;
            std::string error;
            // The target is passed as a list of one with default settings. The result goes back as
            // JSON, the form in which Core and check_config take a configuration.
            if (!rt::Config::adHoc(rt::Settings{}, {target}, &config, &error)) raise("ConfigError", error);
            return config.toJson();
        },
        py::arg("target"), "A configuration of the one variable TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]], as JSON.");
    m.def(
        "check_config",
        [](const std::string &json) {
            rt::Config config;
            std::string error;
            // Uses the same parser as Core's constructor and discards the result. No driver is
            // loaded, so a configuration that passes here can still be refused when the controller
            // is opened.
            if (!rt::Config::fromJson(json, &config, &error)) raise("ConfigError", error);
        },
        py::arg("config_json"), "Raises ConfigError when the runtime refuses this configuration.");
    // C++ exceptions thrown by raise reach Python as the tarvik.errors types. The list of indices
    // for read_now is converted by pybind11/stl.h, which must stay included.
    py::class_<Core>(m, "Core")
        .def(py::init<const std::string &, const std::string &>(), py::arg("config_json"), py::arg("driver"))
        .def("start", &Core::start)
        .def("close", &Core::close)
        .def_property_readonly("running", &Core::running)
        .def_property_readonly("driver_path", &Core::driverPath)
        .def("variables", &Core::variables)
        .def("value", &Core::value)
        .def("check_write", &Core::checkWrite)
        .def("queue_write", &Core::queueWrite)
        .def("write_outcome", &Core::writeOutcome)
        .def("wait_write", &Core::waitWrite)
        .def("read_now", &Core::readNow)
        .def("wait_exchange", &Core::waitExchange)
        .def("counters", &Core::counters)
        .def("now_ms", &Core::nowMs);
#ifdef TARVIK_PYTHON_LOCAL_SIM
    // Without this macro the module has no LocalSimulator attribute, so Python code has to allow
    // for its absence.
    tarvik::python::bindLocalSimulator(m);
#endif
}
