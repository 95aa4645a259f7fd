# SPDX-License-Identifier: Apache-2.0
# tarvik.Controller against the simulator: every format both ways in both
# frame formats, writes and their outcomes under faults, stale values and
# the error after them, changes, waits that Ctrl-C ends.
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import tarvik

# name, variable fields, registers as the controller holds them, value.
FORMATS = [
    ("int16", {"format": "int16"}, [65534], -2),
    ("uint16", {"format": "uint16"}, [65534], 65534),
    ("int32", {"format": "int32"}, [31072, 65534], -100000),
    ("int32_hf", {"format": "int32", "wordOrder": "high-first"}, [65534, 31072], -100000),
    ("uint32", {"format": "uint32"}, [0x5E00, 0xB2D0], 3000000000),
    ("float32", {"format": "float32"}, [0, 0x41C8], 25.0),
    ("float32_hf", {"format": "float32", "wordOrder": "high-first"}, [0x41C8, 0], 25.0),
    ("int64", {"format": "int64"}, [65534, 65535, 65535, 65535], -2),
    # Beyond 2^53: exact, not a float.
    ("uint64_hf", {"format": "uint64", "wordOrder": "high-first"}, [0x8000, 0, 0, 1], 2**63 + 1),
    ("float64", {"format": "float64"}, [0, 0, 0, 0x3FF8], 1.5),
    ("float64_hf", {"format": "float64", "wordOrder": "high-first"}, [0x3FF8, 0, 0, 0], 1.5),
    ("string", {"format": "string", "count": 3}, [0x4241, 0x43, 0], "ABC"),
    ("string_hf", {"format": "string", "count": 3, "byteOrder": "high-first"}, [0x4142, 0x4300, 0], "ABC"),
    ("scaled", {"format": "int16", "scale": 0.1, "unit": "C"}, [215], 21.5),
    ("words", {"count": 3}, [1, 2, 65535], [1, 2, 65535]),
]
LINKS = [("A", "tcp", 0), ("B", "udp", 3)]  # format B carries a station


def _variables(base=100):
    """One variable per format, each at its own registers from `base`."""
    out, address = [], base
    for name, fields, words, _ in FORMATS:
        out.append(dict({"name": name, "type": 6, "address": str(address), "writable": True}, **fields))
        address += len(words)
    return out


@pytest.fixture(params=LINKS, ids=lambda p: f"{p[0]}-{p[1]}")
def link(request, tarvik_sim_factory, tmp_path):
    """A simulator for the frame format, and a configuration file for it."""
    frame_format, transport, station = request.param
    sim = tarvik_sim_factory(frame_format=frame_format)
    config = {"host": sim.host, "port": sim.port, "transport": transport, "frameFormat": frame_format,
              "multiStation": frame_format == "B", "defaultStation": station, "timeoutMs": 200,
              "pollIntervalMs": 100, "variables": _variables() + [
                  {"name": "flags", "type": 0, "address": "10", "count": 4, "writable": True},
                  {"name": "flag", "type": 0, "address": "11"}]}
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    return sim, station, path


def test_reads_every_format_and_both_word_orders(link):
    sim, station, path = link
    address = 100
    for _, _, words, _ in FORMATS:
        sim.set_registers(2, address, words, station=station)
        address += len(words)
    sim.set_bits(0, 16, [True, False, True, True], station=station)
    with tarvik.Controller.from_config(path) as plc:
        got = plc.read([name for name, *_ in FORMATS] + ["flags", "flag"])
    assert {v.target: v.value for v in got} == dict(
        {name: value for name, _, _, value in FORMATS}, flags=[True, False, True, True], flag=False)
    for v in got:
        assert v.quality == tarvik.Quality.GOOD and v.good and v.status == 1
        assert abs(v.timestamp.timestamp() - time.time()) < 5 and v.timestamp.tzinfo is not None
    assert got[[n for n, *_ in FORMATS].index("scaled")].unit == "C"
    assert type(got[0].value) is int and type(got[5].value) is float


def test_writes_every_format_and_reads_it_back(link):
    sim, station, path = link
    with tarvik.Controller.from_config(path) as plc:
        outcomes = plc.write({name: value for name, _, _, value in FORMATS})
        assert plc.write("flags", [False, True, True, False]).ok
        back = {v.target: v.value for v in plc.read([name for name, *_ in FORMATS])}
    assert all(o.ok and o.state == tarvik.WriteState.WRITTEN and o.text == "written" for o in outcomes.values())
    address = 100
    for name, _, words, value in FORMATS:
        assert sim.registers(2, address, len(words), station=station) == words, name
        assert back[name] == value, name
        address += len(words)
    assert sim.bits(0, 16, 4, station=station) == [False, True, True, False]


def test_ad_hoc_targets_join_a_running_controller(tarvik_sim):
    tarvik_sim.set_registers(2, 30, [0, 0x41C8, 7])
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port) as plc:
        assert plc.read("6:30:2:float32").value == 25.0
        assert [v.value for v in plc.read(["6:32", "6:30:2:float32", "6:30:2:float32:high-first"])] == [
            7, 25.0, 2.35979e-41]  # 0x000041C8: a float32's shortest text
        assert plc.variables == ["6:30:2:float32", "6:32", "6:30:2:float32:high-first"]
        assert plc.write("6:32:1:int16", -5).ok
        assert plc.read("6:32:1:int16", fresh=False).value == -5
    assert tarvik_sim.registers(2, 32) == [65531]


def test_a_fresh_read_sees_a_change_the_local_copy_has_not_yet(tarvik_sim):
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port, poll_interval_ms=60000) as plc:
        assert plc.read("6:5").value == 0
        tarvik_sim.set_registers(2, 5, [9])
        assert plc.read("6:5", fresh=False).value == 0  # no cyclic read for a minute
        assert plc.read("6:5").value == 9


SCALED = {"name": "scaled", "type": 6, "address": "0", "format": "int16", "scale": 0.1}


@pytest.mark.parametrize("target, value, why, nearest", [
    ("6:0:1:int16", 40000, "-32768..32767", 32767),
    ("6:0:1:uint16", -1, "0..65535", 0),
    ("6:0", 70000, "0..65535", 65535),
    ("6:0:4:uint64", 2**64, "", 2**64 - 1),
    (SCALED, 5000, "before scale and offset", 3276.7),
    (SCALED, 21.57, "steps of 0.1", 21.6),
    ("6:0:1:int16", "ten", "ten", None),
    ("6:0:2:float32", [1.0, 2.0], "2 values given", None),
], ids=lambda x: x["name"] if isinstance(x, dict) else None)
def test_refused_values_raise_and_send_nothing(tarvik_sim, target, value, why, nearest):
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port) as plc:
        plc.read(target)
        sent = tarvik_sim.stats()["requests"]
        with pytest.raises(tarvik.ValueRefused, match=why) as e:
            plc.write(target, value)
        assert isinstance(e.value, ValueError)
        name = target["name"] if isinstance(target, dict) else target
        assert (e.value.target, e.value.value, e.value.nearest) == (name, value, nearest)
        assert tarvik_sim.stats()["requests"] - sent <= 2  # cyclic reads only, no write
        assert tarvik_sim.registers(2, 0, 2) == [0, 0]


def test_a_bulk_write_with_one_refused_value_sends_none(tarvik_sim):
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port) as plc:
        with pytest.raises(tarvik.ValueRefused, match="6:1:1:int16") as e:
            plc.write({"6:0": 5, "6:1:1:int16": 40000, "6:2": 6})
        assert (e.value.target, e.value.nearest) == ("6:1:1:int16", 32767)
        time.sleep(0.1)
        assert tarvik_sim.registers(2, 0, 3) == [0, 0, 0]


def test_write_outcomes_under_dropped_replies(tarvik_sim, tmp_path):
    # A recipe of six words goes out in three requests of two, none
    # retried nor re-queued, so each dropped reply shows in the outcome.
    path = tmp_path / "recipe.json"
    path.write_text(json.dumps({"host": tarvik_sim.host, "port": tarvik_sim.port, "timeoutMs": 300,
                                "pollIntervalMs": 60000, "maxBlockWords": 2, "retryLimit": 0, "writeRequeues": 0,
                                "variables": [{"name": "recipe", "type": 6, "address": "0", "count": 6},
                                              {"name": "speed", "type": 6, "address": "9"}]}))
    with tarvik.Controller.from_config(path) as plc:
        plc.read(["recipe", "speed"])
        tarvik_sim.faults(drop=1)
        lost = plc.write("speed", 1500)
        assert not lost and (lost.state, lost.final) == (tarvik.WriteState.NOT_WRITTEN, True)
        assert lost.text.startswith("not written: not confirmed") and lost.failure_status != 0
        tarvik_sim.faults(drop=0.4, seed=5)  # the first reply comes, the second does not
        part = plc.write("recipe", [5] * 6)
        assert part.state == tarvik.WriteState.PARTLY_WRITTEN and not part.ok
        assert part.text.startswith("partly written: words 0-1 written; words 2-3 not confirmed")
        assert "words 4-5 dropped" in part.text
        assert tarvik_sim.registers(2, 0, 2) == [5, 5]
        tarvik_sim.faults(drop=0)
        assert plc.write("recipe", [7] * 6).ok and tarvik_sim.registers(2, 0, 6) == [7] * 6


def test_a_stopped_simulator_gives_stale_values_then_a_clear_error(tarvik_sim):
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port, timeout_ms=100, poll_interval_ms=100,
                           stale_after_ms=300) as plc:
        tarvik_sim.set_registers(2, 7, [42])
        assert plc.read("6:7").good
        tarvik_sim.stop()
        time.sleep(0.8)
        old = plc.read("6:7", fresh=False)
        assert (old.value, old.quality) == (42, tarvik.Quality.STALE) and old.age_ms >= 300
        cause = f"connection refused: {tarvik_sim.address} (TCP)"
        with pytest.raises(tarvik.ConnectionFailed, match=re.escape(cause)) as e:
            plc.read("6:7")
        assert e.value.cause == cause and isinstance(e.value, ConnectionError)
        assert plc.counters()["last_error"] == cause
        lost = plc.write("6:7", 1)
        assert lost.state == tarvik.WriteState.NOT_WRITTEN
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port, transport="udp", timeout_ms=100) as plc:
        with pytest.raises(tarvik.ConnectionFailed, match=re.escape(f"connection refused: {tarvik_sim.address} (UDP)")):
            plc.read("6:7")


def test_watch_and_on_change_see_changes(tarvik_sim):
    seen = []
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port, poll_interval_ms=50) as plc:
        changes = plc.watch("6:3", interval=0.02)
        first = next(changes)
        handle = plc.on_change(seen.append, ["6:3"], interval=0.02)
        tarvik_sim.set_registers(2, 3, [5])
        assert next(changes).value == 5
        deadline = time.time() + 5
        while not any(v.value == 5 for v in seen) and time.time() < deadline:
            time.sleep(0.02)
        handle.cancel()
    assert first.target == "6:3"
    assert [v.value for v in seen if v.good][-1] == 5


def test_two_controllers_in_one_process_keep_apart(tarvik_sim_factory):
    sims = [tarvik_sim_factory(), tarvik_sim_factory(in_process=True)]
    for n, sim in enumerate(sims):
        sim.set_registers(2, 0, [100 + n])
    plcs = [tarvik.Controller(s.host, port=s.port) for s in sims]
    with plcs[0], plcs[1]:
        assert [p.read("6:0").value for p in plcs] == [100, 101]
        assert plcs[1].write("6:1", 7).ok
    assert [s.registers(2, 1) for s in sims] == [[0], [7]]


@pytest.mark.tarvik_sim(frame_format="B")
def test_the_fixture_marker_sets_the_simulator_up(tarvik_sim):
    tarvik_sim.set_registers(2, 0, [3], station=5)
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port, frame_format="B", station=5) as plc:
        assert plc.read("6:0").value == 3
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port, frame_format="A", timeout_ms=100) as plc:
        with pytest.raises(tarvik.Timeout):  # format A is not answered by a format B simulator
            plc.read("6:0", timeout=1)


@pytest.mark.parametrize("make, why", [
    (lambda s: tarvik.Controller(s.host, port=s.port, transport="sctp"), "transport"),
    (lambda s: tarvik.Controller(s.host, port=s.port, frame_format="C"), "frameFormat"),
    (lambda s: tarvik.Controller(s.host, port=0), "port"),
    (lambda s: tarvik.Controller(s.host, port=s.port).read("6:70000"), "^6:70000: address"),
    (lambda s: tarvik.Controller(s.host, port=s.port).read("6:0:2:float99"), "^6:0:2:float99: format"),
    (lambda s: tarvik.Controller(s.host, port=s.port).read("temperature"), "neither a configured variable"),
    (lambda s: tarvik.Controller.from_config("/nonexistent.json"), "/nonexistent.json: No such file"),
])
def test_bad_settings_and_targets_are_config_errors(tarvik_sim, make, why):
    with pytest.raises(tarvik.ConfigError, match=why):
        make(tarvik_sim)


@pytest.mark.parametrize("call, error, why", [
    (lambda p: p.read(30), TypeError, "not int"),
    (lambda p: p.write([("6:0", 1)], None), TypeError, "not list"),
    (lambda p: next(p.watch("6:0", interval=0)), ValueError, "above 0"),
])
def test_calls_that_make_no_sense_say_why(tarvik_sim, call, error, why):
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port) as plc:
        with pytest.raises(error, match=why):
            call(plc)


def test_from_config_picks_a_controller_by_name(tarvik_sim, tmp_path):
    (tmp_path / "press.json").write_text(json.dumps(
        {"host": tarvik_sim.host, "port": tarvik_sim.port, "variables": [{"name": "speed", "type": 6, "address": "9"}]}))
    plant = tmp_path / "plant.json"
    plant.write_text(json.dumps({"controllers": [
        {"name": "oven", "host": "192.0.2.1", "port": 1, "variables": [{"name": "t", "type": 6, "address": "0"}]},
        {"name": "press", "config": "press.json"}]}))
    tarvik_sim.set_registers(2, 9, [77])
    with tarvik.Controller.from_config(plant, "press") as plc:
        assert plc.variables == ["speed"] and plc.read("speed").value == 77
    for name, why in [(None, "2 controllers \\(oven, press\\): give the name"), ("mill", "no controller named 'mill'")]:
        with pytest.raises(tarvik.ConfigError, match=why):
            tarvik.Controller.from_config(plant, name)


WAITER = """
import signal, sys, threading, time, tarvik
# A job started in the background inherits SIGINT ignored, and Python then
# installs no handler of its own; a user's Ctrl-C always has one.
signal.signal(signal.SIGINT, signal.default_int_handler)
sim = tarvik.Simulator(delay=60000)
ticks = [0]
def tick():
    while True:
        ticks[0] += 1
        time.sleep(0.001)
threading.Thread(target=tick, daemon=True).start()
plc = tarvik.Controller(sim.host, port=sim.port, timeout_ms=60000)
print("waiting", flush=True)
try:
    plc.{call}
except KeyboardInterrupt:
    print("interrupted", ticks[0], flush=True)
"""


@pytest.mark.parametrize("call", ["read('6:0')", "write('6:0', 1)"])
def test_ctrl_c_ends_a_wait_that_holds_no_gil(call):
    p = subprocess.Popen([sys.executable, "-c", WAITER.replace("{call}", call)], stdout=subprocess.PIPE, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert p.stdout.readline() == "waiting\n"
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)
    out, _ = p.communicate(timeout=10)
    word, ticks = out.split()
    assert word == "interrupted"
    assert int(ticks) > 50  # the other thread ran all along
