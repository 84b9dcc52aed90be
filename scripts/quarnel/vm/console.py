# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What comes over a VM's serial console: text with terminal escape
sequences, the lines that tools quote from it, and the reader that collects
it and waits for what is to come."""

import fcntl
import os
import re
import threading
import time
from typing import (BinaryIO, Callable, Iterable, List, Optional, Protocol, Sequence,
                    Tuple, Type, Union, cast)

from quarnel.store import logs
from quarnel.errors import CommandRefused, ConsoleStop, StageTimeout, VmError, log_note

ANSI = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")
# QEMU's own messages (a bad -device, say), on its standard error.
QEMU_MESSAGE = re.compile(rb"^qemu-system-x86_64: [^\r\n]*", re.M)
# A wait looks at each byte once, and again only within this many bytes
# before the new ones: longer than any match it waits for (the prompt's
# path is at most 260 characters, the markers a few dozen), so that what
# a wait costs grows with the console's length, not with its square.
TAIL = 4096
# The pipe the console comes through: as large as Linux lets a user make
# one, so that a reader held up for a moment does not fill it. QEMU writes
# the serial port without blocking and drops a byte it cannot write, so a
# pipe that may have been full means output that may be lost.
PIPE_SIZE = 1024 * 1024
PAGE = 4096
# How often the console's own stops are asked at most while nothing new
# is said outside the application's stretches (one of them counts time).
STOPS_INTERVAL = 0.25
LOST = ("the console's pipe was full while the VM ran, and QEMU drops the serial port's bytes "
        "then: output may be missing")

# A console stop: what said() gives and the seconds since the start to a
# reason, or None; and the error class that the reason is raised as.
Stop = Tuple[Callable[[bytes, float], Optional[str]], Type[ConsoleStop]]
# A stop of a wait: a pattern and what it means.
Refusal = Tuple[re.Pattern[bytes], str]


class StretchCheck(Protocol):
    """What looks into the application's open stretch on each turn of a
    wait (runs.shell.ShellBack, which knows the UEFI Shell's prompt), with
    the console's lock held: data is the console so far, stretch where the
    open stretch (or the wait, if it starts later) begins, searched how far
    the wait had looked before. It gives the line to quote and its meaning
    when the wait is to end with CommandRefused, else None."""

    def check(self, data: bytearray, stretch: int,
              searched: int) -> Optional[Tuple[str, str]]: ...


class Decoder(Protocol):
    """What turns the console as it comes into what is kept (uboot.ConsoleDecoder)."""

    def feed(self, data: bytes) -> bytes: ...

    def flush(self) -> bytes: ...


def _enlarge(descriptor: int) -> Optional[int]:
    """Makes the pipe descriptor PIPE_SIZE bytes large where it can; its
    size, or None when it is no pipe."""
    try:
        fcntl.fcntl(descriptor, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    except OSError:
        pass  # a lower limit (/proc/sys/fs/pipe-max-size): the size it has
    try:
        return fcntl.fcntl(descriptor, fcntl.F_GETPIPE_SZ)
    except OSError:
        return None


def strip_ansi(data: bytes) -> bytes:
    return ANSI.sub(b"", data)


def line_at(console: Union[bytes, bytearray], position: int) -> str:
    """The console line that holds position, without escape sequences."""
    begin = console.rfind(b"\n", 0, position) + 1
    end = console.find(b"\r", position)
    line = console[begin:end if end >= 0 else len(console)]
    return strip_ansi(bytes(line)).decode(errors="replace").strip()


def last_line(data: bytes) -> str:
    """The last line of data that holds more than white space, without
    escape sequences, stripped; '' when there is none."""
    text = strip_ansi(data).decode(errors="replace")
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


class Console:
    """Reads a VM's console from a file descriptor, and QEMU's own messages
    from another (errors, or None when they come on the console's), each on
    a thread of its own until its end, and waits for patterns in what came.

    The application's stretches of the console (opened and closed by the
    shell session around each command) are data: no stop looks inside them,
    whatever they hold; only a wait's StretchCheck, its caller's own, does.

    echo is a binary stream that sees the whole console as it comes, or
    None. stops are (function, errors.ConsoleStop or a subclass) pairs: the
    function takes what said() gives and the seconds since the start, and
    gives a reason when the VM will get nowhere (Secure Boot's refusal,
    say), raised as that class.
    exit_status gives the status of the process writing to the descriptor
    once it has ended, else None; without it, the descriptor's end is the
    process's end. decoder, when given (feed and flush, as
    uboot.ConsoleDecoder), turns the console as it comes into what is kept
    and matched; echo sees it as it came."""

    def __init__(self, descriptor: int, *, errors: Optional[int] = None,
                 echo: Optional[BinaryIO] = None, stops: Iterable[Stop] = (),
                 exit_status: Optional[Callable[[], Optional[int]]] = None,
                 decoder: Optional[Decoder] = None) -> None:
        self.echo = echo
        self.decoder = decoder
        self.stops = list(stops)
        self.exit_status = exit_status
        self.started = time.monotonic()
        self.log_path: Optional[str] = None
        self._data = bytearray()
        self._errors = bytearray()
        self.capacity = _enlarge(descriptor)
        # Set once the console's pipe may have been full: see PIPE_SIZE.
        self.may_have_lost = False
        self._said: Tuple[Optional[Tuple[Tuple[Tuple[int, int], ...], int]], bytes] = (
            None, b"")  # said()'s sizes and bytes, made again when they grow
        self._stops_asked: Tuple[Optional[int], float] = (None, 0.0)
        # [start, end or None while the application runs]
        self._stretches: List[List[Optional[int]]] = []
        self._open_streams = 1 + (errors is not None)
        self._lock = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(descriptor, self._data),
                                          daemon=True)]
        if errors is not None:
            self._readers.append(threading.Thread(target=self._read,
                                                  args=(errors, self._errors), daemon=True))
        for reader in self._readers:
            reader.start()

    def __len__(self) -> int:
        with self._lock:
            return len(self._data)

    def __getitem__(self, index: slice) -> bytes:  # a slice: bytes(n) would be n zeros
        with self._lock:
            return bytes(self._data[index])

    def __bytes__(self) -> bytes:
        with self._lock:
            return bytes(self._data)

    def _read(self, descriptor: int, into: bytearray) -> None:
        capacity = self.capacity if into is self._data else None  # None: not watched
        # A read as large as the pipe takes all it holds: one that takes
        # nearly that much found the pipe full, or all but full (QEMU's
        # one-byte writes fill it page by page).
        buffer = bytearray(capacity if capacity is not None else 65536)
        view = memoryview(buffer)
        while True:
            chunk = bytes(view[:os.readv(descriptor, [buffer])])
            if capacity is not None and len(chunk) > capacity - 2 * PAGE:
                self.may_have_lost = True
            if self.echo is not None and chunk:
                try:
                    self.echo.write(chunk)
                    self.echo.flush()
                except (OSError, ValueError):
                    self.echo = None  # a closed echo must not stop the reading
            if self.decoder is not None and into is self._data:
                kept = self.decoder.feed(chunk) if chunk else self.decoder.flush()
            else:
                kept = chunk
            with self._lock:
                into += kept
                if not chunk:
                    self._open_streams -= 1
                    self._lock.notify_all()
                    return
                self._lock.notify_all()

    def join(self, timeout: float) -> None:
        """Waits up to timeout for the readers to reach their descriptors' end."""
        deadline = time.monotonic() + timeout
        for reader in self._readers:
            reader.join(max(0.0, deadline - time.monotonic()))

    def open_stretch(self, start: int) -> None:
        """From start on the console is the application's, until close_stretch."""
        with self._lock:
            self._stretches.append([start, None])

    def close_stretch(self, end: int) -> None:
        with self._lock:
            self._stretches[-1][1] = end

    def _outside(self, start: int) -> List[Tuple[int, int]]:
        """The (begin, end) ranges at or after start outside the application's stretches."""
        ranges, position = [], start
        for start_or_none, end in self._stretches:
            begin = cast(int, start_or_none)  # a stretch's start is always there
            if end is not None and end <= position:
                continue
            if begin > position:
                ranges.append((position, begin))
            if end is None:
                return ranges
            position = max(position, end)
        return ranges + [(position, len(self._data))]

    def _open_stretch(self) -> Optional[int]:
        if self._stretches and self._stretches[-1][1] is None:
            return self._stretches[-1][0]
        return None

    def said(self) -> bytes:
        """What the firmware, the shell and QEMU said: the console outside
        the application's stretches, and QEMU's own messages after it. A
        NUL and a line feed stand between the pieces: a new line for
        patterns that start one, and no line end for one that waits for
        its line's end (a line still coming is not yet one)."""
        with self._lock:
            ranges = self._outside(0)
            sizes = (tuple(ranges), len(self._errors))
            if self._said[0] != sizes:
                pieces = [self._data[begin:end] for begin, end in ranges]
                self._said = (sizes, b"\0\n".join(pieces) + b"\0\n" + self._errors)
            return self._said[1]

    def _process_ended(self) -> bool:
        return self._open_streams == 0 and (self.exit_status is None or
                                            self.exit_status() is not None)

    def _search(self, pattern: re.Pattern[bytes], start: int,
                searched: int) -> Optional[re.Match[bytes]]:
        """pattern's first match at or after start outside the application's
        stretches, looking again only TAIL bytes before searched."""
        for begin, end in self._outside(start):
            begin = max(begin, searched - TAIL)
            if begin < end:
                match = pattern.search(self._data, begin, end)
                if match:
                    return match
        return None

    def wait_for(self, pattern: re.Pattern[bytes], stage: str, timeout: float, *,
                 start: int = 0, stops: Sequence[Refusal] = (),
                 check: Optional[StretchCheck] = None) -> re.Match[bytes]:
        """Waits until pattern appears in the console at or after start;
        returns the match. stops is a list of (pattern, meaning), looked for
        outside the application's stretches: when one of them is there
        instead (the first in the list that is), waiting ends at once with
        CommandRefused quoting the line it is on. check looks into the
        application's open stretch on each turn of the wait (see
        StretchCheck); what it finds ends the wait the same way.

        The console's own stops, the process's end and the timeout end the
        wait with their error class, VmError or StageTimeout."""
        deadline = time.monotonic() + timeout
        searched = start  # what came before this was looked at already
        with self._lock:
            while True:
                end = len(self._data)
                match = pattern.search(self._data, max(start, searched - TAIL), end)
                if match:
                    return match
                self._refuse(stage, self._refusal(stops, start, searched))
                stretch = self._open_stretch()
                if check is not None and stretch is not None:
                    self._refuse(stage, check.check(self._data, max(stretch, start), searched))
                searched = end
                self._check_stops(stage)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise StageTimeout(stage, timeout, self.save_log())
                self._lock.wait(min(left, 0.5))

    def _refusal(self, stops: Sequence[Refusal], start: int,
                 searched: int) -> Optional[Tuple[str, str]]:
        """The line of the first of stops found outside the application's
        stretches at or after start, and its meaning; None when none is."""
        for stop, meaning in stops:
            refused = self._search(stop, start, searched)
            if refused:
                return line_at(self._data, refused.start()), meaning
        return None

    @staticmethod
    def _refuse(stage: str, found: Optional[Tuple[str, str]]) -> None:
        if found is not None:
            line, meaning = found
            raise CommandRefused(line, meaning, stage)

    def _check_stops(self, stage: str) -> None:
        """Asks the console's stops, when something new was said outside the
        application's stretches or STOPS_INTERVAL has passed."""
        now = time.monotonic()
        if self.stops:
            said = self.said()
            if self._stops_asked[0] != len(said) or now - self._stops_asked[1] >= STOPS_INTERVAL:
                self._stops_asked = (len(said), now)
                for console_stop, error in self.stops:
                    reason = console_stop(said, now - self.started)
                    if reason is not None:
                        raise error(reason, self.save_log())
        if self._process_ended():
            raise VmError(self.ended_message(stage))

    def ended_message(self, stage: str) -> str:
        """What to say when QEMU ended at stage: its own words, if any."""
        with self._lock:
            console, errors = bytes(self._data), bytes(self._errors)
        said = b"; ".join(QEMU_MESSAGE.findall(errors + b"\n" + console)).decode(
            errors="replace")
        if not said:  # not one of QEMU's own lines: its last words, whatever they are
            said = last_line(errors or console)
        status = self.exit_status() if self.exit_status is not None else None
        return (f"QEMU ended (status {status}) at '{stage}'"
                f"{': ' + said if said else ''}{log_note(self.save_log())}")

    def save_log(self) -> Optional[str]:
        """Writes the console so far, and QEMU's messages after it, to a log
        file (the same one each time, see logs.new_log); returns its path, or
        None while both are empty: no empty log is written. Only a message
        asks for it, so the log stays when the VM goes."""
        with self._lock:
            data = bytes(self._data)
            if self._errors:
                data += b"\n--- QEMU's messages ---\n" + bytes(self._errors)
        if not data and self.log_path is None:
            return None
        if self.log_path is None:
            self.log_path = logs.new_log()
        with open(self.log_path, "wb") as log:
            log.write(data)
        return self.log_path
