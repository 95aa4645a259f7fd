# SPDX-License-Identifier: Apache-2.0
"""The exceptions of the tarvik package: one base class, and each kind also
a subclass of the built-in exception a caller would catch for it."""


class Error(Exception):
    """Base of every error of this package. ``cause`` is the runtime's text,
    e.g. ``"connection refused: 127.0.0.1:5010 (TCP)"``."""

    def __init__(self, message, cause=None):
        super().__init__(message)
        self.cause = cause if cause is not None else message


class ConfigError(Error, ValueError):
    """A configuration, target or argument was refused; the message names
    the field and the reason (``"6:70000: address: ..."``)."""


class DriverError(Error, OSError):
    """The driver or the runtime library could not be loaded or set up."""


class ConnectionFailed(Error, ConnectionError):
    """The controller cannot be reached, or stopped answering; ``cause`` is
    the runtime's last cause."""


class Timeout(Error, TimeoutError):
    """A wait ended before the controller answered; ``cause`` is the
    runtime's last cause when it has one."""


class ValueRefused(Error, ValueError):
    """A write was refused before anything was sent: the value is not of
    the variable's format, out of its range, or the variable is not known.
    ``nearest`` is the nearest value the variable takes, where there is one
    (else ``None``)."""

    def __init__(self, message, target=None, value=None, nearest=None):
        super().__init__(message)
        self.target = target
        self.value = value
        self.nearest = nearest


class SimulatorError(Error):
    """The simulator could not be started, or refused a command."""
