#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Prints, measured side by side and interleaved: the bare firmware's time
from power-on to the shell prompt, the run command's wall time to the
application's last line on a first run (which saves the VM), cold (--cold)
and warm (from the saved VM), and the same for U-Boot's UEFI (--firmware
u-boot, always cold), and a stick image's boot (scripts/usb-image) to the
application's last line, each as a ratio to the bare boot of the same
round, with the median and the spread; and the image's size. Figures to quote, not
a test: nothing here passes or fails.

Each round's runs use a cache folder of their own, made by its first run, so
the user's saved VMs are neither used nor changed."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional, Sequence, cast

from quarnel import paths, stopping, temporary, usage, version
from quarnel.firmware import ovmf, uboot
from quarnel.images import disk, pe, signing
from quarnel.runs import uboot_runs
from quarnel.stick import trial, usb_stick
from quarnel.vm import machine, qemu
from quarnel.errors import Error, VmError
from quarnel.runs.shell import Shell, console_of

# A round's cache folder in $TMPDIR, named after the bench that owns it: one
# that a killed bench (SIGKILL) left goes when the next bench starts.
CACHE_PREFIX = "quarnel-bench-cache-"


def time_run_command(machine: str, image: str, cache: str, *options: str,
                     last_line: int = 17) -> float:
    """Seconds from starting scripts/run to its last line (the 17th, or
    the one line of the not-found path)."""
    started = time.monotonic()
    # Under TCG, as the bare boot: the figures compare like with like.
    process = subprocess.Popen([os.path.join(paths.ROOT, "scripts", "run"), "--machine", machine,
                                "--image", image, "--accel", "tcg", *options],
                               stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL,
                               env=dict(os.environ, XDG_CACHE_HOME=cache))
    assert process.stdout is not None  # stdout=PIPE
    lines = 0
    elapsed: Optional[float] = None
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
            # Asked first, the run command removes its VM's folder itself.
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        process.stdout.close()
    if elapsed is None:
        raise VmError(f"the run command printed {lines} lines, not {last_line}")
    return elapsed


def time_bare_boot(machine_type: str) -> float:
    """Seconds from starting QEMU to the shell prompt: the firmware as it
    comes (empty variable store, an empty drive, no USB controller), the
    countdown ended by a key as the run command does."""
    bare = machine.describe(machine_type=machine_type, firmware=ovmf.ovmf_flash(),
                            drive=disk.FatDrive(files={}))
    with qemu.Vm(bare) as vm:
        Shell(vm, 120).start(300)
        return time.monotonic() - cast(float, vm.started)  # set once it is entered


def time_bare_uboot(machine_type: str) -> float:
    """Seconds from starting QEMU to U-Boot's prompt, its countdown stopped
    by a key as the run command does, with an empty drive."""
    bare = machine.describe(machine_type=machine_type, firmware=uboot.uboot_rom(),
                            drive=disk.FatDrive(files={}))
    with qemu.Vm(bare) as vm:
        uboot_runs.stop_autoboot(vm, 300)
        return time.monotonic() - cast(float, vm.started)  # set once it is entered


# The application's 17 lines on the console, to the last one's end.
LAST_LINE = re.compile(rb"Found PCI controller[^\r\n]*\r\n(?:[^\r\n]*\r\n){16}")


def time_stick_boot(machine_type: str, stick: str, setup: trial.Setup) -> float:
    """Seconds from starting QEMU to the application's last line, booting
    the stick image as the only disk (on an overlay, so that it stays as it
    is) under setup, its certificate enrolled."""
    folder = tempfile.mkdtemp(prefix=temporary.owner_prefix(trial.FOLDER_PREFIX))
    try:
        described = trial.stick_machine(stick, folder, setup, trial.stick_certificate(stick),
                                        machine_type)
        with qemu.Vm(described) as vm:
            console_of(vm).wait_for(LAST_LINE, "the stick's run", 300)
            return time.monotonic() - cast(float, vm.started)  # set once it is entered
    finally:
        temporary.remove(folder)


def make_sticks(folder: str, image: bytes, launcher: bytes) -> Dict[str, str]:
    """A stick image in folder for each of try-stick's setups: unsigned with
    Secure Boot off, else signed with a key made for the bench."""
    key, cert = signing.new_pair(folder)
    signer = signing.Signer(key, cert)
    sticks: Dict[str, str] = {}
    for name, setup in trial.SETUPS.items():
        sticks[name] = os.path.join(folder, f"{name}.img")
        usb_stick.build(image, launcher, sticks[name], signer=signer if setup.enrol else None,
                        shim=setup.shim)
    os.unlink(key)  # nothing else is signed with it
    return sticks


class Row:
    """One line of figures: times, one a round, each over the bare boot of
    its own round (bare, in the same order), so that a slow round slows
    both sides of its ratio alike; the median time and ratio."""

    def __init__(self, times: List[float], bare: List[float]) -> None:
        self.ratios = [time / boot for time, boot in zip(times, bare, strict=True)]
        self.seconds = statistics.median(times)
        self.ratio = statistics.median(self.ratios)


def main(argv: List[str]) -> int:
    parser = usage.Parser(prog="scripts/bench", description=__doc__,
                          formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=version.VersionAction)
    parser.add_argument("--machine", default="q35", choices=machine.MACHINE_TYPES,
                        help="QEMU machine type of every run and bare boot (default: q35)")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds of the measurements, interleaved (default: 5)")
    parser.add_argument("--image", default=paths.IMAGE,
                        help="the image the run command runs and the sticks hold (default: "
                             "build/Quarnel.efi, which the command builds first)")
    parser.add_argument("--launcher", default=paths.LAUNCHER,
                        help="the stick's launcher (default: build/QuarnelBoot.efi)")
    options = parser.parse_args(argv)
    if options.rounds < 1:
        parser.error("--rounds must be at least 1")
    try:
        measure(options)
    except (Error, OSError) as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    return 0


def measure(options: argparse.Namespace) -> None:
    """Runs the rounds options ask for and prints the figures."""
    # Secure Boot needs SMM, which only q35 has.
    setups = [name for name, setup in trial.SETUPS.items()
              if setup.enrol is None or options.machine == "q35"]
    modes = ("bare", "first", "cold", "warm", "auto probing", "auto kept", "bare U-Boot",
             "U-Boot", *(f"stick {name}" for name in setups))
    times: Dict[str, List[float]] = {mode: [] for mode in modes}
    temporary.remove_stale(CACHE_PREFIX)
    temporary.remove_stale(trial.FOLDER_PREFIX)
    stick_folder = tempfile.mkdtemp(prefix=temporary.owner_prefix(CACHE_PREFIX))
    try:
        saved = rounds(options, times, setups, stick_folder)
    finally:
        shutil.rmtree(stick_folder, ignore_errors=True)
    report(options, times, modes, saved)


def rounds(options: argparse.Namespace, times: Dict[str, List[float]], setups: List[str],
           stick_folder: str) -> int:
    """Each round's figures into times; returns the saved VM's size. The
    sticks are made once, in stick_folder, by the first round."""
    saved = 0
    sticks: Optional[Dict[str, str]] = None
    for _ in range(options.rounds):  # interleaved, so drift hits all alike
        # A cache folder of each round's own: its first run saves the VM.
        cache = tempfile.mkdtemp(prefix=temporary.owner_prefix(CACHE_PREFIX))
        try:
            times["bare"].append(time_bare_boot(options.machine))
            times["first"].append(time_run_command(options.machine, options.image, cache))
            # What the files take on disk: the RAM file is sparse.
            saved = sum(os.stat(os.path.join(folder, name)).st_blocks * 512
                        for folder, _, names in os.walk(cache) for name in names)
            times["cold"].append(time_run_command(options.machine, options.image, cache,
                                                  "--cold"))
            times["warm"].append(time_run_command(options.machine, options.image, cache))
            # The round's first --accel auto probes KVM and keeps what it
            # found; the next takes that (where KVM cannot run the firmware,
            # both restore the TCG VM that warm did).
            for mode in ("auto probing", "auto kept"):
                times[mode].append(time_run_command(options.machine, options.image, cache,
                                                    "--accel", "auto"))
            times["bare U-Boot"].append(time_bare_uboot(options.machine))
            times["U-Boot"].append(time_run_command(options.machine, options.image, cache,
                                                    "--firmware", "u-boot", last_line=1))
            if sticks is None:
                sticks = make_sticks(stick_folder, pe.read_image(options.image),
                                     pe.read_image(options.launcher, what="launcher"))
            for name in setups:
                times[f"stick {name}"].append(time_stick_boot(
                    options.machine, sticks[name], trial.SETUPS[name]))
        finally:
            shutil.rmtree(cache, ignore_errors=True)
    return saved


def report(options: argparse.Namespace, times: Dict[str, List[float]], modes: Sequence[str],
           saved: int) -> None:
    labels = {
        "bare": "bare firmware, power-on to shell prompt",
        "first": "first run (no saved VM; saves one)",
        "cold": "cold run (--cold), to the last line",
        "warm": "warm run (saved VM), to the last line",
        "auto probing": "warm run, --accel auto probing KVM",
        "auto kept": "warm run, --accel auto, probe's result kept",
        "bare U-Boot": "bare U-Boot, power-on to its prompt",
        "U-Boot": "U-Boot run (--firmware u-boot), to its line",
        "stick off": "stick, Secure Boot off, to the last line",
        "stick own": "stick, own keys (db), to the last line",
        "stick shim": "stick, shim and a MOK, to the last line",
    }
    print(f"machine {options.machine} (TCG), {options.rounds} rounds interleaved; each figure "
          f"over the bare boot of its round")
    print(f"{'':44} {'seconds':>8} {'/ bare':>7} {'min-max':>11}   each round")
    for mode in modes:
        row = Row(times[mode], times["bare"])
        shown = times[mode] if mode == "bare" else row.ratios
        print(f"{labels[mode]:44} {row.seconds:8.2f} "
              f"{row.ratio:7.3f} {min(row.ratios):5.3f}-{max(row.ratios):5.3f}   "
              f"{', '.join(f'{value:.3f}' for value in shown)}")
    print(f"{'saved VM in the cache':44} {saved / 1e6:8.1f} MB")
    print(f"{'image size':44} {os.path.getsize(options.image):8d} bytes")


if __name__ == "__main__":
    # On a signal, the round's VM, run command and cache folder go first.
    stopping.run_command(main)
