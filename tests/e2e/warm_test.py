#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of the run command's saved VMs: a warm run shows the
application the same machine as a cold one, a stale or broken saved VM
means a cold run, and runs at once share one cache. Each scenario has a
cache folder of its own.

Usage: see harness.py.
"""

import os
import re
import shutil
import tempfile
import threading

from harness import (BOOT_TIMEOUT, COMMAND_TIMEOUT, check, described, main, run_tool,
                     shape_of_dump)
from quarnel import disk, firmware, nsh, runs  # harness puts scripts/ on the path
from quarnel.console import strip_ansi
from quarnel.shell import Shell

# A cold boot shows the firmware's boot manager on the console; a restored VM
# starts at the prompt.
BOOTED = b"BdsDxe"


class Console:
    """Collects a VM's console (an echo stream for run_marked)."""

    def __init__(self):
        self.data = bytearray()

    def write(self, chunk):
        self.data += chunk

    def flush(self):
        pass


def entries(cache):
    folder = os.path.join(cache, "quarnel")
    return sorted(n for n in os.listdir(folder) if n.startswith("vm-")) if os.path.isdir(
        folder) else []


def leftovers(cache):
    folder = os.path.join(cache, "quarnel")
    return [n for n in os.listdir(folder) if n.startswith("tmp-")]


def check_run(result, expected, what, booted):
    status, output, console = result
    check(status == 0, f"{what}: run exited {status}: {console[-2000:]!r}")
    check(output == expected, f"{what}: printed {output!r}, expected {expected!r}")
    check((BOOTED.decode() in console) == booted,
          f"{what}: {'a cold boot' if booted else 'a restored VM'} expected")


def scenario_warm_cold_same(image, machine):
    """The first run (which saves the VM), a warm run and a cold run show the
    application the same machine: the same output, the same PCI functions
    in the shell, and the same status."""
    commands = ["Quarnel.efi", "pci", "Quarnel.efi -v a"]
    cache = tempfile.mkdtemp(prefix="quarnel-test-cache-")
    os.environ["XDG_CACHE_HOME"] = cache
    try:
        results = {}
        for mode, cold in (("first", False), ("warm", False), ("cold", True)):
            console = Console()
            token = nsh.new_token()
            files = {"Quarnel.efi": image,
                     runs.SCRIPT: nsh.marked_script(token, commands)}
            results[mode] = runs.run_marked(described(machine), files=files, token=token,
                                            count=len(commands), cold=cold, echo=console)
            check((BOOTED in console.data) == (mode != "warm"),
                  f"{mode} run: {'booted' if mode == 'warm' else 'restored'} unexpectedly")
            if mode == "first":
                check(len(entries(cache)) == 1, f"saved VMs after the first run: "
                                                f"{entries(cache)}")
        shape_of_dump(results["warm"][0][0])
        for mode in ("first", "cold"):
            for number, command in enumerate(commands):
                check(results[mode][number] == results["warm"][number],
                      f"'{command}' {mode}: {results[mode][number]!r}, warm: "
                      f"{results['warm'][number]!r}")
        check(b"Vendor" in results["warm"][1][0], "the shell's pci listed nothing")
        check(all(status == 0 for _, status in results["warm"]), "a command failed warm")
    finally:
        shutil.rmtree(cache, ignore_errors=True)


def truncate(data):
    return data[:len(data) // 2]


def scramble(data):
    return bytes(b ^ 0x5A for b in data[:4096]) + data[4096:]


# How a saved VM gets broken, and how the state file is changed.
BROKEN = [("truncated", truncate), ("a scrambled header", scramble)]


def scenario_warm_fallback(image, machine):
    """A broken saved VM is replaced by a cold run that gets the application's
    output right; one made from other firmware files is not restored."""
    cache = tempfile.mkdtemp(prefix="quarnel-test-cache-")
    try:
        code, variables = (os.path.join(cache, n) for n in ("code.fd", "vars.fd"))
        shutil.copyfile(firmware.CODE_4M, code)
        shutil.copyfile(firmware.VARS_4M, variables)
        # The console on standard error, for the word of a cold boot.
        firmware_files = ("--verbose", "--firmware-code", code, "--firmware-vars", variables)
        first = run_tool(*firmware_files, machine=machine, cache=cache)
        # Said without --verbose too (run_command_test's runs see it there):
        # the one run that takes seconds.
        note = f"run: {runs.FIRST_RUN_NOTE}\n"
        check(note in first[2], f"the first run did not say it saves a VM: {first[2][:300]!r}")
        expected = first[1]
        shape_of_dump(expected)
        [entry] = entries(cache)
        state = os.path.join(cache, "quarnel", entry, "state")
        for what, damage in BROKEN:
            with open(state, "rb") as file:
                data = file.read()
            with open(state, "wb") as file:
                file.write(damage(data))
            result = run_tool(*firmware_files, machine=machine, cache=cache)
            check_run(result, expected, f"saved VM {what}", booted=True)
            check("booting cold" in result[2], f"saved VM {what}: no word of the failure")
            with open(state, "rb") as file:
                check(file.read(4) == b"QEVM", f"saved VM {what}: not replaced")
            restored = run_tool(*firmware_files, machine=machine, cache=cache)
            check_run(restored, expected, f"after the saved VM was {what}", booted=False)
            check(note not in restored[2], f"after the saved VM was {what}: said it saves one")

        # Other firmware in the same files: a different key, so a cold run
        # that saves another VM, and the first stays as it is.
        shutil.copyfile("/usr/share/OVMF/OVMF_CODE.fd", code)
        shutil.copyfile("/usr/share/OVMF/OVMF_VARS.fd", variables)
        result = run_tool(*firmware_files, machine=machine, cache=cache)
        check_run(result, expected, "other firmware", booted=True)
        check("booting cold" not in result[2], "other firmware: the old VM was tried")
        check(len(entries(cache)) == 2 and entry in entries(cache),
              f"other firmware: saved VMs {entries(cache)}")
        check_run(run_tool(*firmware_files, machine=machine, cache=cache), expected,
                  "other firmware, again", booted=False)
        check(leftovers(cache) == [], f"temporary folders left: {leftovers(cache)}")
    finally:
        shutil.rmtree(cache, ignore_errors=True)


def scenario_warm_concurrent(image, machine):
    """Two runs at once on an empty cache both print the output and leave one
    whole saved VM; two at once on it both restore it."""
    cache = tempfile.mkdtemp(prefix="quarnel-test-cache-")
    try:
        expected = None
        for booted in (True, False):
            results = [None, None]

            def one(number):
                results[number] = run_tool("--verbose", machine=machine, cache=cache)
            threads = [threading.Thread(target=one, args=(n,)) for n in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            if expected is None:
                expected = results[0][1]
                shape_of_dump(expected)
            for number, result in enumerate(results):
                check_run(result, expected, f"run {number + 1} of two at once", booted)
            check(len(entries(cache)) == 1, f"saved VMs: {entries(cache)}")
            check(leftovers(cache) == [], f"temporary folders left: {leftovers(cache)}")
    finally:
        shutil.rmtree(cache, ignore_errors=True)


# A file in the shell's ls listing: date, time, size, name.
LISTED_FILE = re.compile(rb"^\S+ +\S+ +\d+  (\S+)\r$", re.M)


def listed(shell, folder="fs0:\\"):
    """The names of the run files the shell lists in folder."""
    return sorted(set(re.findall(r"run-[0-9A-F]+\.txt", shell.run(f"ls {folder}").decode())))


def run_files(token):
    return {f"run-{token}.txt": f"run {token}\r\n".encode()}


def scenario_medium_change(image, machine):
    """The firmware does not see the USB disk's medium change by itself, so
    the warm run's reconnect of the disk (by the handle it looks up) is what
    shows the shell the new medium's files, and only those; twice over in
    one VM, so that the second medium does not show the first's files."""
    tokens = [nsh.new_token() for _ in range(3)]
    prepared = runs.Runs(described(machine))
    with prepared.vm(drive=disk.FatDrive(files=run_files(tokens[0])), control=True) as vm:
        shell = Shell(vm, COMMAND_TIMEOUT)
        shell.start(BOOT_TIMEOUT)
        shell.run("connect -r")
        handle = runs.usb_disk_handle(shell.run("dh -p UsbIo"))
        runs.map_drive(shell, COMMAND_TIMEOUT)
        check(listed(shell) == [f"run-{tokens[0]}.txt"], "the first medium's files not listed")
        for number, token in enumerate(tokens[1:], start=1):
            medium = os.path.join(vm.folder, f"medium{number}.img")
            disk.FatDrive(files=run_files(token)).write(medium)
            runs.change_medium(vm, medium)
            stale = listed(shell)
            check(stale == [f"run-{tokens[number - 1]}.txt"],
                  f"medium {number + 1} before the reconnect: listed {stale}, not the stale "
                  f"files the reconnect is there for")
            shell.run(f"reconnect {handle}")
            fresh = listed(shell)
            check(fresh == [f"run-{token}.txt"],
                  f"medium {number + 1} after reconnecting handle {handle}: listed {fresh}")


def scenario_warm_own_files(image, machine):
    """Runs in a row, the first saving the VM and the others restoring it,
    each see their own files on the USB disk and none of an earlier run's
    or of the saved VM's own medium."""
    cache = tempfile.mkdtemp(prefix="quarnel-test-cache-")
    os.environ["XDG_CACHE_HOME"] = cache
    try:
        for mode in ("first", "warm", "warm again"):
            console = Console()
            token = nsh.new_token()
            commands = ["ls fs0:\\"]
            files = {runs.SCRIPT: nsh.marked_script(token, commands), **run_files(token)}
            [(output, status)] = runs.run_marked(described(machine), files=files, token=token,
                                                 count=len(commands), echo=console)
            check((BOOTED in console.data) == (mode == "first"),
                  f"{mode} run: {'restored' if mode == 'first' else 'booted'} unexpectedly")
            names = sorted(n.decode() for n in LISTED_FILE.findall(strip_ansi(output)))
            check(status == 0 and names == sorted([f"run-{token}.txt", runs.SCRIPT]),
                  f"{mode} run listed {names}, status {status:#x}: {output!r}")
    finally:
        shutil.rmtree(cache, ignore_errors=True)


SCENARIOS = {
    "medium_change": (scenario_medium_change, ("q35",)),
    "warm_own_files": (scenario_warm_own_files, ("q35", "pc")),
    "warm_cold_same": (scenario_warm_cold_same, ("q35", "pc")),
    "warm_fallback": (scenario_warm_fallback, ("q35",)),
    "warm_concurrent": (scenario_warm_concurrent, ("q35",)),
}

if __name__ == "__main__":
    main(SCENARIOS)
