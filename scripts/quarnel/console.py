# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What comes over a VM's serial console: text with terminal escape
sequences, and the lines that tools quote from it."""

import re

ANSI = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")


def strip_ansi(data):
    return ANSI.sub(b"", data)


def line_at(console, position):
    """The console line that holds position, without escape sequences."""
    begin = console.rfind(b"\n", 0, position) + 1
    end = console.find(b"\r", position)
    line = console[begin:end if end >= 0 else len(console)]
    return strip_ansi(bytes(line)).decode(errors="replace").strip()
