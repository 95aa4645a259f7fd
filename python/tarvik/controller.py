# SPDX-License-Identifier: Apache-2.0
"""tarvik.Controller: one controller through the runtime library."""

import json
import os
import re
import sys
import threading
import time
import traceback
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Union

from . import _paths
from .errors import ConfigError, ConnectionFailed, Error, Timeout, ValueRefused
from .values import Quality, Value, WriteResult, WriteState, utc_from_ms

Target = Union[str, dict]
_VARIABLE_INDEX = re.compile(r"^variables\[(\d+)\]\.")
_MAX_CONFIG_BYTES = 16 << 20  # as tarvik-host reads a configuration
_PROBE = {"name": "probe", "type": 6, "address": "0"}  # a variable to check settings with


def _core_module():
    try:
        from . import _core
    except ImportError as e:  # a build without pybind11, or a broken install
        raise ImportError(f"tarvik: the extension module is missing or cannot load ({e})") from e
    return _core


def _driver_path(driver: Optional[str]) -> str:
    """The driver given, else $TARVIK_DRIVER, else the one this package was
    built with, else the runtime's default search ("")."""
    for candidate in (driver, os.environ.get("TARVIK_DRIVER"), _paths.DRIVER):
        if candidate and (candidate is driver or os.path.exists(candidate)):
            return candidate
    return ""


def _target_variable(target: Target) -> dict:
    """A variable object for a target that is not yet configured."""
    if not isinstance(target, (str, dict)):
        raise TypeError(f"a target is a variable's name, TYPE:ADDRESS text or a dict, not {type(target).__name__}")
    if isinstance(target, dict):
        v = dict(target)
        v.setdefault("name", ":".join(str(v.get(k)) for k in ("type", "address", "count", "format", "wordOrder")
                                      if v.get(k) is not None))
        return v
    if ":" not in target:
        raise ConfigError(f"{target!r}: neither a configured variable nor TYPE:ADDRESS[:COUNT[:FORMAT[:ORDER]]], "
                          "e.g. 6:300:2:float32")
    # The runtime reads the text, as tarvik-host's command line does.
    return json.loads(_core_module().ad_hoc_config(target))["variables"][0]


def _text_of(value: Any) -> str:
    """A Python value as the runtime's write text."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (list, tuple)):
        if value and all(isinstance(v, bool) for v in value):
            return "".join("1" if v else "0" for v in value)
        return ",".join(_text_of(v) for v in value)
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _nearest(message: str):
    """The value the runtime names as nearest in a refusal ("... (nearest:
    32767)"), as a number; None when it names none."""
    m = re.search(r"\(nearest: ([^)]+)\)", message)
    if not m:
        return None
    text = m.group(1)
    try:
        return int(text)
    except ValueError:
        try:
            return float(text)
        except ValueError:
            return None


def _convert(info: dict, raw: List[int], js: str) -> Any:
    """A known value as Python has it: bools for bits, the registers as
    ints without a format, else the runtime's JSON with 64-bit integers
    exact and floats as floats."""
    if info["type"] < 4:
        bits = [bool(b) for b in raw]
        return bits[0] if len(bits) == 1 else bits
    fmt = info["format"]
    if not fmt:
        signed = info.get("display") == "signed"
        words = [w - 65536 if signed and w >= 32768 else w for w in raw]
        return words[0] if len(words) == 1 else words
    value = json.loads(js)
    kind = int if fmt in ("int64", "uint64") else float if fmt.startswith("float") else None
    if kind is not None:  # beyond 2^53 the runtime gives an integer as digits; 25.0 comes as 25
        value = [kind(v) for v in value] if isinstance(value, list) else kind(value)
    return value


class Controller:
    """One controller, read and written through the Tarvik runtime.

    >>> with tarvik.Controller("127.0.0.1", port=9600) as plc:
    ...     plc.read("6:30:2:float32").value
    ...     plc.write("6:40", 1500).ok

    Targets are the names of configured variables or TYPE:ADDRESS[:COUNT
    [:FORMAT[:ORDER]]] text (``"6:30:2:float32"``, ``"6:0:2:int32:high-first"``,
    ``"0:1A"`` one bit), or a dict
    with the fields of a configuration's variable (``{"type": 6, "address":
    "30", "format": "float32", "wordOrder": "high-first"}``). A target not
    seen before joins the cyclic reads.

    The communication thread starts with ``with`` (or ``start()``, or the
    first read or write) and stops at the end of the block (or ``close()``).
    Waits give up the GIL and end with KeyboardInterrupt on Ctrl-C.
    """

    def __init__(self, host: str, port: int, transport: str = "tcp", frame_format: str = "A",
                 station: int = 0, timeout_ms: int = 500, *, poll_interval_ms: int = 1000,
                 stale_after_ms: int = 10000, driver: Optional[str] = None):
        """Connects to ``host``:``port`` over ``transport`` ("tcp" or "udp")
        with ``frame_format`` "A" or "B"; ``station`` is the station of
        format B requests; ``timeout_ms`` the reply time-out;
        ``poll_interval_ms`` the time between passes of cyclic reads;
        ``stale_after_ms`` the age at which a value shows as stale;
        ``driver`` the driver library's path (default: the one found)."""
        settings = {"host": host, "port": port, "transport": transport, "frameFormat": frame_format,
                    "defaultStation": station, "timeoutMs": timeout_ms, "pollIntervalMs": poll_interval_ms,
                    "maxAgeMs": stale_after_ms}
        self._init(settings, [], driver)

    @classmethod
    def from_config(cls, path: Union[str, os.PathLike], name: Optional[str] = None, *,
                    driver: Optional[str] = None) -> "Controller":
        """A controller from a tarvik-host configuration file, its variables
        known by their names. In a file of several ``controllers`` (a
        gateway's), ``name`` picks one."""
        doc = _read_config(path, name)
        self = cls.__new__(cls)
        variables = doc.pop("variables", [])
        try:
            self._init(doc, variables, driver)
        except ConfigError as e:
            raise ConfigError(f"{os.fspath(path)}: {e}") from None
        return self

    def _init(self, settings: dict, variables: list, driver: Optional[str]):
        self._settings = settings
        self._driver = _driver_path(driver)
        self._lock = threading.RLock()
        self._watchers: List["_Watcher"] = []
        self._core = None
        self._started = False
        self._variables, self._info, self._index = [], [], {}
        if variables:
            self._open(list(variables))
        else:  # the runtime opens a controller of one variable or more: the first target's
            _core_module().check_config(json.dumps(dict(settings, variables=[_PROBE])))

    # --- life -------------------------------------------------------------

    def _open(self, variables: list, new_targets: Optional[list] = None):
        """Opens a runtime controller with these variables; the one before
        stays as it was when this one is refused."""
        doc = dict(self._settings, variables=variables)
        try:
            core = _core_module().Core(json.dumps(doc), self._driver)
        except ConfigError as e:
            raise _target_error(e, variables, new_targets) from None
        old, self._core = self._core, core
        self._variables = variables
        self._info = core.variables()
        self._index = {v["name"]: i for i, v in enumerate(self._info)}
        if old is not None:
            old.close()
        if self._started:
            core.start()

    def start(self) -> "Controller":
        """Starts the communication thread (once)."""
        with self._lock:
            if not self._started:
                if self._core is not None:
                    self._core.start()
                self._started = True
        return self

    def close(self) -> None:
        """Stops the communication thread and any on_change callbacks."""
        for w in list(self._watchers):
            w.cancel()
        with self._lock:
            if self._core is not None:
                self._core.close()
            self._started = False

    stop = close

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_core", None) is not None:
            self._core.close()

    def __repr__(self):
        s = self._settings
        return (f"<tarvik.Controller {s.get('host')}:{s.get('port')} {s.get('transport', 'tcp')} "
                f"format {s.get('frameFormat', 'A')}, {len(self._info)} variables>")

    @property
    def variables(self) -> List[str]:
        """The names of the variables known so far, configured ones first."""
        return [v["name"] for v in self._info]

    @property
    def driver_path(self) -> str:
        """The driver library in use ("" before the first target)."""
        return self._core.driver_path if self._core is not None else ""

    def counters(self) -> Dict[str, Any]:
        """The runtime's counters: exchanges, replies, timeouts, connects,
        status counts, last_error, last_cause, ... ({} before the first target)."""
        return self._core.counters() if self._core is not None else {}

    # --- reading ------------------------------------------------------------

    def read(self, targets: Union[Target, Iterable[Target]], fresh: bool = True,
             timeout: Optional[float] = None) -> Union[Value, List[Value]]:
        """The value of one target, or a list for several. ``fresh`` (the
        default) waits for a read sent after this call and raises
        ConnectionFailed or Timeout, with the runtime's cause, when none
        comes; ``fresh=False`` takes the local copy at once, whatever its
        quality."""
        single = isinstance(targets, (str, dict)) or not isinstance(targets, Iterable)
        indices = self._indices([targets] if single else list(targets))
        self.start()
        if fresh and indices:
            ok, why = self._core.read_now(indices, self._wait_ms(timeout))
            if not ok:
                raise self._failure(why)
        values = [self._value(i) for i in indices]
        return values[0] if single else values

    def _value(self, index: int) -> Value:
        quality, ts, age, status, known, raw, text, unit, js = self._core.value(index)
        info = self._info[index]
        value = _convert(info, raw, js) if known else None
        return Value(info["name"], value, Quality(quality), utc_from_ms(ts), age, status, list(raw), text, unit)

    def _failure(self, why: str) -> Error:
        c = self._core.counters()
        cause = c["last_cause"] or c["last_error"] or why
        if c["connect_failures_in_a_row"] > 0 and c["last_error"]:
            return ConnectionFailed(f"{why}: {c['last_error']}", c["last_error"])
        if cause.startswith("connection refused"):  # over UDP: the port unreachable, no connect to fail
            return ConnectionFailed(f"{why}: {cause}", cause)
        return Timeout(f"{why}: {cause}" if cause != why else why, cause)

    def _wait_ms(self, timeout: Optional[float]) -> int:
        if timeout is not None:
            return max(1, int(timeout * 1000))
        # A read given up after its retries comes back within this.
        return 2000 + 4 * int(self._settings.get("timeoutMs", 500))

    def _indices(self, targets: list) -> List[int]:
        with self._lock:
            new, seen = [], set()
            for t in targets:
                key = t if isinstance(t, str) else _target_variable(t)["name"]
                if key not in self._index and key not in seen:
                    new.append(_target_variable(t))
                    seen.add(key)
            if new:
                self._open(self._variables + new, targets)
            return [self._index[t if isinstance(t, str) else _target_variable(t)["name"]] for t in targets]

    # --- writing ------------------------------------------------------------

    def write(self, target: Union[Target, Dict[str, Any]], value: Any = None,
              timeout: Optional[float] = None) -> Union[WriteResult, Dict[str, WriteResult]]:
        """Writes ``value`` (in the variable's format and units: a number, a
        list, a str, bools for bits) and waits for its outcome, returned as
        a WriteResult: written, partly written or not written, with the
        runtime's words for what was dropped, replaced or not sent.
        ``write({target: value, ...})`` queues them all, then waits for
        each, and returns a dict of outcomes. A value the variable cannot
        take raises ValueRefused (``nearest`` the value it could take,
        where the runtime names one) and nothing is sent, in a bulk write
        none of the values."""
        bulk = isinstance(target, dict) and value is None
        items = list(target.items()) if bulk else [(target, value)]
        indices = self._indices([t for t, _ in items])
        self.start()
        texts = [_text_of(v) for _, v in items]
        # All checked before any is queued: a refused value sends none of them.
        for (_, v), i, text in zip(items, indices, texts):
            self._refusing(v, i, self._core.check_write, text)
        tickets = [self._refusing(v, i, self._core.queue_write, text) for (_, v), i, text in zip(items, indices, texts)]
        wait_ms = self._wait_ms(timeout)
        results = {self._info[i]["name"]: self._outcome(i, tk, wait_ms) for i, tk in zip(indices, tickets)}
        return results if bulk else next(iter(results.values()))

    def _refusing(self, value, index: int, call, text: str):
        """call(index, text), its ValueRefused given the target, the value
        and the nearest value the runtime names."""
        try:
            return call(index, text)
        except ValueRefused as e:
            raise ValueRefused(str(e), self._info[index]["name"], value, _nearest(str(e))) from None

    def _outcome(self, index: int, ticket: int, wait_ms: int) -> WriteResult:
        state, final, text, failure, requeues = self._core.wait_write(ticket, wait_ms)
        name = self._info[index]["name"]
        if not final:
            raise Timeout(f"write to {name}: no outcome within {wait_ms / 1000:g} s ({text or state})",
                          self._core.counters()["last_cause"] or None)
        return WriteResult(name, WriteState(state), text, final, failure, requeues)

    # --- changes ------------------------------------------------------------

    def watch(self, targets: Optional[Union[Target, Iterable[Target]]] = None,
              interval: float = 0.1) -> Iterator[Value]:
        """An endless iterator of changes: every target's value once, then
        each time its value or quality changes, looked at every
        ``interval`` seconds (the controller's own reads keep their
        poll_interval_ms). ``targets`` default to every variable."""
        indices = self._watch_indices(targets, interval)
        self.start()
        last: Dict[int, tuple] = {}
        while True:
            for i in indices:
                v = self._value(i)
                key = (v.quality, tuple(v.raw), v.value is None)
                if last.get(i) != key:
                    last[i] = key
                    yield v
            time.sleep(interval)

    def on_change(self, callback: Callable[[Value], None],
                  targets: Optional[Union[Target, Iterable[Target]]] = None,
                  interval: float = 0.1) -> "_Watcher":
        """Calls ``callback(value)`` on a thread of its own for every change
        ``watch`` would give. Returns a handle whose ``cancel()`` stops it;
        ``close()`` stops them all. An exception in the callback is printed
        and the watching goes on."""
        indices = self._watch_indices(targets, interval)
        self.start()
        w = _Watcher(self, indices, callback, interval)
        self._watchers.append(w)
        w.start()
        return w

    def _watch_indices(self, targets, interval: float) -> List[int]:
        if not interval > 0:
            raise ValueError(f"interval must be a number of seconds above 0, not {interval!r}")
        if targets is None:
            return list(range(len(self._info)))
        return self._indices([targets] if isinstance(targets, (str, dict)) else list(targets))


class _Watcher:
    """An on_change callback's thread."""

    def __init__(self, controller: Controller, indices: List[int], callback, interval: float):
        self._controller, self._indices, self._callback, self._interval = controller, indices, callback, interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="tarvik.on_change", daemon=True)

    def start(self):
        self._thread.start()

    def cancel(self) -> None:
        """Stops the callbacks (waits for one under way)."""
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join()
        if self in self._controller._watchers:
            self._controller._watchers.remove(self)

    def _run(self):
        last: Dict[int, tuple] = {}
        while not self._stop.is_set():
            for i in self._indices:
                v = self._controller._value(i)
                key = (v.quality, tuple(v.raw), v.value is None)
                if last.get(i) == key:
                    continue
                last[i] = key
                try:
                    self._callback(v)
                except Exception:  # the callback's fault: say so, keep watching
                    traceback.print_exc(file=sys.stderr)
            self._stop.wait(self._interval)


def _target_error(e: ConfigError, variables: list, targets: Optional[list]) -> ConfigError:
    """"variables[3].address: ..." about an added target becomes
    "6:70000: address: ..."."""
    m = _VARIABLE_INDEX.match(str(e))
    if not m or targets is None:
        return e
    name = variables[int(m.group(1))].get("name")
    return ConfigError(f"{name}: {str(e)[m.end():]}")


def _read_config(path, name: Optional[str]) -> dict:
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            text = f.read(_MAX_CONFIG_BYTES + 1)
    except OSError as e:
        raise ConfigError(f"{path}: {e.strerror}") from None
    if len(text) > _MAX_CONFIG_BYTES:
        raise ConfigError(f"{path}: larger than {_MAX_CONFIG_BYTES >> 20} MiB, not a configuration")
    try:
        doc = json.loads(text)
    except ValueError as e:
        raise ConfigError(f"{path}: file: not JSON: {e}") from None
    if not isinstance(doc, dict):
        raise ConfigError(f"{path}: file: top level must be an object")
    if "controllers" not in doc:
        if name is not None:
            raise ConfigError(f"{path}: has no controllers list to pick {name!r} from")
        return doc
    return _pick_controller(path, doc["controllers"], name)


def _pick_controller(path: str, controllers, name: Optional[str]) -> dict:
    if not isinstance(controllers, list) or not all(isinstance(c, dict) for c in controllers):
        raise ConfigError(f"{path}: controllers: must be a list of objects")
    names = [c.get("name") for c in controllers]
    if name is None:
        if len(controllers) != 1:
            raise ConfigError(f"{path}: {len(controllers)} controllers ({', '.join(map(str, names))}): "
                              "give the name of one")
        chosen = controllers[0]
    elif name in names:
        chosen = controllers[names.index(name)]
    else:
        raise ConfigError(f"{path}: no controller named {name!r} (there are {', '.join(map(str, names))})")
    chosen = dict(chosen)
    chosen.pop("name", None)
    if "config" in chosen:  # a tarvik-host file of its own, relative to this one
        inner = os.path.join(os.path.dirname(path), chosen.pop("config"))
        chosen = dict(_read_config(inner, None), **chosen)
    return chosen
