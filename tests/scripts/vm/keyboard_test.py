#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The --interactive terminal: typed UTF-8 as the bytes OVMF's PC-ANSI
terminal reads as those characters, whatever the reads cut; the console's
bytes to the screen as they come, its last line ended."""

import os
import sys
import unittest

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from quarnel.vm import keyboard  # noqa: E402


class Keys(unittest.TestCase):
    def test_typed_text_as_the_terminal_reads_it(self):
        cases = [
            # (reads, what the console gets)
            ([b"echo hi\r"], b"echo hi\r"),
            ([b""], b""),
            (["Grüße\r".encode()], b"Gr\xfc\xdfe\r"),
            # A character cut between reads comes whole with the second.
            ([b"Gr\xc3", b"\xbc\xc3", b"\x9fe"], b"Gr\xfc\xdfe"),
            (["ÿ".encode()], b"\xff"),
            # Beyond Latin-1 the terminal has no byte for it.
            (["€ \U0001F600 漢".encode()], b"? ? ?"),
            # Bytes that are no UTF-8 (a Latin-1 terminal's) are not guessed at.
            ([b"caf\xe9!"], b"caf?!"),
            # Keys and escape sequences stay: Ctrl-A X leaves QEMU, arrows edit.
            ([b"\x01x", b"\x1b[A\x1b[D", b"\x03\x7f\t"], b"\x01x\x1b[A\x1b[D\x03\x7f\t"),
            ([b"\x00"], b"\x00"),
        ]
        for reads, expected in cases:
            with self.subTest(reads=reads):
                converter = keyboard.Keyboard(0, 0)
                self.assertEqual(b"".join(converter.convert(read) for read in reads), expected)


class Screen(FolderTest):
    PREFIX = "keyboard-test-"

    def test_the_last_line_is_ended_once(self):
        cases = [
            (b"", b""),
            (b"FS0:\\> reset -s\r\nReset with <null string> (0 bytes)",
             b"FS0:\\> reset -s\r\nReset with <null string> (0 bytes)\r\n"),
            (b"QEMU: Terminated\r\n", b"QEMU: Terminated\r\n"),
            (b"x" * 200000, b"x" * 200000 + b"\r\n"),
            (b"\xff\x1b[0m", b"\xff\x1b[0m\r\n"),
        ]
        for output, shown in cases:
            with self.subTest(output=output[:40]):
                source = self.path("console", output)
                screen = self.path("screen")
                with open(source, "rb") as given, open(screen, "wb") as target:
                    keyboard.copy_console(given.fileno(), target.fileno())
                with open(screen, "rb") as target:
                    self.assertEqual(target.read(), shown)

    def test_keys_go_until_either_side_ends(self):
        keys_read, keys_write = os.pipe()
        console_read, console_write = os.pipe()
        forwarder = keyboard.Keyboard(keys_read, console_write)
        forwarder.start()
        os.write(keys_write, "ä\r".encode())
        self.assertEqual(os.read(console_read, 100), b"\xe4\r")
        os.close(keys_write)  # the terminal went away
        forwarder.thread.join(10)
        self.assertFalse(forwarder.thread.is_alive())
        for descriptor in (keys_read, console_read, console_write):
            os.close(descriptor)


if __name__ == "__main__":
    unittest.main()
