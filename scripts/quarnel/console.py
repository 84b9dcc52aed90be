# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What comes over a VM's serial console: text with terminal escape
sequences, the lines that tools quote from it, and the reader that collects
it and waits for what is to come."""

import os
import re
import tempfile
import threading
import time

from .errors import CommandRefused, StageTimeout, VmError

ANSI = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")
# QEMU's own messages (a bad -device, say) on the same pipe.
QEMU_MESSAGE = re.compile(rb"^qemu-system-x86_64: [^\r\n]*", re.M)


def strip_ansi(data):
    return ANSI.sub(b"", data)


def line_at(console, position):
    """The console line that holds position, without escape sequences."""
    begin = console.rfind(b"\n", 0, position) + 1
    end = console.find(b"\r", position)
    line = console[begin:end if end >= 0 else len(console)]
    return strip_ansi(bytes(line)).decode(errors="replace").strip()


class Console:
    """Reads a VM's console from a file descriptor on a thread of its own
    until its end, and waits for patterns in what came.

    echo is a binary stream that sees the whole console as it comes, or
    None. stops are functions of (console bytes, seconds since the start)
    that give a reason when the console shows that the VM will get nowhere
    (Secure Boot's refusal, say). exit_status gives the status of the
    process writing to the descriptor once it has ended, else None; without
    it, the descriptor's end is the process's end. decoder, when given
    (feed and flush, as uboot.ConsoleDecoder), turns what comes into what
    is kept and matched; echo sees it as it came."""

    def __init__(self, descriptor, *, echo=None, stops=(), exit_status=None, decoder=None):
        self.echo = echo
        self.decoder = decoder
        self.stops = list(stops)
        self.exit_status = exit_status
        self.started = time.monotonic()
        self.log_path = None
        self._data = bytearray()
        self._ended = False
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(descriptor,), daemon=True)
        self._reader.start()

    def __len__(self):
        with self._lock:
            return len(self._data)

    def __getitem__(self, index):
        with self._lock:
            return bytes(self._data[index])

    def __bytes__(self):
        with self._lock:
            return bytes(self._data)

    def _read(self, descriptor):
        while True:
            chunk = os.read(descriptor, 65536)
            if self.echo is not None and chunk:
                try:
                    self.echo.write(chunk)
                    self.echo.flush()
                except (OSError, ValueError):
                    self.echo = None  # a closed echo must not stop the reading
            kept = chunk
            if self.decoder is not None:
                kept = self.decoder.feed(chunk) if chunk else self.decoder.flush()
            with self._lock:
                self._data += kept
                if not chunk:
                    self._ended = True
                    self._lock.notify_all()
                    return
                self._lock.notify_all()

    def join(self, timeout):
        """Waits up to timeout for the reader to reach the descriptor's end."""
        self._reader.join(timeout)

    def _process_ended(self):
        return self._ended and (self.exit_status is None or self.exit_status() is not None)

    def wait_for(self, pattern, stage, timeout, *, start=0, stops=()):
        """Waits until pattern appears in the console at or after start;
        returns the match. stops is a list of (pattern, meaning): when one
        of them is there instead (the first in the list that is), waiting
        ends at once with CommandRefused quoting the line it is on. The
        console's own stops, the process's end and the timeout end it with
        VmError or StageTimeout."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                match = pattern.search(self._data, start)
                if match:
                    return match
                for stop, meaning in stops:
                    refused = stop.search(self._data, start)
                    if refused:
                        raise CommandRefused(line_at(self._data, refused.start()), meaning,
                                             stage)
                seconds = time.monotonic() - self.started
                for console_stop in self.stops:
                    reason = console_stop(self._data, seconds)
                    if reason is not None:
                        raise VmError(f"{reason}; full console log: {self.save_log()}")
                if self._process_ended():
                    raise VmError(self.ended_message(stage))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise StageTimeout(stage, timeout, self.save_log())
                self._lock.wait(min(left, 0.5))

    def ended_message(self, stage):
        """What to say when QEMU ended at stage: its own words, if any."""
        console = bytes(self)
        said = b"; ".join(QEMU_MESSAGE.findall(console)).decode(errors="replace")
        if not said:  # not one of QEMU's own lines: its last words, whatever they are
            lines = console.decode(errors="replace").strip().splitlines()
            said = lines[-1] if lines else ""
        status = self.exit_status() if self.exit_status is not None else None
        return (f"QEMU ended (status {status}) at '{stage}'"
                f"{': ' + said if said else ''}; full console log: {self.save_log()}")

    def save_log(self):
        """Writes the console so far to a log file (the same one each time);
        returns its path."""
        if self.log_path is None:
            handle, self.log_path = tempfile.mkstemp(prefix="quarnel-console-", suffix=".log")
            os.close(handle)
        data = bytes(self)
        with open(self.log_path, "wb") as log:
            log.write(data)
        return self.log_path

    def discard_log(self):
        if self.log_path is not None:
            os.unlink(self.log_path)
            self.log_path = None
