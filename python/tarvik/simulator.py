# SPDX-License-Identifier: Apache-2.0
"""tarvik.Simulator: a tarvik-sim process of this process's own, on a free
loopback port, so that tests and scripts need no controller."""

import json
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time
from typing import Dict, Iterable, List, Optional, Union

from . import _paths
from .errors import SimulatorError

_FAULTS = ("drop", "delay", "truncate", "garbage", "wrong_length", "close_every", "duplicate", "duplicate_delay",
           "seed")
_SHARES = ("drop", "truncate", "garbage", "wrong-length", "duplicate")


def _number(text: str):
    try:
        return int(text)
    except ValueError:
        return float(text)


def find_program(program: Optional[str] = None) -> str:
    """The tarvik-sim to run: ``program``, else $TARVIK_SIM, else the one
    of the build this package came from, else tarvik-sim on $PATH."""
    for candidate in (program, os.environ.get("TARVIK_SIM"), _paths.SIM):
        if candidate:
            if os.access(candidate, os.X_OK):
                return candidate
            if candidate is program:
                raise SimulatorError(f"{candidate}: not an executable program")
    found = shutil.which("tarvik-sim")
    if not found:
        raise SimulatorError("tarvik-sim not found: install tarvik-tools, or set TARVIK_SIM to the program")
    return found


class Simulator:
    """A controller simulator in a child process, answering both frame
    formats over TCP and UDP on ``host``:``port``.

    Its registers are read and set through the process's stdin, never over
    the network, so fault switches do not touch them. Areas are 0..3: the
    area of register types t and t + 4 (type 6 is area 2). When this
    process ends, the simulator ends with it. ``in_process=True`` runs it
    on threads of this process instead (no tarvik-sim program needed; the
    same commands, without ``verbose``).

    >>> with tarvik.Simulator(scenario={"registers": []}) as sim:
    ...     sim.set_registers(2, 30, [1500])
    ...     sim.registers(2, 30, 1)
    [1500]
    """

    def __init__(self, *, port: int = 0, frame_format: str = "auto", station: int = 0,
                 machine: bool = False, scenario=None, program: Optional[str] = None,
                 verbose: bool = False, start: bool = True, in_process: bool = False, **faults):
        """Starts the simulator (unless ``start=False``). ``port`` 0 picks a
        free one; ``frame_format`` "auto", "A" or "B"; ``station`` the one
        format A requests use; ``machine`` registers that change by
        themselves; ``scenario`` registers to load (see ``load``); fault
        switches as keywords: ``drop``, ``delay`` (ms), ``truncate``,
        ``garbage``, ``wrong_length``, ``close_every``, ``duplicate``,
        ``duplicate_delay`` (ms), ``seed``."""
        unknown = set(faults) - set(_FAULTS)
        if unknown:
            raise TypeError(f"Simulator: unknown option {sorted(unknown)[0]!r}")
        self.host = "127.0.0.1"
        self.port = int(port)
        self.in_process = in_process
        self.program = None if in_process else find_program(program)
        self._options = (str(frame_format), int(station), bool(machine))
        self._local = None
        self._args = ["--format", str(frame_format), "--station", str(station)]
        self._args += ["--machine"] if machine else []
        self._args += ["--verbose"] if verbose else []
        self._faults = {k: v for k, v in faults.items() if v is not None}
        self._scenario = scenario
        self._process = None
        self._stderr = None
        self._lock = threading.Lock()
        if start:
            self.start()

    # --- life -------------------------------------------------------------

    def start(self, timeout: float = 10.0) -> "Simulator":
        """Starts the process (on the same port again after ``stop``, with
        its registers at 0 and the scenario given at construction loaded)."""
        if self.running:
            return self
        if self.in_process:
            return self._start_local()
        args = [self.program, "--control", "--port", str(self.port)] + self._args
        for name, value in self._faults.items():
            args += ["--" + name.replace("_", "-"), str(value)]
        self._stderr = tempfile.TemporaryFile()
        self._process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=self._stderr, text=True, bufsize=1)
        line = self._line(timeout)
        if not line.startswith("listening on "):
            self._reap()
            raise SimulatorError(f"tarvik-sim did not start: {self._errors() or line or 'no output'}")
        self.port = int(line.rsplit(":", 1)[1])
        if self._scenario is not None:
            self.load(self._scenario)
        return self

    def _start_local(self) -> "Simulator":
        from . import _core
        self._local = _core.LocalSimulator(self.port, *self._options)
        self.port = self._local.port
        try:
            if self._faults:
                self.faults(**self._faults)
            if self._scenario is not None:
                self.load(self._scenario)
        except Exception:
            self.stop()
            raise
        return self

    def stop(self, timeout: float = 5.0) -> None:
        """Stops the process: its stdin closed, as a parent's exit would."""
        if self._local is not None:
            self._local.stop()
            self._local = None
        if self._process is None:
            return
        try:
            self._process.stdin.close()
            self._process.wait(timeout)
        except (OSError, subprocess.TimeoutExpired):
            self._process.kill()
            self._process.wait()
        self._reap()

    close = stop

    def restart(self) -> "Simulator":
        """Stops and starts again on the same port."""
        self.stop()
        return self.start()

    @property
    def running(self) -> bool:
        """True while the simulator runs."""
        if self._local is not None:
            return True
        return self._process is not None and self._process.poll() is None

    @property
    def address(self) -> str:
        """``"127.0.0.1:PORT"``."""
        return f"{self.host}:{self.port}"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def __del__(self):
        if getattr(self, "_process", None) is not None or getattr(self, "_local", None) is not None:
            try:
                self.stop()
            except Exception:  # interpreter shutdown; the child ends with its stdin anyway
                pass

    def __repr__(self):
        state = "running" if self.running else "stopped"
        where = " in process" if self.in_process else ""
        return f"<tarvik.Simulator {self.address}{where} {state}>"

    # --- registers and faults ---------------------------------------------

    def registers(self, area: int, start: int, count: int = 1, *, station: int = 0) -> List[int]:
        """``count`` words (0..65535) of ``area`` from word ``start``."""
        reply = self._command(f"get {int(station)} {int(area)} {int(start)} {int(count)}")
        return [int(w) for w in reply.split()]

    def set_registers(self, area: int, start: int, words: Iterable[int], *, station: int = 0) -> None:
        """Sets words from ``start``: each 0..65535 or -32768..-1."""
        text = " ".join(str(int(w)) for w in words)
        self._command(f"set {int(station)} {int(area)} {int(start)} {text}")

    def bits(self, area: int, bit: int, count: int = 1, *, station: int = 0) -> List[bool]:
        """``count`` bits from bit number ``bit`` (word bit // 16, bit bit % 16)."""
        reply = self._command(f"bits {int(station)} {int(area)} {int(bit)} {int(count)}")
        return [c == "1" for c in reply]

    def set_bits(self, area: int, bit: int, values: Iterable[bool], *, station: int = 0) -> None:
        """Sets bits from bit number ``bit``, the first value for ``bit``."""
        text = "".join("1" if v else "0" for v in values)
        self._command(f"setbits {int(station)} {int(area)} {int(bit)} {text}")

    def load(self, scenario: Union[dict, str, os.PathLike]) -> None:
        """Loads a scenario: a dict ``{"registers": [...]}`` as tarvik-sim
        --load takes it, its JSON text, or the path of such a file. All or
        nothing: a bad scenario raises SimulatorError and changes nothing."""
        if isinstance(scenario, dict):
            text = json.dumps(scenario)
        elif isinstance(scenario, os.PathLike) or (isinstance(scenario, str) and not scenario.lstrip().startswith("{")):
            with open(scenario, encoding="utf-8") as f:
                text = f.read()
        else:
            text = scenario
        self._command("load " + json.dumps(json.loads(text)))

    def faults(self, **switches) -> Dict[str, Union[int, float]]:
        """Sets the fault switches named (``drop=0.5``, ``delay=200``, ...)
        for the next requests and returns all of them as they are now."""
        unknown = set(switches) - set(_FAULTS)
        if unknown:
            raise TypeError(f"faults: unknown switch {sorted(unknown)[0]!r}")
        text = " ".join(f"{k.replace('_', '-')}={v}" for k, v in switches.items())
        reply = self._command(f"faults {text}".strip())
        now = {k.replace("-", "_"): float(v) if k in _SHARES else _number(v)
               for k, v in (p.split("=") for p in reply.split())}
        self._faults.update(switches)  # kept over a restart
        return now

    def stats(self) -> Dict[str, int]:
        """The simulator's counters: requests, replies, refused, dropped, ..."""
        return {k: int(v) for k, v in (p.split("=") for p in self._command("stats").split())}

    # --- the control line -------------------------------------------------

    def _command(self, line: str, timeout: float = 10.0) -> str:
        with self._lock:
            if not self.running:
                raise SimulatorError("the simulator is not running")
            if self._local is not None:
                reply = self._local.handle(line)
            else:
                self._process.stdin.write(line + "\n")
                self._process.stdin.flush()
                reply = self._line(timeout)
        if reply.startswith("ok"):
            return reply[3:]
        raise SimulatorError(f"simulator refused '{line.split(' ')[0]}': {reply[6:] or self._errors() or 'it stopped'}")

    def _line(self, timeout: float) -> str:
        out = self._process.stdout
        deadline = time.monotonic() + timeout
        while not select.select([out], [], [], max(0.0, deadline - time.monotonic()))[0]:
            if time.monotonic() >= deadline:
                raise SimulatorError(f"tarvik-sim gave no answer within {timeout:g} s")
        return out.readline().rstrip("\n")

    def _errors(self) -> str:
        if self._stderr is None:
            return ""
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace").strip()

    def _reap(self):
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()
        for f in (self._process.stdin, self._process.stdout):
            try:
                f.close()
            except OSError:
                pass
        self._process = None
