#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Prints, measured side by side and interleaved: the bare firmware's time
from power-on to the shell prompt, the run command's wall time to the
application's last line cold (--cold) and warm (from the saved VM), their
ratios to the bare boot, the same for U-Boot's UEFI (--firmware u-boot,
always cold), and the image's size. Figures to quote, not a test:
nothing here passes or fails.

The runs use a cache folder of their own, made by one first run (also
shown), so the user's saved VMs are neither used nor changed."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from . import disk, machine, qemu, uboot, uboot_runs, version
from .errors import VmError
from .shell import Shell

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def time_run_command(machine, image, cache, *options, last_line=17):
    """Seconds from starting scripts/run to its last line (the 17th, or
    the one line of the not-found path)."""
    started = time.monotonic()
    # Under TCG, as the bare boot: the figures compare like with like.
    process = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--machine", machine,
                                "--image", image, "--accel", "tcg", *options],
                               stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL,
                               env=dict(os.environ, XDG_CACHE_HOME=cache))
    lines = 0
    elapsed = None
    try:
        for _ in process.stdout:
            lines += 1
            if lines == last_line:
                elapsed = time.monotonic() - started
                break
        try:
            process.wait(120)
        except subprocess.TimeoutExpired:
            raise VmError("the run command did not end within 120 s of its last line") from None
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
    if elapsed is None:
        raise VmError(f"the run command printed {lines} lines, not {last_line}")
    return elapsed


def time_bare_boot(machine_type):
    """Seconds from starting QEMU to the shell prompt: the firmware as it
    comes (empty variable store, an empty drive, no USB controller), the
    countdown ended by a key as the run command does."""
    bare = machine.describe(machine_type=machine_type, drive=disk.FatDrive(files={}))
    with qemu.Vm(bare) as vm:
        Shell(vm, 120).start(300)
        return time.monotonic() - vm.started


def time_bare_uboot(machine_type):
    """Seconds from starting QEMU to U-Boot's prompt, its countdown stopped
    by a key as the run command does, with an empty drive."""
    bare = machine.describe(machine_type=machine_type, uboot_disk=uboot.DEFAULT_DISK,
                            drive=disk.FatDrive(files={}))
    with qemu.Vm(bare) as vm:
        uboot_runs.stop_autoboot(vm, 300)
        return time.monotonic() - vm.started


def main():
    parser = argparse.ArgumentParser(prog="scripts/bench", description=__doc__)
    parser.add_argument("--version", action=version.VersionAction)
    parser.add_argument("--machine", default="q35", choices=machine.MACHINE_TYPES)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--image", default=os.path.join(
        os.environ.get("QUARNEL_BUILD", os.path.join(ROOT, "build")), "Quarnel.efi"))
    options = parser.parse_args()
    if options.rounds < 1:
        parser.error("--rounds must be at least 1")

    cache = tempfile.mkdtemp(prefix="quarnel-bench-cache-")
    try:
        first = time_run_command(options.machine, options.image, cache)
        saved = sum(os.path.getsize(os.path.join(folder, name))
                    for folder, _, names in os.walk(cache) for name in names)
        times = {"bare": [], "cold": [], "warm": [], "bare U-Boot": [], "U-Boot": []}
        for _ in range(options.rounds):  # interleaved, so drift hits all alike
            times["bare"].append(time_bare_boot(options.machine))
            times["cold"].append(time_run_command(options.machine, options.image, cache,
                                                  "--cold"))
            times["warm"].append(time_run_command(options.machine, options.image, cache))
            times["bare U-Boot"].append(time_bare_uboot(options.machine))
            times["U-Boot"].append(time_run_command(options.machine, options.image, cache,
                                                    "--firmware", "u-boot", last_line=1))
    finally:
        shutil.rmtree(cache, ignore_errors=True)

    bare = statistics.median(times["bare"])
    rows = [
        ("bare firmware, power-on to shell prompt", times["bare"]),
        ("cold run (--cold), to the last line", times["cold"]),
        ("warm run (saved VM), to the last line", times["warm"]),
        ("first run (no saved VM; saves one)", [first]),
        ("bare U-Boot, power-on to its prompt", times["bare U-Boot"]),
        ("U-Boot run (--firmware u-boot), to its line", times["U-Boot"]),
    ]
    print(f"machine {options.machine} (TCG), {options.rounds} rounds interleaved, medians")
    print(f"{'':44} {'seconds':>8} {'/ bare':>7}   rounds")
    for label, values in rows:
        value = statistics.median(values)
        print(f"{label:44} {value:8.2f} {value / bare:7.2f}   "
              f"{', '.join(f'{t:.2f}' for t in values)}")
    print(f"{'saved VM in the cache':44} {saved / 1e6:8.1f} MB")
    print(f"{'image size':44} {os.path.getsize(options.image):8d} bytes")


if __name__ == "__main__":
    try:
        main()
    except VmError as error:
        sys.exit(f"bench: {error}")
