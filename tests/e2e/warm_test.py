#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of the run command's saved VMs: a warm run shows the
application the same machine as a cold one, a stale or broken saved VM
means a cold run, runs at once share one cache, the key tells apart what a
saved VM depends on, a cache folder that cannot be used or a run stopped
while saving never fails a run, and paths of any kind reach QEMU. Each
scenario has a cache folder of its own: empty where the first run is what
it tests, else holding a copy of the build's saved VM (harness.own_cache).

Usage: see harness.py.
"""

import io
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from harness import (BOOT_TIMEOUT, COMMAND_TIMEOUT, SHELL_LIST, at_once, check, described,
                     main, own_cache, parse_shell_dump, reap, run_command_line, run_tool,
                     shape_of_dump, tool_env, without_first_run_note)
from quarnel.firmware import ovmf  # harness puts scripts/ on the path
from quarnel.images import disk
from quarnel.runs import nsh, ovmf_runs
from quarnel.vm.console import strip_ansi
from quarnel.runs.drivefiles import RunDrive
from quarnel.runs.shell import Shell, Watch

# A cold boot shows the firmware's boot manager on the console; a restored VM
# starts at the prompt.
BOOTED = b"BdsDxe"


def entries(cache):
    folder = os.path.join(cache, "quarnel")
    return sorted(n for n in os.listdir(folder) if n.startswith("vm-")) if os.path.isdir(
        folder) else []


def leftovers(cache):
    folder = os.path.join(cache, "quarnel")
    return [n for n in os.listdir(folder) if n.startswith("tmp-")] if os.path.isdir(
        folder) else []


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
    with own_cache() as cache:
        os.environ["XDG_CACHE_HOME"] = cache
        results = {}
        for mode, cold in (("first", False), ("warm", False), ("cold", True)):
            console = io.BytesIO()  # the VM's console, as run_marked echoes it
            results[mode] = ovmf_runs.run_marked(described(machine), nsh.MarkedScript(commands),
                                                 RunDrive({"Quarnel.efi": image}),
                                                 Watch(echo=console), cold=cold)
            check((BOOTED in console.getvalue()) == (mode != "warm"),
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


def truncate(data):
    return data[:len(data) // 2]


def scramble(data):
    return bytes(b ^ 0x5A for b in data[:4096]) + data[4096:]


# How a saved VM gets broken, and how the state file is changed.
BROKEN = [("truncated", truncate), ("a scrambled header", scramble)]


def run_on_copies(cache, machine):
    """A run on copies of Debian's firmware files in cache, a seeded one: the
    key covers their contents, not their paths, so it restores the saved
    VM. Returns the run command's firmware options (with --verbose, for the
    console's word of a cold boot), its output and the saved VM's name."""
    code, variables = (os.path.join(cache, n) for n in ("code.fd", "vars.fd"))
    shutil.copyfile(ovmf.CODE_4M, code)
    shutil.copyfile(ovmf.VARS_4M, variables)
    firmware_files = ("--verbose", "--firmware-code", code, "--firmware-vars", variables)
    result = run_tool(*firmware_files, machine=machine, cache=cache)
    check_run(result, result[1], "a run on copies of the firmware files", booted=False)
    shape_of_dump(result[1])
    [entry] = entries(cache)
    return firmware_files, result[1], entry


def scenario_warm_fallback(image, machine):
    """A broken saved VM is replaced by a cold run that gets the application's
    output right; each way of breaking it on a cache of its own, side by side."""
    def one(broken):
        what, damage = broken
        with own_cache(machine) as cache:
            firmware_files, expected, entry = run_on_copies(cache, machine)
            note = f"run: {ovmf_runs.FIRST_RUN_NOTE}\n"
            state = os.path.join(cache, "quarnel", entry, "state")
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
            check(leftovers(cache) == [], f"saved VM {what}: temporary folders left: "
                                          f"{leftovers(cache)}")
    at_once(one, BROKEN)


def scenario_warm_other_firmware(image, machine):
    """Other firmware in the same files: a different key, so a cold run that
    saves another VM, and the first stays as it is."""
    with own_cache(machine) as cache:
        firmware_files, expected, entry = run_on_copies(cache, machine)
        code, variables = firmware_files[2], firmware_files[4]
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


def scenario_warm_concurrent(image, machine):
    """Two runs at once on an empty cache both print the output and leave one
    whole saved VM; two at once on it both restore it."""
    with own_cache() as cache:
        expected = None
        for booted in (True, False):
            results = at_once(lambda _: run_tool("--verbose", machine=machine, cache=cache),
                              [1, 2])
            if expected is None:
                expected = results[0][1]
                shape_of_dump(expected)
            for number, result in enumerate(results):
                check_run(result, expected, f"run {number + 1} of two at once", booted)
            check(len(entries(cache)) == 1, f"saved VMs: {entries(cache)}")
            check(leftovers(cache) == [], f"temporary folders left: {leftovers(cache)}")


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
    prepared = ovmf_runs.Runs(described(machine))
    with prepared.vm(drive=disk.FatDrive(files=run_files(tokens[0])), control=True) as vm:
        shell = Shell(vm, COMMAND_TIMEOUT)
        shell.start(BOOT_TIMEOUT)
        shell.run("connect -r")
        handle = ovmf_runs.usb_disk_handle(shell.run("dh -p UsbIo"))
        ovmf_runs.map_drive(shell, COMMAND_TIMEOUT)
        check(listed(shell) == [f"run-{tokens[0]}.txt"], "the first medium's files not listed")
        for number, token in enumerate(tokens[1:], start=1):
            medium = os.path.join(vm.folder, f"medium{number}.img")
            disk.FatDrive(files=run_files(token)).write(medium)
            ovmf_runs.change_medium(vm, medium)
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
    with own_cache() as cache:
        os.environ["XDG_CACHE_HOME"] = cache
        for mode in ("first", "warm", "warm again"):
            console = io.BytesIO()  # the VM's console, as run_marked echoes it
            token = nsh.new_token()
            [(output, status)] = ovmf_runs.run_marked(
                described(machine), nsh.MarkedScript(["ls fs0:\\"]), RunDrive(run_files(token)),
                Watch(echo=console))
            check((BOOTED in console.getvalue()) == (mode == "first"),
                  f"{mode} run: {'restored' if mode == 'first' else 'booted'} unexpectedly")
            names = sorted(n.decode() for n in LISTED_FILE.findall(strip_ansi(output)))
            check(status == 0 and names == sorted([f"run-{token}.txt", nsh.STARTUP]),
                  f"{mode} run listed {names}, status {status:#x}: {output!r}")


def failed_restore(error):
    return "booting cold" in error


# A byte in the free space of the DXE firmware volume of OVMF_CODE_4M.fd
# (erased flash, 0xFF): changing it changes the file, not what boots.
FREE_SPACE_OFFSET = 0x200000


def scenario_warm_key_firmware(image, machine):
    """The key covers the code image's contents, not its path: a copy of it
    restores the saved VM, and after a change of one byte in the same file
    the next run misses (a cold boot that saves another VM) and prints what
    a cold run prints."""
    with own_cache(machine) as cache:
        files, expected, _ = run_on_copies(cache, machine)
        code = files[2]
        with open(code, "r+b") as file:
            file.seek(FREE_SPACE_OFFSET)
            check(file.read(1) == b"\xff", "the firmware's free space moved; pick another byte")
            file.seek(FREE_SPACE_OFFSET)
            file.write(b"\x00")
        changed = run_tool(*files, machine=machine, cache=cache)
        check_run(changed, expected, "changed code image", booted=True)
        check(not failed_restore(changed[2]), "changed code image: the old VM was restored")
        check(len(entries(cache)) == 2, f"changed code image: saved VMs {entries(cache)}")
        cold = run_tool(*files, "--cold", machine=machine, cache=cache)
        check_run(cold, changed[1], "changed code image, --cold", booted=True)


def scenario_warm_key_machine(image, machine):
    """The key covers the machine type: on a cache holding q35's saved VM,
    q35, pc, q35, pc are each a clean run, the first on pc a miss that
    saves pc's, the others warm."""
    with own_cache("q35") as cache:
        expected = {}
        for number, (machine_type, booted) in enumerate(
                (("q35", False), ("pc", True), ("q35", False), ("pc", False))):
            result = run_tool("--verbose", machine=machine_type, cache=cache)
            expected.setdefault(machine_type, result[1])
            what = f"run {number + 1} ({machine_type})"
            check_run(result, expected[machine_type], what, booted=booted)
            check(not failed_restore(result[2]), f"{what}: a saved VM failed to restore")
        shape_of_dump(expected["pc"])
        check(len(entries(cache)) == 2, f"saved VMs: {entries(cache)}")


E1000 = (b"8086", b"100E")  # vendor and device


def scenario_warm_key_devices(image, machine):
    """The key covers the devices: a run with an e1000 on a cache holding the
    VM saved without it shows the card set up exactly as a cold boot does,
    its configuration space read by the shell's pci, warm against cold."""
    def run(commands, *, devices=(), cold=False):
        return ovmf_runs.run_marked(described(machine, devices=devices),
                                    nsh.MarkedScript(commands), RunDrive({"Quarnel.efi": image}),
                                    cold=cold)
    with own_cache(machine) as cache:
        os.environ["XDG_CACHE_HOME"] = cache
        [(listing, _)] = run(["pci"], devices=("e1000",))
        found = [m.groups()[1:4] for m in SHELL_LIST.finditer(strip_ansi(listing))
                 if m.groups()[4:] == E1000]
        if not check(len(found) == 1, f"the shell lists no e1000 on a warm run: {listing!r}"):
            return
        command = "pci " + " ".join(g.decode() for g in found[0])
        warm, cold = at_once(lambda cold: parse_shell_dump(
            run([command], devices=("e1000",), cold=cold)[0][0]), [False, True])
        dumps = {False: warm, True: cold}
        check(len(dumps[True]) == 256, f"'{command}' cold showed {dumps[True]!r}")
        check(dumps[False] == dumps[True], f"'{command}': warm {dumps[False].hex()}, "
                                           f"cold {dumps[True].hex()}")


def unshared(command, mount_options, folder):
    """command in a mount namespace of its own, with a tmpfs of
    mount_options on folder."""
    return ["unshare", "--mount", "sh", "-c",
            f'mount -t tmpfs -o {mount_options} quarnel-test "$0" && exec "$@"',
            folder, *command]


def scenario_warm_cache_unusable(image, machine):
    """A cache folder that cannot be used (a file, read-only, full) means a
    cold run that saves nothing: the application's output, status 0, and
    one note on standard error."""
    folder = tempfile.mkdtemp(prefix="quarnel-test-cache-")
    try:
        a_file = os.path.join(folder, "a-file")
        with open(a_file, "w"):
            pass
        mounted = os.path.join(folder, "mounted")
        os.mkdir(mounted)
        cases = [("a file", a_file, None), ("read-only", mounted, "ro"),
                 ("full", mounted, "size=64k")]

        def one(case):
            _, cache, mount_options = case
            command = run_command_line(machine=machine)
            if mount_options is not None:
                command = unshared(command, mount_options, mounted)
            result = subprocess.run(command, capture_output=True, timeout=BOOT_TIMEOUT + 200,
                                    env=tool_env(cache=cache))
            return result.returncode, result.stdout, result.stderr.decode(errors="replace")
        results = at_once(one, cases)
        expected = results[0][1]
        shape_of_dump(expected)
        for (what, _, _), (status, output, error) in zip(cases, results):
            check(status == 0 and output == expected,
                  f"cache folder {what}: exit status {status}, output {output!r}: {error}")
            # A full one is found full only once the first run has said
            # that it saves a VM.
            notes = without_first_run_note(error).splitlines()
            check(len(notes) == 1 and notes[0].startswith("run: ") and "saving" in notes[0],
                  f"cache folder {what}: standard error {error!r}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def wait_for_partial(cache, process):
    """Waits until the run's VM is being saved; True then, False if the run
    ended or the entry was made before that could be seen."""
    deadline = time.monotonic() + BOOT_TIMEOUT
    while time.monotonic() < deadline and process.poll() is None and not entries(cache):
        # The saved VM's temporary folder, in an empty cache (not the key
        # memo's temporary file, which comes and goes before).
        if any("-entry-" in name for name in leftovers(cache)):
            return True
        time.sleep(0.005)
    return False


def scenario_warm_save_stopped(image, machine):
    """A run ended by SIGINT, SIGTERM or SIGHUP while saving the VM leaves
    no partial entry; after SIGKILL the next run removes the dead run's at
    once, and saves a whole one."""
    def one(number):
        cache = tempfile.mkdtemp(prefix="quarnel-test-cache-")
        process = subprocess.Popen(run_command_line(machine=machine), env=tool_env(cache=cache),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            caught = wait_for_partial(cache, process)
            if caught:
                process.send_signal(number)
            status = process.wait(BOOT_TIMEOUT)
        finally:
            reap(process)
        return cache, caught, status
    numbers = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL]
    for number, (cache, caught, status) in zip(numbers, at_once(one, numbers)):
        name = signal.Signals(number).name
        try:
            if not check(caught, f"{name}: the run was not caught saving"):
                continue
            if number == signal.SIGKILL:
                check(status == -number and leftovers(cache) != [],
                      f"{name}: status {status}, left {leftovers(cache)}")
                result = run_tool(machine=machine, cache=cache)
                check(result[0] == 0, f"after {name}: exit status {result[0]}: {result[2]}")
            else:
                check(status == 128 + number, f"{name}: exit status {status}")
            check(leftovers(cache) == [], f"{name}: partial entries left: {leftovers(cache)}")
            check(len(entries(cache)) == (number == signal.SIGKILL),
                  f"{name}: saved VMs {entries(cache)}")
        finally:
            shutil.rmtree(cache, ignore_errors=True)


ODD = "a,b c\nd"


def scenario_warm_odd_paths(image, machine):
    """A comma, a space and a newline in $TMPDIR (longer than a socket's
    address can be), the firmware files' paths and the image's folder: the
    run that saves, a warm run and a cold one all print the application's
    output."""
    folder = tempfile.mkdtemp(prefix="quarnel-test-" + ODD)
    try:
        tmp = os.path.join(folder, "tmp" + ODD + "-" * 100)
        cache = os.path.join(folder, "cache" + ODD)
        os.mkdir(tmp)
        code, variables = (os.path.join(folder, n + ODD) for n in ("code", "vars"))
        # The image's own name is the one the shell runs it by: a plain one.
        os.mkdir(os.path.join(folder, "image" + ODD))
        odd_image = os.path.join(folder, "image" + ODD, "Quarnel.efi")
        shutil.copyfile(ovmf.CODE_4M, code)
        shutil.copyfile(ovmf.VARS_4M, variables)
        with open(odd_image, "wb") as file:
            file.write(image)
        expected = None
        for mode in ("saving", "warm", "--cold"):
            status, output, error = run_tool(
                "--firmware-code", code, "--firmware-vars", variables,
                *(("--cold",) if mode == "--cold" else ()), machine=machine, image=odd_image,
                tmp=tmp, cache=cache)
            expected = expected or output
            # The saving run says so without --verbose too: the one run that
            # takes seconds.
            said = f"run: {ovmf_runs.FIRST_RUN_NOTE}\n" if mode == "saving" else ""
            check(status == 0 and error == said and output == expected,
                  f"{mode} run: exit status {status}, output {output!r}: {error}")
        shape_of_dump(expected)
        check(len(entries(cache)) == 1, f"saved VMs: {entries(cache)}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


SCENARIOS = {
    "medium_change": (scenario_medium_change, ("q35",)),
    "warm_own_files": (scenario_warm_own_files, ("q35", "pc")),
    "warm_cold_same": (scenario_warm_cold_same, ("q35", "pc")),
    "warm_fallback": (scenario_warm_fallback, ("q35",), len(BROKEN)),
    "warm_other_firmware": (scenario_warm_other_firmware, ("q35",)),
    "warm_concurrent": (scenario_warm_concurrent, ("q35",), 2),
    "warm_key_firmware": (scenario_warm_key_firmware, ("q35",)),
    "warm_key_machine": (scenario_warm_key_machine, ("q35",)),
    "warm_key_devices": (scenario_warm_key_devices, ("q35",)),
    "warm_cache_unusable": (scenario_warm_cache_unusable, ("q35",), 3),
    "warm_save_stopped": (scenario_warm_save_stopped, ("q35",), 4),
    "warm_odd_paths": (scenario_warm_odd_paths, ("q35",)),
}

if __name__ == "__main__":
    main(SCENARIOS)
