# SPDX-License-Identifier: BSD-2-Clause-Patent
"""How the tools stop on a signal: SIGINT, SIGTERM and SIGHUP unwind them as
an exception, so that the VMs, child processes and files they made go
first, and they end with 128 plus the signal's number."""

import contextlib
import signal
import sys
from types import FrameType
from typing import Callable, Iterator, List, NoReturn, Optional

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Signalled(BaseException):
    """A signal that ends the tool: not an Exception, so that no handler of
    errors takes it for one."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number

    @property
    def name(self) -> str:
        return signal.Signals(self.number).name

    @property
    def exit_status(self) -> int:
        return 128 + self.number


def _on_signal(number: int, _frame: Optional[FrameType]) -> None:
    for other in SIGNALS:  # the cleanup is not cut short by a second one
        signal.signal(other, signal.SIG_IGN)
    raise Signalled(number)


def unwind_on_signals() -> None:
    """From now on, each of SIGNALS raises Signalled wherever the tool is."""
    for number in SIGNALS:
        signal.signal(number, _on_signal)


@contextlib.contextmanager
def held() -> Iterator[None]:
    """SIGNALS wait at the end of the block: what it starts and records
    (threads, which inherit the mask, and the note of them that the cleanup
    needs) is whole before a signal's exception can unwind it."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def run_command(main: Callable[[List[str]], int],
                on_stop: Optional[Callable[[Signalled], None]] = None) -> NoReturn:
    """Exits with what a command's main returns for the command line, or,
    once a signal has unwound it (on_stop told of it), with 128 plus the
    signal's number."""
    unwind_on_signals()
    try:
        sys.exit(main(sys.argv[1:]))
    except Signalled as stop:
        if on_stop is not None:
            on_stop(stop)
        sys.exit(stop.exit_status)
