# SPDX-License-Identifier: BSD-2-Clause-Patent
"""UEFI Shell scripts (.nsh): quoting arguments, and the marked scripts whose
runs the shell session reads back."""

import dataclasses
import re
import secrets
import string
from typing import Sequence, Tuple, Union

from quarnel.errors import SetupError
from quarnel.vm.console import Console

# What a command of a marked script printed on the console, and its EFI status.
MarkedRun = Tuple[bytes, int]
# The script the UEFI Shell runs by itself when it starts, at the drive's
# root; a run's marked script goes there.
STARTUP = "startup.nsh"

# The longest script line OVMF's shell runs, in UTF-16 code units as the
# script file holds them; a longer line is cut there and runs as something
# else (measured: 7999 runs whole, 8000 is cut).
MAX_LINE = 7999

# The shell's scans of a line for pipes (|), comments (#) and redirections
# (>, <) take a quote after any ^ as escaped, even after ^^, so an argument
# ending in ^ leaves them out of step with the quotes: what follows reads as
# outside them ("a^^" "b|c" is a pipe into c). Inside quotes ^ takes any
# printable character literally, so every ASCII mark is escaped and no scan
# sees one of them bare, whatever it thinks of the quotes.
ESCAPED = frozenset(string.punctuation)


def quote(argument: str) -> str:
    """One argument for a shell script line, taken literally by the shell."""
    try:
        argument.encode("utf-8")
    except UnicodeEncodeError:
        given = argument.encode("utf-8", "surrogateescape")
        raise SetupError(f"argument {given!r} is not valid UTF-8") from None
    if any(ord(c) < 0x20 for c in argument):
        raise SetupError(f"argument {argument!r} has a control character; the shell cannot take it")
    escaped = []
    for index, character in enumerate(argument):
        # %0..%9 are the script's own parameters, replaced before ^ is
        # looked at: "^%1" would still read as "^" and the first parameter.
        after_percent = character.isdigit() and index > 0 and argument[index - 1] == "%"
        if character in ESCAPED or after_percent:
            escaped.append("^")
        escaped.append(character)
    return '"' + "".join(escaped) + '"'


def line_length(line: str) -> int:
    """A line's length as the shell counts it: UTF-16 code units."""
    return len(line.encode("utf-16-le")) // 2


def script(lines: Sequence[str]) -> bytes:
    """A shell script file: UCS-2 with a byte-order mark, so that arguments
    outside ASCII reach the application as they were given."""
    return b"\xff\xfe" + "".join(line + "\r\n" for line in lines).encode("utf-16-le")


def app_command(arguments: Sequence[str], image: str = "Quarnel.efi") -> str:
    """The shell command line that runs the image with these arguments."""
    line = " ".join([image] + [quote(a) for a in arguments])
    length = line_length(line)
    if length > MAX_LINE:
        raise SetupError(f"the command line is {length} characters long once quoted for the "
                         f"shell, but the UEFI Shell takes at most {MAX_LINE}")
    return line


def new_token() -> str:
    """A run's own marker token. The markers' text is made for each run, so
    an image cannot print them ahead of time, and a forged one with another
    token is the image's text. It is not hidden from an image that reads
    the script on fs0: while it runs: the script is all the shell has to
    echo from."""
    return secrets.token_hex(8).upper()


@dataclasses.dataclass(frozen=True)
class MarkedScript:
    """A startup script that runs each command between two markers, the end
    marker carrying the command's %lasterror%, and what the markers look
    like on the console, numbered from 0. Made once for a run, with a token
    of its own (new_token) unless one is given."""

    commands: Sequence[str]
    token: str = dataclasses.field(default_factory=new_token)

    def __post_init__(self) -> None:
        if not self.commands:
            raise ValueError("a marked script runs at least one command")
        object.__setattr__(self, "commands", tuple(self.commands))  # frozen: a value

    @property
    def count(self) -> int:
        return len(self.commands)

    def begin_marker(self, number: int) -> str:
        return f"@@BEGIN-{self.token}-{number}@@"

    def end_marker(self, number: int) -> str:
        """The end marker as the script writes it; the shell fills in the status."""
        return f"@@END-{self.token}-{number} %lasterror%@@"

    def begin(self, number: int) -> re.Pattern[bytes]:
        """The begin marker as the console shows it, with its line end."""
        return re.compile(re.escape(self.begin_marker(number)).encode() + b"\r\n")

    def end(self, number: int) -> re.Pattern[bytes]:
        """The end marker as the console shows it, the status as group 1."""
        marker = re.escape(self.end_marker(number)).replace(re.escape("%lasterror%"),
                                                            "(0x[0-9A-Fa-f]+)")
        return re.compile(marker.encode())

    @staticmethod
    def run_between(console: Union[bytes, Console], begin: re.Match[bytes],
                    end: re.Match[bytes]) -> MarkedRun:
        """What a command printed, exactly: the console between its begin
        and end markers' matches; and its status, out of the end marker."""
        return console[begin.end():end.start()], int(end.group(1), 16)

    def file(self, *, power_off: bool = True) -> bytes:
        """The script file: then powers the VM off, or without power_off
        ends (U-Boot's shell hangs on reset -s; its caller resets instead)."""
        lines = ["@echo -off", "fs0:"]
        for number, command in enumerate(self.commands):
            lines += [f'echo "{self.begin_marker(number)}"', command,
                      f'echo "{self.end_marker(number)}"']
        return script(lines + (["reset -s"] if power_off else []))
