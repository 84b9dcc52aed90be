# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The terminal of an --interactive run, between the user and QEMU's serial
console. OVMF's serial terminal is a PC-ANSI one: it takes each byte it
reads as one character, U+0000 to U+00FF, and shows only ASCII (anything
else as '?'). A UTF-8 terminal sends 'ü' as two bytes, which would reach
the shell as two characters ('Ã¼'); so what is typed goes through here,
each character as its one byte where it has one (Latin-1), '?' where it has
none. The console's bytes go to the terminal as they come, and the last
line is ended, so that the host's prompt starts on a line of its own."""

import codecs
import contextlib
import os
import termios
import threading
import tty
from typing import Iterator


@contextlib.contextmanager
def raw_terminal() -> Iterator[None]:
    """Standard input's terminal in raw mode, as QEMU would set its own:
    every key goes to the VM (Ctrl-C too; Ctrl-A X leaves). It is put back
    however the block ends; standard input that is no terminal is left as
    it is."""
    if not os.isatty(0):
        yield
        return
    saved = termios.tcgetattr(0)
    try:
        tty.setraw(0, termios.TCSANOW)
        yield
    finally:
        try:
            termios.tcsetattr(0, termios.TCSADRAIN, saved)
        except termios.error:
            pass  # the terminal went away (SIGHUP)


def latin1(text: str) -> bytes:
    """text as the bytes a PC-ANSI terminal reads as its characters."""
    return text.encode("latin-1", errors="replace")


class Keyboard:
    """Forwards keys from the descriptor keys to QEMU's console input
    (console_in, a descriptor), converted (see latin1), until either side
    ends; a daemon thread, so that a key never read does not keep the run."""

    def __init__(self, keys: int, console_in: int) -> None:
        self.keys = keys
        self.console_in = console_in
        self.decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self.thread = threading.Thread(target=self._forward, daemon=True)

    def convert(self, data: bytes) -> bytes:
        """The console's bytes for data, typed bytes that may end inside a
        character (kept for the next call)."""
        return latin1(self.decoder.decode(data))

    def start(self) -> None:
        self.thread.start()

    def _forward(self) -> None:
        while True:
            try:
                data = os.read(self.keys, 4096)
                if not data:
                    return
                write_all(self.console_in, self.convert(data))
            except OSError:  # the terminal or QEMU went away
                return


def copy_console(console_out: int, screen: int) -> None:
    """Copies QEMU's console output (the descriptor console_out) to screen
    until it ends; then ends the last line if it is not ended."""
    last = b"\n"
    while True:
        try:
            data = os.read(console_out, 65536)
        except OSError:
            data = b""
        if not data:
            break
        last = data[-1:]
        try:
            write_all(screen, data)
        except OSError:
            return  # the terminal went away (SIGHUP)
    if last != b"\n":
        try:
            write_all(screen, b"\r\n")
        except OSError:
            pass


def write_all(descriptor: int, data: bytes) -> None:
    while data:
        data = data[os.write(descriptor, data):]
