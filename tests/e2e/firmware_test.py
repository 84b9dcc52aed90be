#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of Quarnel.efi in real firmware: OVMF and its UEFI Shell
in QEMU. Each scenario is one boot, or where it needs only a shell one
restore of the run command's saved VM; CTest runs them side by side.

Usage: see harness.py.
"""

import os
import re
import subprocess
import tempfile

from harness import (BOOT_TIMEOUT, COMMAND_TIMEOUT, SHELL_LIST, at_once, check, described, main,
                     options, run_tool, shape_of_dump, shell_at_prompt, shell_dump)
from quarnel.images import disk  # harness puts scripts/ on the path
from quarnel.runs import nsh, ovmf_runs
from quarnel.vm import qemu
from quarnel.runs.drivefiles import RunDrive
from quarnel.runs.shell import PROMPT, Watch, past_countdown, power_off

ARGUMENT_SETS = [
    [],
    ["-v", "0", "--all"],
    ["two words", '"quoted"', "100%", "a^b"],
    ["x" * 200, "y" * 200],
    ["Grüße", "日本語", "\U0001F600"],
]


def scenario_dump(image, machine):
    """The 17 lines against the shell's own pci command, in one VM."""
    with shell_at_prompt(machine, {"Quarnel.efi": image}) as (vm, shell):
        listing = shell.run("pci")
        functions = {tuple(int(g, 16) for g in m.groups()[:4]): (int(m.group(5), 16),
                                                                 int(m.group(6), 16))
                     for m in SHELL_LIST.finditer(listing)}
        check(len(functions) > 1, f"the shell's pci lists {len(functions)} functions")
        before = {}
        for (_, bus, device, function) in functions:
            before[(bus, device, function)] = shell_dump(shell, bus, device, function)
        output = shell.run("Quarnel.efi")
        status = shell.run("echo %lasterror%").strip()
        location, values = shape_of_dump(output)
        check(status == b"0x0", f"%lasterror% is {status!r}")
        check(location in before, f"location {location} is not listed by pci: {list(before)}")
        if location in before:
            bus, device, function = location
            after = shell_dump(shell, bus, device, function)
            shown = b"".join(v.to_bytes(4, "little") for v in values)
            check(len(before[location]) == 256, "the shell's dump is not 256 bytes")
            check(shown == before[location], "values differ from the shell's dump before the run")
            check(shown == after, "values differ from the shell's dump after the run")
            vendor, device_id = functions[(0, bus, device, function)]
            check(values[0] & 0xFFFF == vendor, f"vendor {values[0] & 0xFFFF:04X} != {vendor:04X}")
            check(values[0] >> 16 == device_id, f"device {values[0] >> 16:04X} != {device_id:04X}")
        power_off(vm)


def scenario_run_command(image, machine):
    """The README's run command prints the exact bytes and nothing else."""
    status, output, error = run_tool(machine=machine)
    check(status == 0, f"run exited {status}: {error}")
    location, values = shape_of_dump(output)
    check(location == (0, 0, 0), f"first controller is {location}, expected the host bridge")
    check(len(values) == 64, f"{len(values)} values")


def scenario_arguments(image, machine):
    """Command lines, run one after another in one VM (the run command's,
    restored when saved), change nothing."""
    script = nsh.MarkedScript([nsh.app_command(a) for a in ARGUMENT_SETS])
    results = ovmf_runs.run_marked(described(machine), script, RunDrive({"Quarnel.efi": image}),
                                   Watch(boot_timeout=BOOT_TIMEOUT, run_timeout=COMMAND_TIMEOUT))
    outputs = [output for output, _ in results]
    for number, (_, status) in enumerate(results):
        check(status == 0, f"run {number}: %lasterror% is 0x{status:X}")
    shape_of_dump(outputs[0])
    for number, output in enumerate(outputs[1:], 1):
        check(output == outputs[0], f"arguments {ARGUMENT_SETS[number]!r} changed the output")


def scenario_devices(image, machine):
    """More controllers on the bus do not change which one is shown. The run
    with them is cold: a warm one would first save a VM of its own."""
    device_sets = ([], ["e1000", "virtio-rng-pci", "pci-testdev"])
    outputs = []
    for devices, (status, output, error) in zip(device_sets, at_once(
            lambda devices: run_tool(*(f"--device={d}" for d in devices),
                                     *(("--cold",) if devices else ()), machine=machine),
            device_sets)):
        check(status == 0, f"run with devices {devices} exited {status}: {error}")
        outputs.append(output)
    plain, more = outputs
    check(plain.split(b"\r\n")[0] == more.split(b"\r\n")[0],
          f"location changed: {plain[:45]!r} -> {more[:45]!r}")
    check(more.count(b"Found PCI controller") == 1, "more than one controller shown")
    shape_of_dump(more)


def scenario_outside_shell(image, machine):
    """As the removable-media boot loader there is no shell interface: the
    image prints nothing, fails, and the firmware moves on to the shell."""
    with qemu.Vm(described(machine, files={"EFI/BOOT/BOOTX64.EFI": image})) as vm:
        # The next boot option, the shell, started.
        past_countdown(vm, then=PROMPT, timeout=BOOT_TIMEOUT)
        console = bytes(vm.console)
        check(b"Found PCI controller" not in console and b"Couldn't find" not in console,
              "the image printed its lines outside the shell")
        started = console.find(b"BdsDxe: starting Boot")
        check(started >= 0 and b"HARDDISK" in console[started:console.find(b"\n", started)],
              "the firmware did not start the image from the drive first")
        check(re.search(rb'failed to start Boot\w+ "UEFI QEMU HARDDISK[^\r]*: Unsupported',
                        console) is not None,
              "the firmware did not report the image's EFI_UNSUPPORTED")
        power_off(vm)


def decode(path, *flags):
    result = subprocess.run([options.decode, *flags, path], capture_output=True, timeout=60)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode()


def scenario_decode(image, machine):
    """Captures of real runs, decoded by lspci, match what the shell's pci
    command says of that function."""
    with shell_at_prompt(machine, {"Quarnel.efi": image}) as (vm, shell):
        shell.run("Quarnel.efi > fs0:\\ucs2.txt")
        shell.run("Quarnel.efi >a fs0:\\ascii.txt")
        output = shell.run("Quarnel.efi")
        location, values = shape_of_dump(output)
        bus, device, function = location
        shown = shell_dump(shell, bus, device, function)
        listing = shell.run("pci")
        power_off(vm)
        captures = {
            "ucs2.txt": disk.read_fat_file(vm.drive, "ucs2.txt"),
            "ascii.txt": disk.read_fat_file(vm.drive, "ascii.txt"),
            "serial.log": bytes(vm.console),
        }
    check(captures["ucs2.txt"] is not None and captures["ucs2.txt"].startswith(b"\xff\xfe"),
          "the shell's > did not write UCS-2 with a byte-order mark")
    vendor, device_id = shown[0] | shown[1] << 8, shown[2] | shown[3] << 8
    class_code = shown[0x0B] << 8 | shown[0x0A]
    check(f"Vendor {vendor:04X} Device {device_id:04X}".encode() in listing,
          "the shell's listing and dump disagree")
    with tempfile.TemporaryDirectory() as folder:
        for name, data in captures.items():
            if data is None:
                check(False, f"no {name} captured")
                continue
            path = os.path.join(folder, name)
            with open(path, "wb") as file:
                file.write(data)
            status, dump, error = decode(path)
            check(status == 0, f"decode {name}: {error}")
            rows = dump.splitlines()
            check(rows[:1] == [f"{bus:02x}:{device:02x}.{function:x} Quarnel capture"],
                  f"decode {name}: header {rows[:1]}")
            data_bytes = bytes.fromhex(" ".join(r.split(":", 1)[1] for r in rows[1:17]))
            check(data_bytes == shown, f"decode {name}: bytes differ from the shell's dump")
            status, decoded, error = decode(path, "--decode")
            check(status == 0, f"decode --decode {name}: {error}")
            first = decoded.splitlines()[0] if decoded else ""
            check(f"[{class_code:04x}]" in first and f"[{vendor:04x}:{device_id:04x}]" in first,
                  f"decode --decode {name}: {first!r} lacks class {class_code:04x} or ids "
                  f"{vendor:04x}:{device_id:04x}")
    print(decoded)


# Each scenario and the machine types it runs on; CTest asks for this list.
SCENARIOS = {
    "dump": (scenario_dump, ("q35", "pc")),
    "run_command": (scenario_run_command, ("q35", "pc")),
    "outside_shell": (scenario_outside_shell, ("q35", "pc")),
    "arguments": (scenario_arguments, ("q35",)),
    "devices": (scenario_devices, ("q35",), 2),
    "decode": (scenario_decode, ("q35",)),
}

if __name__ == "__main__":
    main(SCENARIOS, warm=True)
