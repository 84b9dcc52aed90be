#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The console reader on bytes recorded from real runs (scripts/run
--verbose), fed through pipes as QEMU's standard output and standard error
would be: what it waits for, the stops that end a wait early, the
application's stretch that no stop looks into, the shell back at its prompt,
a timeout, and QEMU's end."""

import fcntl
import functools
import io
import os
import re
import sys
import termios
import threading
import time
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from consoles import (BAD_DEVICE, BEGIN, PROMPT_LINE, READERS_END, RUN, TOKEN, Fed,  # noqa: E402
                      write_in_pieces)
from quarnel.firmware import ovmf, uboot  # noqa: E402
from quarnel.runs import nsh, shell  # noqa: E402
from quarnel.vm import accel, console as console_module  # noqa: E402
from quarnel.vm.console import Console  # noqa: E402
from quarnel.runs.shell import ENDED_EARLY  # noqa: E402
from quarnel.errors import CommandRefused, ConsoleStop, KvmFailed, StageTimeout, VmError  # noqa: E402

# The shell, given a file that is not an EFI image.
NOT_EFI = BEGIN + b"Script Error Status: Unsupported (line number 4)\r\n"
# OVMF with Secure Boot on refusing the unsigned built-in shell.
SECURE_BOOT = (b'BdsDxe: failed to start Boot0002 "EFI Internal Shell" from Fv(7CB8BDC9-F8EB-'
               b"4F34-AAEA-3EE4AF6516A1)/FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1): "
               b"Security Violation\r\n")
# QEMU's standard error, on the same pipe, when KVM cannot run OVMF.
KVM = (b"qemu-system-x86_64: warning: host doesn't support requested feature: "
       b"CPUID.01H:ECX.pni [bit 0]\nKVM internal error. Suberror: 1\n"
       b"extra data[0]: 0x0000000000000001\n")
# The shell given 'Quarnel.efi "a^^" "b|c"' (a pipe it rejects): no Script
# Error Status line, just its prompt back; then its line editor echoing the
# keys typed at it, with cursor moves between them.
PIPE_REFUSED = (b"Invalid use of pipe (\x1b[1m\x1b[34m\x1b[40m|\x1b[0m\x1b[37m\x1b[40m).\r\n"
                b"\x1b[12;01H\x1b[1m\x1b[33m\x1b[40mFS0:\\> \x1b[0m\x1b[37m\x1b[40m")
PROBE = "qzxkw"
PROBE_ECHO = (b"\x1b[12;08Hq\x1b[12;09H\x1b[12;09Hz\x1b[12;10H\x1b[12;10Hx\x1b[12;11H"
              b"\x1b[12;11Hk\x1b[12;12H\x1b[12;12Hw\x1b[12;13H")
# What a hostile image prints: the firmware's, the shell's and QEMU's words,
# and an end marker with another token.
HOSTILE = (b"Security Violation\r\nScript Error Status: Unsupported (line number 1)\r\n"
           b"KVM internal error. Suberror: 1\r\nShell> FS0:\\> @@END-000000000000-0 0x0@@\r\n")

SCRIPT = nsh.MarkedScript(["Quarnel.efi"], TOKEN)
END = SCRIPT.end(0)
OVMF_4M = ovmf.OvmfFlash(code=ovmf.CODE_4M, variables=ovmf.VARS_4M,
                         build=ovmf.BUILDS[0])
UBOOT = uboot.UbootRom()
# U-Boot's line that the image it started ended, its line end still to come.
UBOOT_ENDED = b"Booting /Shell.efi\r\n## Application failed, r = 3"


class Waiting(FolderTest):
    PREFIX = "console-test-"

    def setUp(self):
        super().setUp()
        self.cache_here()  # the console logs go to the cache folder's logs/

    def outcome(self, wait, raised, message):
        """Checks what wait() ends in: the end marker's status (raised None),
        or raised, its message starting with message; returns the error."""
        if raised is None:
            self.assertEqual(wait().group(1).decode(), message)
            return None
        with self.assertRaises(raised) as caught:
            wait()
        self.assertTrue(str(caught.exception).startswith(message), caught.exception)
        return caught.exception

    def test_what_ends_a_wait(self):
        def running():
            return None

        def ended():
            return 1

        cases = [
            # (console bytes, writer open, exit status, console stops, start, raised, message)
            (PROMPT_LINE + RUN, False, ended, (), 0, None, "0x15"),
            (RUN + NOT_EFI, False, ended, (), 0, None, "0x15"),  # what was waited for wins
            (NOT_EFI, True, running, (), 0, CommandRefused,
             "the UEFI Shell could not run the command: the console says 'Script Error "
             "Status: Unsupported (line number 4)' at 'the run'"),
            (SECURE_BOOT, True, running, ((OVMF_4M.refusal, ConsoleStop),), 0, VmError,
             "Secure Boot is on and the firmware refused to start a boot option ('BdsDxe: "
             'failed to start Boot0002 "EFI Internal Shell" from '),
            (KVM, True, running, ((accel.kvm_failure, KvmFailed),), 0, KvmFailed,
             "KVM cannot run this firmware ('KVM internal error. Suberror: 1'); full console "
             "log: "),
            (SECURE_BOOT, True, running, (), 0, StageTimeout,
             "the VM was stuck at 'the run' for 0.3 s and was killed; full console log: "),
            (RUN, True, running, (), len(RUN), StageTimeout, "the VM was stuck"),  # before start
            (BAD_DEVICE, False, ended, (), 0, VmError,
             "QEMU ended (status 1) at 'the run': qemu-system-x86_64: -device nosuch: "
             "'nosuch' is not a valid device model name; full console log: "),
            (PROMPT_LINE, False, ended, (), 0, VmError,
             "QEMU ended (status 1) at 'the run': Shell>; full console log: "),  # as text
            # U-Boot's line that an image ended counts once the line is whole.
            (UBOOT_ENDED, True, running, ((UBOOT.refusal, ConsoleStop),), 0, StageTimeout,
             "the VM was stuck"),
            (UBOOT_ENDED + b"\r\n", True, running, ((UBOOT.refusal, ConsoleStop),), 0,
             ConsoleStop, "the image U-Boot started ended early ('## Application failed, "
                          "r = 3')"),
            # The pipe's end alone is not QEMU's: waited for until the limit.
            (PROMPT_LINE, False, running, (), 0, StageTimeout, "the VM was stuck"),
        ]
        for data, stays_open, exit_status, stops, start, raised, message in cases:
            with self.subTest(data=data[:40], raised=raised):
                console = Fed(self, data, close=not stays_open, exit_status=exit_status,
                              stops=stops).console
                limit = 0.3 if raised is StageTimeout else 30  # what ends a wait early ends it
                wait = functools.partial(console.wait_for, END, "the run", limit, start=start,
                                         stops=shell.STOPS)
                error = self.outcome(wait, raised, message)
                if isinstance(error, StageTimeout):
                    with open(error.log_path, "rb") as log:
                        self.assertEqual(log.read(), data)

    def test_the_applications_stretch_is_data(self):
        stops = ((OVMF_4M.refusal, ConsoleStop), (accel.kvm_failure, KvmFailed))
        cases = [
            # (console bytes, QEMU's messages, bytes the probe gets back, raised, message)
            (BEGIN + HOSTILE + RUN[len(BEGIN):], b"", b"", None, "0x15"),
            # The prompt back, and the keys typed at it echoed: the shell's.
            (BEGIN + PIPE_REFUSED, b"", PROBE_ECHO, CommandRefused,
             f"{ENDED_EARLY}: the console says 'Invalid use of pipe (|).' at 'the run'"),
            (NOT_EFI + PIPE_REFUSED[-46:], b"", PROBE_ECHO, CommandRefused,
             "the UEFI Shell could not run the command: the console says 'Script Error "
             "Status: Unsupported (line number 4)' at 'the run'"),
            # A prompt of the application's own that takes no keys: waited on.
            (BEGIN + HOSTILE, b"", b"", StageTimeout, "the VM was stuck at 'the run'"),
            # KVM's failure is QEMU's word, whatever the application prints.
            (BEGIN + HOSTILE, KVM, b"", KvmFailed, "KVM cannot run this firmware"),
            # Outside the stretch the firmware's words still count.
            (SECURE_BOOT + BEGIN, b"", b"", VmError, "Secure Boot is on"),
        ]
        for data, errors, echoed, raised, message in cases:
            with self.subTest(data=data[-40:], raised=raised):
                fed = Fed(self, data, close=False, exit_status=lambda: None, stops=stops,
                          errors=errors)
                stretch = data.index(BEGIN) + len(BEGIN)
                fed.console.open_stretch(stretch)

                def probe():
                    os.write(fed.write_end, echoed)
                    return PROBE
                wait = functools.partial(
                    fed.console.wait_for, END, "the run", 0.3 if raised is StageTimeout else 30,
                    start=stretch,
                    stops=shell.STOPS, check=shell.ShellBack(probe))
                error = self.outcome(wait, raised, message)
                if isinstance(error, ConsoleStop):  # the log it names is kept
                    with open(error.log_path, "rb") as log:
                        self.assertEqual(log.read(), data + (
                            b"\n--- QEMU's messages ---\n" + errors if errors else b""))

    def test_the_prompt_back_before_the_begin_marker(self):
        cases = [
            # (console bytes, the CommandRefused message)
            (PIPE_REFUSED,
             f"{ENDED_EARLY}: the console says 'Invalid use of pipe (|).' at 'the script'"),
            (NOT_EFI[len(BEGIN):] + PIPE_REFUSED[-46:],
             "the UEFI Shell could not run the command: the console says 'Script Error "
             "Status: Unsupported (line number 4)'"),
        ]
        for data, message in cases:
            with self.subTest(data=data[:40]):
                console = Fed(self, data, close=False, exit_status=lambda: None).console
                wait = functools.partial(
                    console.wait_for, SCRIPT.begin(0), "the script", 30,
                    stops=[*shell.STOPS, (shell.PROMPT_BACK, ENDED_EARLY)])
                with self.assertRaises(CommandRefused) as caught:
                    wait()
                self.assertTrue(str(caught.exception).startswith(message), caught.exception)

    def test_waits_for_bytes_still_to_come(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        console = Console(read_end, exit_status=lambda: None)
        self.addCleanup(console.join, READERS_END)
        os.write(write_end, PROMPT_LINE + RUN[:30])
        self.assertEqual(len(console.wait_for(re.compile(b"Shell> "), "prompt", 5).group(0)), 7)
        os.write(write_end, RUN[30:])
        os.close(write_end)
        match = console.wait_for(END, "the run", 5)
        self.assertEqual(console[match.start():match.end()], RUN[-len(match.group(0)) - 2:-2])
        self.assertEqual(bytes(console), PROMPT_LINE + RUN)


def waiting(descriptor):
    """The bytes waiting in a pipe."""
    return int.from_bytes(fcntl.ioctl(descriptor, termios.FIONREAD, bytes(4)), "little")


class Counted:
    """A compiled pattern that counts the bytes it is given to look through."""

    def __init__(self, pattern):
        self.pattern = pattern
        self.work = 0
        self.looked_to = 0

    def _range(self, data, pos, endpos):
        endpos = len(data) if endpos is None else min(endpos, len(data))
        self.work += max(0, endpos - pos)
        self.looked_to = max(self.looked_to, endpos)
        return pos, endpos

    def search(self, data, pos=0, endpos=None):
        return self.pattern.search(data, *self._range(data, pos, endpos))

    def finditer(self, data, pos=0, endpos=None):
        return self.pattern.finditer(data, *self._range(data, pos, endpos))


class LongOutput(FolderTest):
    """An application's long line full of prompt-like text costs each wait
    work in proportion to its length, and is read whole; a console pipe that
    may have been full is not a whole output."""

    PREFIX = "console-test-"

    def work_for(self, size, chunk=1024):
        """The bytes the waits for the end marker looked through (patterns
        and the probes' echo) for an application line of size bytes fed a
        chunk at a time, each once the wait has looked at the last."""
        line = (b"FS0:\\" + b"a" * 40 + b"> \x1b[0m") * (size // 50)
        data = BEGIN + line + b"\r\n" + RUN[len(BEGIN):]
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        console = Console(read_end, exit_status=lambda: None)
        self.addCleanup(console.join, READERS_END)
        end, prompt = Counted(END), Counted(shell.PROMPT)
        stops = [(Counted(pattern), meaning) for pattern, meaning in shell.STOPS]
        stripped = []

        def strip(data):
            stripped.append(len(data))
            return console_module.ANSI.sub(b"", data)

        def feed():
            try:
                write_in_pieces(write_end, data, chunk, lambda: end.looked_to)
            finally:
                os.close(write_end)
        feeder = threading.Thread(target=feed)
        console.open_stretch(len(BEGIN))
        with mock.patch.object(shell, "strip_ansi", strip), \
                mock.patch.object(shell, "PROMPT", prompt):
            feeder.start()
            match = console.wait_for(end, "the run", 60, start=len(BEGIN), stops=stops,
                                     check=shell.ShellBack(lambda: PROBE))
        feeder.join()
        self.assertEqual(console[len(BEGIN):match.start()], data[len(BEGIN):data.index(b"@@END")])
        return end.work + prompt.work + sum(stop.work for stop, _ in stops) + sum(stripped)

    def test_a_long_line_costs_linear_work(self):
        small, large = self.work_for(30_000), self.work_for(300_000)
        # Ten times the bytes: about ten times the work (a wait that looks
        # through all of it again on each new piece does a hundred times).
        self.assertLess(large, 15 * small, (small, large))

    def test_a_pipe_that_may_have_been_full_is_no_whole_output(self):
        for held in (False, True):
            with self.subTest(reader_held=held):
                read_end, write_end = os.pipe()
                self.addCleanup(os.close, read_end)
                console = Console(read_end, exit_status=lambda: None)
                self.addCleanup(console.join, READERS_END)
                capacity = fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ)
                output = b"x" * 2 * capacity
                data = BEGIN + output + RUN[len(BEGIN):]
                if held:  # the reader cannot take what it read: the pipe fills up
                    writer = threading.Thread(target=os.write, args=(write_end, data))
                    with console._lock:
                        writer.start()
                        deadline = time.monotonic() + 120
                        full = False
                        # Seen full once is enough: the reader may still take
                        # one read (all of it) before it waits for the lock.
                        while not full and time.monotonic() < deadline:
                            full = waiting(read_end) >= capacity - console_module.PAGE
                            time.sleep(0.01)
                        self.assertTrue(full, "never full")
                    writer.join()
                else:  # a piece at a time, as the reader takes them
                    # A quarter of the pipe: however late the reader, the
                    # pipe never holds more, so no read looks like a full one.
                    write_in_pieces(write_end, data, capacity // 4, lambda: len(console))
                os.close(write_end)
                vm = mock.Mock(console=console)
                read = functools.partial(
                    shell.read_marked_runs, vm, SCRIPT, start=0, run_timeout=30)
                if held:
                    with self.assertRaisesRegex(VmError, "^the console's pipe was full"):
                        read()
                else:
                    self.assertEqual(read(), [(data[len(BEGIN):data.index(b"@@END")], 0x15)])


class Echo(unittest.TestCase):
    def test_echo_sees_everything_and_a_closed_one_stops_nothing(self):
        for closed in (False, True):
            with self.subTest(closed=closed):
                echo = io.BytesIO()
                if closed:
                    echo.close()
                console = Fed(self, RUN, echo=echo).console
                self.assertEqual(bytes(console), RUN)
                if not closed:
                    self.assertEqual(echo.getvalue(), RUN)


if __name__ == "__main__":
    unittest.main()
