# SPDX-License-Identifier: Apache-2.0
# tarvik.Simulator and the pytest plugin: registers, scenarios and fault
# switches through the child's stdin, its life, and clear refusals.
import os
import subprocess
import sys

import pytest

import tarvik


@pytest.fixture(params=[False, True], ids=["child", "in-process"])
def sim(request, tarvik_sim_factory):
    """A simulator each way: a tarvik-sim child, or on threads of this process."""
    return tarvik_sim_factory(in_process=request.param)


def test_registers_bits_and_scenarios_round_trip(sim):
    sim.set_registers(2, 65534, [1500, -1])
    sim.set_registers(2, 0, [1], station=7)
    sim.set_bits(0, 805, [True, False, True, True])
    sim.load({"registers": [{"station": 3, "area": 1, "start": 9, "words": ["0xBEEF"]}]})
    assert sim.registers(2, 65534, 2) == [1500, 65535]
    assert sim.registers(2, 0, 1) == [0] and sim.registers(2, 0, station=7) == [1]
    assert sim.registers(0, 50) == [416]  # bits 5, 7 and 8 of word 50
    assert sim.bits(0, 804, 6) == [False, True, False, True, True, False]
    assert sim.registers(1, 9, station=3) == [0xBEEF]


@pytest.mark.parametrize("call, why", [
    (lambda s: s.registers(4, 0), "area: '4' is not a whole number 0..3"),
    (lambda s: s.registers(2, 65535, 2), "count"),
    (lambda s: s.set_registers(2, 0, [65536]), "word: '65536'"),
    (lambda s: s.load({"registers": [{"station": 0, "area": 2, "start": 0, "words": [1]}, {"x": 1}]}),
     "registers[1]"),
    (lambda s: s.faults(drop=2), "drop: '2' is not a number 0..1"),
])
def test_refusals_name_the_fault_and_change_nothing(sim, call, why):
    with pytest.raises(tarvik.SimulatorError, match=f"refused.*{why}".replace("[", r"\[").replace("]", r"\]")):
        call(sim)
    assert sim.registers(2, 0) == [0]  # the half-good scenario loaded nothing
    assert sim.faults()["drop"] == 0


@pytest.mark.parametrize("in_process", [False, True], ids=["child", "in-process"])
def test_faults_switch_live_and_stay_over_a_restart(tarvik_sim_factory, tmp_path, in_process):
    scenario = tmp_path / "s.json"
    scenario.write_text('{"registers": [{"station": 0, "area": 2, "start": 5, "words": [42]}]}')
    sim = tarvik_sim_factory(delay=20, scenario=scenario, in_process=in_process)
    now = sim.faults(drop=0.5, seed=3, duplicate_delay=1.5)
    assert {k: now[k] for k in ("drop", "delay", "truncate", "close_every", "duplicate_delay", "seed")} == {
        "drop": 0.5, "delay": 20, "truncate": 0.0, "close_every": 0, "duplicate_delay": 1.5, "seed": 3}
    port = sim.port
    sim.set_registers(2, 6, [1])
    sim.restart()
    assert sim.port == port and sim.running
    assert sim.registers(2, 5, 2) == [42, 0]  # the scenario again, not what was set since
    assert sim.faults()["drop"] == 0.5


def test_stop_ends_the_process_and_a_stopped_simulator_says_so(tarvik_sim):
    pid = tarvik_sim._process.pid
    tarvik_sim.stop()
    assert not tarvik_sim.running
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    with pytest.raises(tarvik.SimulatorError, match="not running"):
        tarvik_sim.registers(2, 0)


def test_a_parent_that_dies_takes_its_simulator_with_it():
    code = "import tarvik, os; s = tarvik.Simulator(); print(s._process.pid, flush=True); os._exit(0)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    pid = int(out.stdout)
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        subprocess.run(["sleep", "0.05"])
    pytest.fail(f"tarvik-sim {pid} outlived its parent")


@pytest.mark.parametrize("kwargs, why", [
    ({"frame_format": "Q"}, "--format: Q is not auto, A or B"),
    ({"frame_format": "Q", "in_process": True}, "frame_format: Q is not auto, A or B"),
    ({"drop": 3, "in_process": True}, "drop: '3' is not a number 0..1"),
    ({"program": "/nonexistent/tarvik-sim"}, "not an executable program"),
])
def test_a_simulator_that_cannot_start_says_why(kwargs, why):
    with pytest.raises(tarvik.SimulatorError, match=why):
        tarvik.Simulator(**kwargs)


def test_unknown_options_are_type_errors():
    with pytest.raises(TypeError, match="'dorp'"):
        tarvik.Simulator(dorp=1, start=False)
