#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A fuzzer of the console reader: whatever an application prints comes
back whole as its output, fed through a pipe in pieces cut anywhere (their
lengths taken from the input's first bytes), and nothing in it ends the
wait for the end marker early. Run as fuzzer.py says. An input is the
application's bytes."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import fuzzer  # noqa: E402  puts scripts/ on the path
from quarnel.firmware import ovmf  # noqa: E402
from quarnel.runs import nsh, shell  # noqa: E402
from quarnel.vm.console import Console  # noqa: E402
from quarnel.errors import ConsoleStop  # noqa: E402

TOKEN = "8542E0429404"
SCRIPT = nsh.MarkedScript(["Quarnel.efi"], TOKEN)
BEGIN = SCRIPT.begin_marker(0).encode() + b"\r\n"
END = SCRIPT.end_marker(0).replace("%lasterror%", "0x15").encode() + b"\r\n"
# What the firmware, the shell and a run print, for the mutator to splice in.
WORDS = [b"FS0:\\> ", b"Shell> ", b"\x1b[0m", b"\x1b[", b"\r\n", b"\r", b"\n",
         b"Script Error Status: Unsupported\r\n", b"@@END-", b"@@BEGIN-", TOKEN.encode(),
         BEGIN, b"Security Violation\r\n", b"0x", b"@@", b"-0 0x0@@"]
REFUSAL = ovmf.OvmfFlash(code=ovmf.CODE_4M, variables=ovmf.VARS_4M,
                         build=ovmf.BUILDS[0]).refusal


class Looked:
    """The end pattern, telling how far the wait has looked."""

    def __init__(self, pattern):
        self.pattern, self.looked_to = pattern, 0

    def search(self, data, pos=0, endpos=None):
        endpos = len(data) if endpos is None else endpos
        self.looked_to = max(self.looked_to, min(endpos, len(data)))
        return self.pattern.search(data, pos, endpos)


def one(output):
    if SCRIPT.end(0).search(output):
        return  # the run's own end marker: an image cannot know its token
    data = BEGIN + output + END
    cuts = [1 + byte % 64 for byte in output[:8]] or [len(data)]
    end, found = Looked(SCRIPT.end(0)), threading.Event()
    read_end, write_end = os.pipe()
    console = Console(read_end, exit_status=lambda: None, stops=((REFUSAL, ConsoleStop),))

    def feed():  # each piece once the wait has looked at the one before
        at, turn = 0, 0
        try:
            while at < len(data) and not found.is_set():
                upto = min(len(data), at + cuts[turn % len(cuts)])
                os.write(write_end, data[at:upto])
                deadline = time.monotonic() + 5
                while end.looked_to < upto and not found.is_set() and \
                        time.monotonic() < deadline:
                    time.sleep(0.0002)
                at, turn = upto, turn + 1
        finally:
            os.close(write_end)
    feeder = threading.Thread(target=feed)
    try:
        console.open_stretch(len(BEGIN))
        feeder.start()
        match = console.wait_for(end, "the run", 8, start=len(BEGIN), stops=shell.STOPS,
                                 check=shell.ShellBack(lambda: "qzxkw"))
        found.set()
        assert console[len(BEGIN):match.start()] == output, "the output came back otherwise"
        assert match.group(1) == b"0x15"
    finally:
        found.set()
        feeder.join()
        console.join(5)
        os.close(read_end)


if __name__ == "__main__":
    sys.exit(fuzzer.main(sys.argv[1:], one, WORDS))
