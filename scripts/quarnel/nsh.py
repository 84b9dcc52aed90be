"""UEFI Shell scripts (.nsh): quoting arguments, and the marked scripts whose
runs the shell session reads back."""

import re
import secrets

from .errors import SetupError


def quote(argument):
    """One argument for a shell script line, taken literally by the shell."""
    if any(ord(c) < 0x20 for c in argument):
        raise SetupError(f"argument {argument!r} has a control character; the shell cannot take it")
    escaped = re.sub(r'([\^"%])', r"^\1", argument)
    return f'"{escaped}"'


def script(lines):
    """A shell script file: UCS-2 with a byte-order mark, so that arguments
    outside ASCII reach the application as they were given."""
    return b"\xff\xfe" + "".join(line + "\r\n" for line in lines).encode("utf-16-le")


def app_command(arguments, image="Quarnel.efi"):
    """The shell command line that runs the image with these arguments."""
    return " ".join([image] + [quote(a) for a in arguments])


def new_token():
    return secrets.token_hex(6).upper()


def begin_marker(token, number):
    return f"@@BEGIN-{token}-{number}@@"


def end_marker(token, number):
    """The end marker as the script writes it; the shell fills in the status."""
    return f"@@END-{token}-{number} %lasterror%@@"


def marked_script(token, commands):
    """A startup script that runs each command between two markers, the end
    marker carrying the command's %lasterror%, then powers the VM off."""
    lines = ["@echo -off", "fs0:"]
    for number, command in enumerate(commands):
        lines += [f'echo "{begin_marker(token, number)}"', command,
                  f'echo "{end_marker(token, number)}"']
    return script(lines + ["reset -s"])
