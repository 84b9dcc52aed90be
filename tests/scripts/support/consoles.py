# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A console reader fed bytes through pipes, as QEMU's standard output and
standard error would be, and the console bytes recorded from real runs
(scripts/run --verbose) that the tests of more than one module feed it."""

import os
import time

from quarnel.vm.console import Console

TOKEN = "8542E0429404"
PROMPT_LINE = b"\x1b[25;01H\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40m"
BEGIN = b"@@BEGIN-8542E0429404-0@@\r\n"
# A run of the application, and the script's end marker with %lasterror%.
RUN = BEGIN + b"Found PCI controller Bus[0] Dev[0] Fun[0]\r\n@@END-8542E0429404-0 0x15@@\r\n"
BAD_DEVICE = b"qemu-system-x86_64: -device nosuch: 'nosuch' is not a valid device model name\n"


# How long a test waits for a console's readers to reach their pipes' end
# before it closes the pipes. A reader still reading a closed descriptor
# would read whatever pipe gets its number next, another test's: under load
# the readers may lag well behind the test.
READERS_END = 60


def write_in_pieces(write_end, data, piece, taken):
    """Writes data to a console's pipe piece bytes at a time, each once
    taken() (how far the reader has got: len(console), or a wait's look)
    has reached the ones before, or after 10 s."""
    for at in range(0, len(data), piece):
        os.write(write_end, data[at:at + piece])
        deadline = time.monotonic() + 10
        while taken() < min(at + piece, len(data)) and time.monotonic() < deadline:
            time.sleep(0.0005)


class Fed:
    """A console reading a pipe that data was written to; closed after
    unless the writer stays open (QEMU still running)."""

    def __init__(self, test, data, *, close=True, exit_status=None, stops=(), echo=None,
                 errors=b""):
        read_end, self.write_end = os.pipe()
        errors_read, errors_write = os.pipe()
        # Closed last, once the readers are done (cleanups run last first).
        test.addCleanup(os.close, read_end)
        test.addCleanup(os.close, errors_read)
        self.console = Console(read_end, errors=errors_read, echo=echo, stops=stops,
                               exit_status=exit_status)
        test.addCleanup(self.console.join, READERS_END)
        os.write(self.write_end, data)
        # QEMU's messages after the console's bytes, as a log would hold them.
        deadline = time.monotonic() + 30
        while len(self.console) < len(data) and time.monotonic() < deadline:
            time.sleep(0.01)
        os.write(errors_write, errors)
        os.close(errors_write)
        if close:
            os.close(self.write_end)
            self.console.join(READERS_END)
        else:
            test.addCleanup(os.close, self.write_end)
