# SPDX-License-Identifier: Apache-2.0
"""The small result types: a variable's value with its quality and time, and
a write's outcome."""

import datetime
import enum
from dataclasses import dataclass, field
from typing import Any, List, Optional


class Quality(str, enum.Enum):
    """What a value is worth; each member equals its runtime name, so
    ``value.quality == "good"`` holds too."""

    NEVER_READ = "never read"
    GOOD = "good"
    STALE = "stale"
    WRITE_PENDING = "write pending"
    FAILED = "failed"

    def __str__(self):
        return self.value


class WriteState(str, enum.Enum):
    """Where a write stands; ``text`` of a WriteResult says more (which
    parts were dropped, replaced or not sent)."""

    UNKNOWN = "unknown"
    PENDING = "pending"
    WRITTEN = "written"
    PARTLY_WRITTEN = "partly written"
    NOT_WRITTEN = "not written"
    REFUSED = "refused"

    def __str__(self):
        return self.value


def utc_from_ms(ms: int) -> Optional[datetime.datetime]:
    """Milliseconds since the epoch to an aware UTC datetime; None for -1."""
    if ms is None or ms < 0:
        return None
    return datetime.datetime.fromtimestamp(ms / 1000.0, tz=datetime.timezone.utc)


@dataclass(frozen=True)
class Value:
    """One variable as read: ``value`` converted by its format (int, float,
    str, bool for a bit; a list when the variable holds several), its
    ``quality``, and ``timestamp``, the last good read as a UTC datetime
    (None when never read). ``raw`` holds the registers (or bits) of the
    driver's copy, ``text`` the runtime's own formatting with the unit."""

    target: str
    value: Any
    quality: Quality
    timestamp: Optional[datetime.datetime]
    age_ms: int = -1
    status: int = -1
    raw: List[int] = field(default_factory=list)
    text: str = "-"
    unit: str = ""

    @property
    def good(self) -> bool:
        """True when the value was read well and is not stale."""
        return self.quality == Quality.GOOD

    def __str__(self):
        unit = f" {self.unit}" if self.unit else ""
        return f"{self.target} = {self.text}{unit} ({self.quality})"


@dataclass(frozen=True)
class WriteResult:
    """What became of one write: ``state``, ``text`` (the runtime's words,
    e.g. ``"partly written: words 1..2 dropped (status 3)"``), whether that
    is ``final``, the status that failed a part and the times dropped parts
    were sent again."""

    target: str
    state: WriteState
    text: str
    final: bool = True
    failure_status: int = 0
    requeues: int = 0

    @property
    def ok(self) -> bool:
        """True when every bit or word of the write was written."""
        return self.state == WriteState.WRITTEN

    def __bool__(self):
        return self.ok

    def __str__(self):
        return f"{self.target}: {self.text}"
