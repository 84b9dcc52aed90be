#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of the stick image: the stick boots its launcher as a
USB disk, which runs Quarnel.efi, shows and saves what it printed, and names
what goes wrong.

Usage: see harness.py.
"""

import dataclasses
import os
import re
import subprocess
import sys
import tempfile

from harness import (BOOT_TIMEOUT, COMMAND_TIMEOUT, TOOL_ENV, built, check, described, main,
                     options, shape_of_dump)
from quarnel.images import disk  # harness puts scripts/ on the path
from quarnel.stick import usb_stick
from quarnel.vm import qemu
from quarnel.vm.machine import AttachedDisk

STICK_OFFSET = usb_stick.ESP_START_MIB * disk.MIB
USB_BOOT = re.compile(rb'BdsDxe: starting Boot\w+ "UEFI QEMU QEMU USB HARDDRIVE')
RETURNED = re.compile(rb"\r\nQuarnel\.efi returned Success\.\r\n")
SAVED = re.compile(rb"The same output is saved on this stick as \\quarnel\.txt\.\r\n")
WAITING = re.compile(rb"Press any key to return to the firmware; it returns by itself in 30 "
                     rb"seconds\.\r\n")
# The firmware's next boot option, once the launcher has returned.
NEXT_BOOT = re.compile(rb"BdsDxe: (loading|starting) Boot")
STALE = b"another machine's output\r\n"


def build_stick(folder, *flags, stale=False):
    """A stick as usb-image writes it, with its flags given (such as the
    signing's), with an earlier run's quarnel.txt on it when stale."""
    stick = os.path.join(folder, "stick.img")
    launcher = built("QuarnelBoot.efi")
    result = subprocess.run([sys.executable, "-m", "quarnel.commands.usb_image",
                             "--image", options.image,
                             "--launcher", launcher, *flags, stick],
                            capture_output=True, timeout=120, env=TOOL_ENV)
    check(result.returncode == 0, f"usb-image: {result.stderr.decode()}")
    if stale:
        mtools(folder, stick, ["mcopy"], STALE, usb_stick.OUTPUT_NAME)
    return stick


def mtools(folder, stick, command, data, name):
    """Runs an mtools command (with its options) on the stick's partition
    for name (mcopy with data into it, mdel without)."""
    staged = []
    if data is not None:
        staged = [os.path.join(folder, "staged")]
        with open(staged[0], "wb") as file:
            file.write(data)
    arguments = [*command, "-i", f"{stick}@@{STICK_OFFSET}", *staged, f"::/{name}"]
    result = subprocess.run(arguments, capture_output=True, timeout=30,
                            env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    check(result.returncode == 0, f"{command[0]}: {result.stderr!r}")


def decoded_bytes(data, folder):
    """The 256 bytes and the location decode makes of a capture file."""
    path = os.path.join(folder, "capture.txt")
    with open(path, "wb") as file:
        file.write(data)
    result = subprocess.run([options.decode, path], capture_output=True, timeout=60)
    check(result.returncode == 0, f"decode: {result.stderr.decode(errors='replace')}")
    rows = result.stdout.decode(errors="replace").splitlines()
    if not check(len(rows) >= 17, f"decode printed {rows}"):
        return None, b""
    return rows[0], bytes.fromhex(" ".join(r.split(":", 1)[1] for r in rows[1:17]))


def run_launcher(vm, until):
    """Boots the stick's launcher and lets it run to its wait for a key,
    which a key ends; the console from the boot to the match of until (the
    launcher's last words before the wait), the match, and the drive's
    quarnel.txt once the launcher has returned to the firmware."""
    booted = vm.console.wait_for(USB_BOOT, "the firmware's boot of the stick", BOOT_TIMEOUT)
    end = vm.console.wait_for(until, "the launcher", COMMAND_TIMEOUT, start=booted.end())
    waiting = vm.console.wait_for(WAITING, "the launcher's wait for a key", COMMAND_TIMEOUT,
                                  start=end.end())
    console = bytes(vm.console[booted.end():end.start()])
    vm.send("\r")
    vm.console.wait_for(NEXT_BOOT, "the firmware, after the launcher", COMMAND_TIMEOUT,
                        start=waiting.end())
    return console, end, disk.read_fat_file(vm.drive, usb_stick.OUTPUT_NAME, STICK_OFFSET) \
        if vm.drive else None


def scenario_stick(image, machine):
    """The stick as the only disk, on USB, with an earlier run's quarnel.txt:
    the firmware boots the launcher, which prints the 17 lines and saves the
    same bytes on the stick in place of the old file; decode reads them as
    the dwords the console showed."""
    with tempfile.TemporaryDirectory() as folder:
        stick = build_stick(folder, stale=True)
        with qemu.Vm(described(machine, usb=True, image=stick)) as vm:
            console, _, file = run_launcher(vm, SAVED)
        check(b"EFI Internal Shell" not in console, "the firmware started its own shell")
        returned = RETURNED.search(console)
        if not check(returned is not None, f"the launcher did not say how the run went: "
                                           f"{console!r}"):
            return
        output = console[console.find(b"Found PCI controller"):returned.start()]
        location, values = shape_of_dump(output)
        if not check(file is not None, f"no {usb_stick.OUTPUT_NAME} on the stick after the run"):
            return
        check(file == output,
              f"{usb_stick.OUTPUT_NAME} holds {file!r}, the console showed {output!r}")
        header, data = decoded_bytes(file, folder)
    if location is not None:
        bus, device, function = location
        check(header == f"{bus:02x}:{device:02x}.{function:x} Quarnel capture",
              f"decode's header is {header!r}")
        check(data == b"".join(v.to_bytes(4, "little") for v in values),
              "decode's bytes differ from the dwords on the console")


STICK_DEVICE = "usb-storage,drive={drive},bus=xhci.0,port=2,bootindex=0"
OTHER_DEVICE = "usb-storage,drive={drive},bus=xhci.0,port=1,bootindex=2"


def scenario_stick_beside_another_disk(image, machine):
    """A disk the firmware finds first with a Quarnel.efi of its own (the
    failing test image): the launcher runs the stick's image, from the
    device it was loaded from, and saves on the stick, nothing on the other."""
    with tempfile.TemporaryDirectory() as folder:
        stick = build_stick(folder)
        with open(built("Failing.efi"), "rb") as file:
            other_image = file.read()
        other = os.path.join(folder, "other.img")
        disk.make_fat_image(other, {"Quarnel.efi": other_image})
        disks = (AttachedDisk(path=other, device=OTHER_DEVICE),
                 AttachedDisk(path=stick, device=STICK_DEVICE))
        with qemu.Vm(dataclasses.replace(described(machine, usb=True), attached=disks)) as vm:
            console, _, _ = run_launcher(vm, SAVED)
        returned = RETURNED.search(console)
        if not check(returned is not None, f"the stick's Quarnel.efi did not run: {console!r}"):
            return
        output = console[console.find(b"Found PCI controller"):returned.start()]
        shape_of_dump(output)
        file = disk.read_fat_file(stick, usb_stick.OUTPUT_NAME, STICK_OFFSET)
        check(file == output,
              f"{usb_stick.OUTPUT_NAME} holds {file!r}, the console showed {output!r}")
        check(disk.read_fat_file(other, usb_stick.OUTPUT_NAME) is None,
              f"{usb_stick.OUTPUT_NAME} was saved on the other disk")


NOT_REMOVED = re.compile(rb"The old quarnel\.txt cannot be removed \(Write Protected\): it is "
                         rb"not this machine's output,\r\nand this run's will not be saved\. "
                         rb"Is the stick write-protected\?\r\n")


def scenario_stick_write_protected(image, machine):
    """A write-protected stick that holds a quarnel.txt of an earlier run:
    the launcher says the old file is not this machine's and is not
    replaced, runs Quarnel.efi all the same, and never says it saved."""
    with tempfile.TemporaryDirectory() as folder:
        stick = build_stick(folder, stale=True)
        disks = (AttachedDisk(path=stick, device=STICK_DEVICE, read_only=True),)
        with qemu.Vm(dataclasses.replace(described(machine, usb=True), attached=disks)) as vm:
            console, _, _ = run_launcher(vm, RETURNED)
        check(NOT_REMOVED.search(console) is not None, f"no word of the old file: {console!r}")
        check(SAVED.search(console) is None, f"a write-protected stick was saved: {console!r}")
        shape_of_dump(console[console.find(b"Found PCI controller"):])
        check(disk.read_fat_file(stick, usb_stick.OUTPUT_NAME, STICK_OFFSET) == STALE,
              "the write-protected stick changed")


MISSING = re.compile(rb"Quarnel\.efi is not on this stick \(Not Found\): it belongs at the root "
                     rb"of the stick's\r\npartition, beside the EFI folder\.\r\n")


def scenario_stick_without_application(image, machine):
    """A stick whose Quarnel.efi is gone: the launcher names what is missing
    and where it belongs, and the earlier run's quarnel.txt is gone too."""
    with tempfile.TemporaryDirectory() as folder:
        stick = build_stick(folder, stale=True)
        mtools(folder, stick, ["mdel"], None, usb_stick.APPLICATION_PATH)
        with qemu.Vm(described(machine, usb=True, image=stick)) as vm:
            console, _, file = run_launcher(vm, MISSING)
        check(b"Found PCI controller" not in console, "something ran")
        check(file is None, f"{usb_stick.OUTPUT_NAME} is still on the stick: {file!r}")


SCENARIOS = {
    "stick_usb": (scenario_stick, ("q35",)),
    "stick_beside_another_disk": (scenario_stick_beside_another_disk, ("q35",)),
    "stick_write_protected": (scenario_stick_write_protected, ("q35",)),
    "stick_without_application": (scenario_stick_without_application, ("q35",)),
}

if __name__ == "__main__":
    main(SCENARIOS)
