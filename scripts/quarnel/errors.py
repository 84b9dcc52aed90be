# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The errors the tools report, by whose fault they are."""

from typing import Optional


class Error(Exception):
    """Anything a tool reports with a message instead of a traceback."""


class SetupError(Error):
    """What the caller asked for cannot be done: a missing file, an unknown
    machine type, an argument the shell cannot take."""


class DiskError(Error):
    """A disk image could not be made or read."""


class VmError(Error):
    """A VM that could not be started or did not get where it should."""


class QemuEnded(VmError):
    """QEMU ended on its own; console holds what it and the firmware had
    said (console.Console.said)."""

    def __init__(self, message: str, console: bytes) -> None:
        super().__init__(message)
        self.console = console


def log_note(log_path: Optional[str]) -> str:
    """How a message ends: the console log it names, or that there is none."""
    if log_path is None:
        return "; the console stayed empty"
    return f"; full console log: {log_path}"


class ConsoleStop(VmError):
    """The console showed that the VM will get nowhere; its log is kept."""

    def __init__(self, reason: str, log_path: Optional[str]) -> None:
        super().__init__(f"{reason}{log_note(log_path)}")
        self.reason = reason
        self.log_path = log_path


class KvmFailed(ConsoleStop):
    """KVM stopped the firmware or left it silent: the same run may go on
    under TCG."""


class StageTimeout(VmError):
    def __init__(self, stage: str, seconds: float, log_path: Optional[str]) -> None:
        super().__init__(
            f"the VM was stuck at '{stage}' for {seconds:g} s and was killed"
            f"{log_note(log_path)}")
        self.stage = stage
        self.log_path = log_path


class CommandRefused(VmError):
    """The console showed one of the lines that end a command early (the
    shell's error for a command line, say): waiting on is pointless."""

    def __init__(self, line: str, meaning: str, stage: str) -> None:
        super().__init__(f"{meaning}: the console says '{line}' at '{stage}'")
        self.line = line
        self.meaning = meaning
        self.stage = stage
