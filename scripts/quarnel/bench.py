#!/usr/bin/env python3
"""Prints, measured side by side: the run command's wall time from a warm
build to the application's last line, the bare firmware's time from power-on
to the shell prompt on the same machine type, their ratio, and the image's
size. A figure to quote, not a test: nothing here passes or fails."""

import argparse
import os
import statistics
import subprocess
import sys
import time

from . import qemu
from .errors import VmError
from .shell import PROMPT, skip_countdown

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def time_run_command(machine, image):
    """Seconds from starting scripts/run to its 17th line."""
    started = time.monotonic()
    process = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--machine", machine,
                                "--image", image], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    lines = 0
    elapsed = None
    try:
        for _ in process.stdout:
            lines += 1
            if lines == 17:
                elapsed = time.monotonic() - started
                break
        process.wait(120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    if elapsed is None:
        raise VmError(f"the run command printed {lines} lines, not 17")
    return elapsed


def time_bare_boot(machine):
    """Seconds from starting QEMU to the shell prompt, with the same drive
    (empty) and the countdown ended by a key as the run command does."""
    with qemu.Vm(machine, drive_files={}) as vm:
        start = skip_countdown(vm, 300)
        vm.wait_for(PROMPT, "the shell prompt", 120, start)
        return time.monotonic() - vm.started


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--machine", default="q35", choices=qemu.MACHINES)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--image", default=os.path.join(
        os.environ.get("QUARNEL_BUILD", os.path.join(ROOT, "build")), "Quarnel.efi"))
    options = parser.parse_args()
    if options.rounds < 1:
        parser.error("--rounds must be at least 1")

    runs, bares = [], []
    for _ in range(options.rounds):  # interleaved, so drift hits both alike
        bares.append(time_bare_boot(options.machine))
        runs.append(time_run_command(options.machine, options.image))
    run, bare = statistics.median(runs), statistics.median(bares)
    print(f"machine                          {options.machine} (TCG), {options.rounds} rounds, medians")
    print(f"run command, warm build to last line   {run:6.2f} s   ({', '.join(f'{t:.2f}' for t in runs)})")
    print(f"bare firmware, power-on to shell prompt {bare:6.2f} s   ({', '.join(f'{t:.2f}' for t in bares)})")
    print(f"ratio run / bare                        {run / bare:6.2f}")
    print(f"image size                              {os.path.getsize(options.image)} bytes")


if __name__ == "__main__":
    try:
        main()
    except VmError as error:
        sys.exit(f"bench: {error}")
