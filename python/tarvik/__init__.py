# SPDX-License-Identifier: Apache-2.0
"""Read and write machine controllers from Python, over the Tarvik runtime.

    import tarvik
    with tarvik.Controller("192.168.10.5", port=9600) as plc:
        print(plc.read("6:30:2:float32").value)

``Controller`` talks to one controller (``from_config`` takes a tarvik-host
configuration file); ``Simulator`` starts a controller simulator for tests;
the pytest plugin gives a ``tarvik_sim`` fixture. Errors are subclasses of
``tarvik.Error``.
"""

from . import _paths
from .controller import Controller
from .errors import (ConfigError, ConnectionFailed, DriverError, Error, SimulatorError, Timeout,
                     ValueRefused)
from .simulator import Simulator
from .values import Quality, Value, WriteResult, WriteState

__version__ = _paths.VERSION
__all__ = [
    "Controller", "Simulator", "Value", "WriteResult", "Quality", "WriteState", "Error", "ConfigError",
    "ConnectionFailed", "DriverError", "Timeout", "ValueRefused", "SimulatorError",
]
