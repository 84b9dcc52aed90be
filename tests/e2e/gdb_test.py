#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of scripts/run --gdb in OVMF: Debian's gdb, in batch
mode, runs the command file the run prints, stops in main at its source
line with the image's locals, and lets the run end as usual.

Usage: see harness.py.
"""

import os
import re
import select
import signal
import socket
import subprocess
import time

from harness import (BOOT_TIMEOUT, check, main, reap, run_command_line, shape_of_dump,
                     tool_env)
from quarnel import paths  # harness puts scripts/ on the path
from quarnel.images import pe
from quarnel.runs import gdb

SOURCE = os.path.join(paths.ROOT, "AppPkg", "Applications", "Quarnel", "Quarnel.cpp")
READY = re.compile(r"loaded at 0x([0-9A-F]+) and waits at its entry point .*"
                   r"debug it with: gdb -x (\S+)\n")
GDB_TIMEOUT = 120
# The loop over the registers, after GetLocation.
LOOP = "for (UINT32 Index = 0;"


def free_port():
    """A port of localhost that nobody listens on now (tests run side by side)."""
    with socket.socket() as probe:
        probe.bind((gdb.HOST, 0))
        return probe.getsockname()[1]


def source_line(text):
    """The number of the line of Quarnel.cpp that holds text."""
    with open(SOURCE, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if text in line:
                return number, line.strip()
    raise AssertionError(f"no line of {SOURCE} holds {text!r}")


def wait_ready(process, deadline):
    """The run's standard error up to its line naming the command file."""
    said = b""
    while not READY.search(said.decode(errors="replace")):
        left = deadline - time.monotonic()
        if left <= 0 or process.poll() is not None:
            raise AssertionError(f"the run did not say where gdb goes: {said!r}")
        readable, _, _ = select.select([process.stderr], [], [], left)
        if readable:
            said += os.read(process.stderr.fileno(), 4096)
    return said.decode(errors="replace")


def debug_run(*flags, machine):
    """A --gdb run driven by gdb -batch; returns the run's (status, output,
    standard error) and gdb's output."""
    port = free_port()
    process = subprocess.Popen(run_command_line(f"--gdb={port}", *flags, machine=machine),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=tool_env())
    try:
        said = wait_ready(process, time.monotonic() + BOOT_TIMEOUT)
        base, command_file = READY.search(said).groups()
        located, _ = source_line(LOOP)
        debugger = subprocess.run(
            ["gdb", "-nx", "-batch", "-x", command_file,
             "-ex", "break main", "-ex", "continue", "-ex", "bt", "-ex", "info locals",
             "-ex", "p/x $pc", "-ex", f"tbreak Quarnel.cpp:{located}", "-ex", "continue",
             "-ex", "info locals", "-ex", "continue"],
            capture_output=True, timeout=GDB_TIMEOUT, stdin=subprocess.DEVNULL)
        output, error = process.communicate(timeout=GDB_TIMEOUT)
    finally:
        reap(process)
        process.stdout.close()
        process.stderr.close()
    return (process.returncode, output, said + error.decode(errors="replace"),
            int(base, 16), debugger.stdout.decode(errors="replace") +
            debugger.stderr.decode(errors="replace"))


def check_debugged(image, machine, *flags):
    status, output, error, base, debugged = debug_run(*flags, machine=machine)
    check(status == 0, f"exit status {status}: {error}")
    shape_of_dump(output)
    number, text = source_line("EFI_PCI_IO_PROTOCOL *PciIo = nullptr;")
    # The stop, its source line, the frames and a local as gdb shows them.
    stop = re.search(r"Breakpoint 1, main \(.*\) at \S*Quarnel\.cpp:%d\n%d\s+(.*)\n"
                     % (number, number), debugged)
    check(stop is not None and stop.group(1) == text,
          f"gdb did not stop in main at Quarnel.cpp:{number}: {debugged}")
    check(re.search(r"^#0  main \(", debugged, re.M) is not None and
          re.search(r"^#\d+ .*EfiMain", debugged, re.M) is not None,
          f"bt names neither main nor EfiMain: {debugged}")
    check(re.search(r"^PciIo = 0x0$", debugged, re.M) is not None,
          f"info locals does not show PciIo = 0x0 at main: {debugged}")
    # $pc in the image's .text where the run says it is loaded.
    address, data = pe.sections(image)[".text"]
    pc = re.search(r"^\$1 = 0x([0-9a-f]+)", debugged, re.M)
    check(pc is not None and base + address <= int(pc.group(1), 16) < base + address + len(data),
          f"$pc is not in .text at 0x{base + address:X}: {debugged}")
    # After GetLocation, the location as the image read it from the firmware,
    # in the stack memory gdb reads: the host bridge 00:00.0.
    located, _ = source_line(LOOP)
    check(re.search(r"Temporary breakpoint 2, main .*Quarnel\.cpp:%d" % located, debugged, re.S)
          is not None, f"gdb did not stop at Quarnel.cpp:{located}: {debugged}")
    after = debugged.split("Temporary breakpoint 2,", 1)[-1]
    shown = [re.search(r"^%s = 0$" % name, after, re.M) for name in ("Bus", "Device", "Function")]
    check(all(shown), f"info locals at the loop does not show Bus, Device, Function 0: {after}")


def scenario_gdb_warm(image, machine):
    """--gdb on a restored VM: its stub holds the image for gdb at its entry."""
    check_debugged(image, machine)


def scenario_gdb_cold(image, machine):
    """--gdb --cold: the image table is found while the firmware boots."""
    check_debugged(image, machine, "--cold")


def scenario_gdb_signal(image, machine):
    """A run that waits for gdb, which never comes, ends on SIGTERM like any
    run: exit status 143, QEMU gone and its folder with the command file
    removed."""
    process = subprocess.Popen(run_command_line(f"--gdb={free_port()}", machine=machine),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tool_env())
    try:
        said = wait_ready(process, time.monotonic() + BOOT_TIMEOUT)
        command_file = READY.search(said).group(2)
        process.send_signal(signal.SIGTERM)
        output, error = process.communicate(timeout=60)
    finally:
        reap(process)
        process.stdout.close()
        process.stderr.close()
    check(process.returncode == 143, f"exit status {process.returncode}: {error!r}")
    check(output == b"", f"output {output!r}")
    check(not os.path.exists(os.path.dirname(command_file)),
          f"the run's folder {os.path.dirname(command_file)} is still there")


SCENARIOS = {
    "gdb_warm": (scenario_gdb_warm, ("q35",)),
    "gdb_cold": (scenario_gdb_cold, ("q35",)),
    "gdb_signal": (scenario_gdb_signal, ("q35",)),
}

if __name__ == "__main__":
    main(SCENARIOS, warm=True)
