// SPDX-License-Identifier: Apache-2.0
// The simulator in this process, for tarvik.Simulator(in_process=True): its
// own threads serve the port; commands go through the same Control as
// tarvik-sim --control, so both ways answer alike.
#include "bindings.h"

#include "control.h"

#include <tarvik/sim/simulator.h>

#include <memory>

namespace py = pybind11;
namespace sim = tarvik::sim;

namespace tarvik::python {

namespace {

// The match is exact, so "AUTO" or an empty name falls through to the last line. raise never
// returns, which is why no value follows it.
sim::Format formatOf(const std::string &name)
{
    if (name == "auto") return sim::Format::automatic;
    if (name == "A" || name == "a") return sim::Format::A;
    if (name == "B" || name == "b") return sim::Format::B;
    raise("SimulatorError", "frame_format: " + name + " is not auto, A or B");
}

class LocalSimulator {
public:
    // The range checks come before the cast to uint16_t, which would otherwise turn 65536 into 0
    // without a word. Control is built only once start has succeeded; any failure leaves as a
    // SimulatorError and no object is made.
    LocalSimulator(int port, const std::string &format, int station, bool machine)
    {
        if (port < 0 || port > 65535) raise("SimulatorError", "port: " + std::to_string(port) + " is not 0..65535");
        if (station < 0 || station > 255) raise("SimulatorError", "station: " + std::to_string(station) + " is not 0..255");
        sim::Options o;
        o.port = static_cast<uint16_t>(port);
        o.format = formatOf(format);
        o.formatAStation = station;
        o.machineMode = machine;
        simulator_ = std::make_unique<sim::Simulator>(o);
        std::string error;
        if (!simulator_->start(&error))
            raise("SimulatorError", "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error);
        control_ = std::make_unique<sim::Control>(*simulator_, o.faults);
    }
    // Asks the simulator and does not echo the constructor's argument.
    int port() const { return simulator_->port(); }
    std::string handle(const std::string &line)
    {
        // The line is already a C++ string and the answer becomes a Python one after the GIL is
        // back, so no Python object is touched without it.
        py::gil_scoped_release free;  // a big scenario takes a moment
        return control_->handle(line);
    }
    void stop()
    {
        py::gil_scoped_release free;
        simulator_->stop();
    }

private:
    std::unique_ptr<sim::Simulator> simulator_;
    // Declared after simulator_, so it is destroyed first, while the simulator it was built on
    // still exists.
    std::unique_ptr<sim::Control> control_;
};

}  // namespace

void bindLocalSimulator(py::module_ &m)
{
    // None of the four arguments has a default, so the Python side must pass them all.
    py::class_<LocalSimulator>(m, "LocalSimulator", "The simulator in this process; use tarvik.Simulator.")
        .def(py::init<int, const std::string &, int, bool>(), py::arg("port"), py::arg("frame_format"),
             py::arg("station"), py::arg("machine"))
        .def_property_readonly("port", &LocalSimulator::port)
        .def("handle", &LocalSimulator::handle, py::arg("line"), "One control command; its answer line.")
        .def("stop", &LocalSimulator::stop);
}

}  // namespace tarvik::python
