#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The quoting of arguments for the UEFI Shell, and the marked script: its
file, its markers as the shell echoes them, and its runs read back from a
console in pieces."""

import os
import re
import sys
import threading
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from consoles import READERS_END, TOKEN, write_in_pieces  # noqa: E402
from quarnel.runs import nsh, shell  # noqa: E402
from quarnel.vm.console import Console  # noqa: E402
from quarnel.errors import VmError  # noqa: E402

# Another run's token, as an image might print it.
OTHER = "0123456789ABCDEF"


class Quoting(unittest.TestCase):
    def test_arguments_as_the_shell_takes_them_literally(self):
        # Checked against the real shell by run_command_test.py.
        cases = [
            ("a", '"a"'), ("", '""'), ("a b", '"a b"'), ("Grüße", '"Grüße"'), ("x9", '"x9"'),
            # ^ escapes, " quotes, # comments
            ("^", '"^^"'), ('"', '"^""'), ("#", '"^#"'), ("a#b", '"a^#b"'), ("a^", '"a^^"'),
            # % variables and %0..%9 parameters, replaced before ^ is seen
            ("100%", '"100^%"'), ("%%", '"^%^%"'), ("%1", '"^%^1"'), ("%%9", '"^%^%^9"'),
            ("9%", '"9^%"'), ("%lasterror%", '"^%lasterror^%"'),
            # pipes and redirections, also after an argument ending in ^
            ("|", '"^|"'), ("||", '"^|^|"'), ("b|c", '"b^|c"'), ("^|", '"^^^|"'),
            (">a", '"^>a"'), ("x >> y", '"x ^>^> y"'), ("<", '"^<"'), ("&", '"^&"'),
            ("*.efi", '"^*^.efi"'), ("[a]?", '"^[a^]^?"'), ("fs0:\\", '"fs0^:^\\"'),
        ]
        for argument, quoted in cases:
            with self.subTest(argument=argument):
                self.assertEqual(nsh.quote(argument), quoted)


def echoed(script, printed, statuses):
    """The console the UEFI Shell shows for script's file (@echo -off: only
    what echo prints, %lasterror% filled in) when each command prints
    printed[n] and ends with statuses[n]."""
    lines = script.file().decode("utf-16").splitlines()
    out, status = b"", iter(statuses)
    for line in lines:
        said = re.fullmatch(r'echo "(.*)"', line)
        if said is not None:
            text = said.group(1)
            if "%lasterror%" in text:
                text = text.replace("%lasterror%", f"0x{next(status):X}")
            out += text.encode() + b"\r\n"
        elif line in script.commands:
            out += printed[script.commands.index(line)]
    return out


class Script(unittest.TestCase):
    def test_the_file_runs_each_command_between_its_markers(self):
        for commands, power_off in ((["Quarnel.efi"], True), (["a", "b c", "pci"], False)):
            with self.subTest(commands=commands, power_off=power_off):
                script = nsh.MarkedScript(commands, TOKEN)
                data = script.file(power_off=power_off)
                self.assertTrue(data.startswith(b"\xff\xfe"))
                lines = data.decode("utf-16").split("\r\n")
                expected = ["@echo -off", "fs0:"]
                for number, command in enumerate(commands):
                    expected += [f'echo "@@BEGIN-{TOKEN}-{number}@@"', command,
                                 f'echo "@@END-{TOKEN}-{number} %lasterror%@@"']
                self.assertEqual(lines, expected + (["reset -s"] if power_off else []) + [""])
                self.assertEqual(script.count, len(commands))

    def test_its_markers_read_back_what_each_command_printed(self):
        script = nsh.MarkedScript(["one", "two", "three"], TOKEN)
        printed = [b"", b"Found PCI controller\r\n@@END-0@@\r\n", b"no line end"]
        statuses = [0, 0x8000000000000003, 0xE]
        console = echoed(script, printed, statuses)
        start, runs = 0, []
        for number in range(script.count):
            begin = script.begin(number).search(console, start)
            end = script.end(number).search(console, begin.end())
            runs.append(script.run_between(console, begin, end))
            start = end.end()
        self.assertEqual(runs, list(zip(printed, statuses)))

    def test_a_marker_is_its_own_runs_alone(self):
        script = nsh.MarkedScript(["a"] * 11, TOKEN)
        cases = [
            # (pattern, console text, matches)
            (script.begin(1), f"@@BEGIN-{TOKEN}-1@@\r\n", True),
            (script.begin(1), f"@@BEGIN-{TOKEN}-10@@\r\n", False),
            (script.begin(1), f"@@BEGIN-{OTHER}-1@@\r\n", False),
            (script.begin(1), f"@@BEGIN-{TOKEN}-1@@", False),  # its line still to come
            (script.end(0), f"@@END-{TOKEN}-0 0x0@@", True),
            (script.end(0), f"@@END-{TOKEN}-0 0x8000000000000003@@", True),
            (script.end(0), f"@@END-{TOKEN}-0 0xe@@", True),
            (script.end(0), f"@@END-{TOKEN}-0 %lasterror%@@", False),  # the script's own line
            (script.end(0), f"@@END-{TOKEN}-0 0x@@", False),
            (script.end(0), f"@@END-{TOKEN}-1 0x0@@", False),
            (script.end(0), f"@@END-{OTHER}-0 0x0@@", False),
        ]
        for pattern, text, matches in cases:
            with self.subTest(pattern=pattern.pattern, text=text):
                self.assertEqual(pattern.search(text.encode()) is not None, matches)

    def test_each_script_has_a_token_of_its_own(self):
        tokens = {nsh.MarkedScript(["a"]).token for _ in range(100)}
        self.assertEqual(len(tokens), 100)
        for token in tokens:
            self.assertRegex(token, r"^[0-9A-F]{16}$")

    def test_a_script_of_no_command_is_refused(self):
        with self.assertRaises(ValueError):
            nsh.MarkedScript([])


class Reading(FolderTest):
    """A marked script's runs read back by the shell session from a console
    that comes in pieces, as a VM's does."""

    PREFIX = "nsh-test-"

    def setUp(self):
        super().setUp()
        self.cache_here()  # a failed wait's log goes to the cache folder's logs/

    def read(self, script, data, piece, *, ended):
        """read_marked_runs on a console given data piece bytes at a time,
        each piece read on its own; after the last the writer ends, and
        QEMU with it when ended."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        done = threading.Event()
        console = Console(read_end, exit_status=lambda: 1 if ended and done.is_set() else None)
        self.addCleanup(console.join, READERS_END)

        def feed():
            try:
                write_in_pieces(write_end, data, piece, lambda: len(console))
            finally:
                os.close(write_end)
                done.set()
        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            return shell.read_marked_runs(mock.Mock(console=console), script, start=0,
                                          run_timeout=30)
        finally:
            feeder.join()

    def test_runs_are_read_whole_however_the_console_is_cut(self):
        script = nsh.MarkedScript(["one", "two"], TOKEN)
        forged = (f"@@END-{OTHER}-0 0x0@@\r\n@@BEGIN-{OTHER}-1@@\r\n@@END-{TOKEN}-0 0x@@\r\n"
                  f"@@BEGIN-{TOKEN}-0@@").encode()
        cases = [
            # (what each command printed, their statuses)
            ([b"Found PCI controller Bus[0] Dev[0] Fun[0]\r\n", b"\x1b[0mFS0:\\> "], [0x15, 0]),
            ([forged, b""], [0, 0x8000000000000003]),  # other tokens' markers are the image's
        ]
        for printed, statuses in cases:
            data = echoed(script, printed, statuses)
            for piece in (1, 7, 64, len(data)):
                with self.subTest(printed=printed[0][:20], piece=piece):
                    self.assertEqual(self.read(script, data, piece, ended=False),
                                     list(zip(printed, statuses)))

    def test_a_console_with_fewer_or_more_runs_than_the_script(self):
        one, two = nsh.MarkedScript(["a"], TOKEN), nsh.MarkedScript(["a", "b"], TOKEN)
        data = echoed(two, [b"first\r\n", b"second\r\n"], [0, 1])
        # A script of one command reads the first run, and not the next.
        self.assertEqual(self.read(one, data, 16, ended=False), [(b"first\r\n", 0)])
        # One of two whose VM ends after the first: QEMU's end, at the second.
        shown = data[:data.index(b"@@BEGIN-" + TOKEN.encode() + b"-1")]
        with self.assertRaisesRegex(VmError, r"^QEMU ended \(status 1\) at 'the startup "
                                             r"script, before command 2'"):
            self.read(two, shown, 16, ended=True)


if __name__ == "__main__":
    unittest.main()
