// SPDX-License-Identifier: Apache-2.0
// tarvik-sim --control: a line protocol on stdin and stdout through which
// the process that started the simulator reads and sets its registers and
// switches its faults while it serves, with no port of its own:
//
//   get STATION AREA START COUNT       ok 1500 42 48879
//   set STATION AREA START WORD...     ok
//   bits STATION AREA BIT COUNT        ok 1011
//   setbits STATION AREA BIT 1011      ok
//   load {"registers": [...]}          ok            (a scenario, on one line)
//   faults [drop=S] [delay=MS] ...     ok drop=0 delay=0 truncate=0 garbage=0 wrong-length=0 close-every=0 duplicate=0 duplicate-delay=0 seed=1
//   stats                              ok requests=12 replies=12 ...
//
// Every command gets one line: "ok ..." or "error WHY". Words are as in a
// scenario: 0..65535, -32768..-1 or 0x hex.
#ifndef TARVIK_SIM_CONTROL_H
#define TARVIK_SIM_CONTROL_H

#include "tarvik/sim/simulator.h"

#include <string>

namespace tarvik::sim {

class Control {
public:
    // `faults`: the ones the simulator started with; a faults command
    // changes only the switches it names.
    Control(Simulator &simulator, const Faults &faults) : simulator_(simulator), faults_(faults) {}
    std::string handle(const std::string &line);

    // A line longer than this (a scenario of about 40 full stations) is
    // refused and skipped, so stdin cannot grow the process.
    static constexpr size_t kMaxLine = 64u << 20;

private:
    std::string faults(const std::string &args);
    Simulator &simulator_;
    Faults faults_;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_CONTROL_H
