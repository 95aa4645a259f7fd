# SPDX-License-Identifier: Apache-2.0
"""pytest plugin (entry point ``tarvik``): a simulator per test.

    def test_setpoint(tarvik_sim):
        tarvik_sim.set_registers(2, 30, [1500])
        with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port) as c:
            assert c.read("6:30").value == 1500

``tarvik_sim`` starts a fresh tarvik-sim on a free loopback port for each
test and stops it afterwards; ``tarvik_sim_factory(**options)`` starts more,
with options of ``tarvik.Simulator`` (faults, scenario, frame_format, ...).
A test marked ``@pytest.mark.tarvik_sim(drop=0.3, machine=True)`` gets its
``tarvik_sim`` with those options.
"""

import pytest

from .simulator import Simulator


def pytest_configure(config):
    config.addinivalue_line("markers", "tarvik_sim(**options): options of the test's tarvik_sim simulator")


@pytest.fixture
def tarvik_sim_factory():
    """Starts simulators with the options given; all stop after the test."""
    started = []

    def start(**options):
        sim = Simulator(**options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def tarvik_sim(request, tarvik_sim_factory):
    """A running tarvik.Simulator of the test's own, on a free port."""
    marker = request.node.get_closest_marker("tarvik_sim")
    return tarvik_sim_factory(**(marker.kwargs if marker else {}))
