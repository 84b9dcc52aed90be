#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of Quarnel.efi on a second UEFI implementation: Debian's
U-Boot for QEMU x86-64, which offers no PCI I/O protocol, so the image's
not-found path runs in real firmware. Each scenario is one boot.

Usage: see harness.py.
"""

import os
import re
import tempfile

from harness import BOOT_TIMEOUT, COMMAND_TIMEOUT, built, check, described, main, run_tool
from run_command_test import arguments_seen
from stick_test import SAVED, STICK_OFFSET, WAITING, build_stick
from quarnel.firmware import uboot  # harness puts scripts/ on the path
from quarnel.images import disk
from quarnel.runs import nsh, uboot_runs
from quarnel.stick import usb_stick
from quarnel.vm import qemu
from quarnel.vm.console import strip_ansi
from quarnel.runs.drivefiles import RunDrive
from quarnel.runs.shell import Watch
from quarnel.errors import VmError

NOT_FOUND = b"Couldn't find PCIIO Protocol\r\n"
EFI_UNSUPPORTED = (1 << 63) | 3
EFI_NOT_FOUND = 0xE  # as %lasterror% shows it, without the error bit
ARGUMENT_SETS = [
    [],
    ["-v", "0", "--all"],
    ["two words", '"quoted"', "100%", "a^b"],
    ["Grüße", "日本語"],
]


def on_uboot(machine, **drive):
    return described(machine, firmware=uboot.uboot_rom(), **drive)


def marked_runs(machine, image, commands):
    """Each command's output and %lasterror%, in one boot."""
    return uboot_runs.run_marked(on_uboot(machine), nsh.MarkedScript(commands),
                                 RunDrive({"Quarnel.efi": image}),
                                 Watch(boot_timeout=BOOT_TIMEOUT, run_timeout=COMMAND_TIMEOUT))


def scenario_not_found(image, machine):
    """The run command prints exactly the not-found line and exits 0."""
    status, output, error = run_tool("--firmware", "u-boot", machine=machine)
    check(status == 0, f"run exited {status}: {error}")
    check(output == NOT_FOUND, f"output is {output!r}")
    check(error == "", f"standard error is {error!r}")


def scenario_arguments(image, machine):
    """Command lines, one after another in one boot, change nothing."""
    results = marked_runs(machine, image, [nsh.app_command(a) for a in ARGUMENT_SETS])
    for arguments, (output, status) in zip(ARGUMENT_SETS, results):
        check(strip_ansi(output) == NOT_FOUND and status == 0,
              f"with {arguments}: {output!r}, %lasterror% 0x{status:X}")


def scenario_shell_pci(image, machine):
    """The shell's own pci fails for want of the PCI root bridge I/O
    protocol: the not-found line is the firmware's truth, not Quarnel's
    error."""
    [(listing, status), (output, _)] = marked_runs(machine, image, ["pci", "Quarnel.efi"])
    check(b"PciRootBridgeIo not found" in listing, f"the shell's pci printed {listing!r}")
    check(status == EFI_NOT_FOUND, f"the shell's pci: %lasterror% 0x{status:X}")
    check(strip_ansi(output) == NOT_FOUND, f"Quarnel.efi printed {output!r}")


def scenario_aborted(image, machine):
    """An image returning EFI_ABORTED gives exit status 21, as on OVMF."""
    failing = built("Failing.efi")
    status, output, error = run_tool("--firmware", "u-boot", machine=machine, image=failing)
    check(status == 21, f"run exited {status}: {error}")
    check("EFI_ABORTED" in error, f"standard error does not name EFI_ABORTED: {error!r}")


def scenario_aborted_with_arguments(image, machine):
    """Failing.efi shows its arguments byte for byte, which takes the
    formatter's integer path; U-Boot leaves SSE off, so one SSE instruction
    there would reset the machine instead."""
    failing = built("Failing.efi")
    arguments = [argument for group in ARGUMENT_SETS for argument in group]
    status, output, error = run_tool("--firmware", "u-boot", machine=machine, image=failing,
                                     arguments=arguments)
    check(status == 21, f"run exited {status}: {error}")
    seen = arguments_seen(output)
    check(seen == arguments, f"the image saw {seen!r}, not {arguments!r}")


def scenario_without_shell(image, machine):
    """Started by bootefi itself, with no shell: nothing printed, and
    EFI_UNSUPPORTED (r = 3)."""
    with qemu.Vm(on_uboot(machine, files={"Quarnel.efi": image})) as vm:
        prompt = uboot_runs.stop_autoboot(vm, BOOT_TIMEOUT)
        vm.send(uboot.boot_line(image="Quarnel.efi") + "\r")
        booting = vm.console.wait_for(uboot.BOOTING, "U-Boot loading Quarnel.efi",
                                      BOOT_TIMEOUT, start=prompt)
        failed = vm.console.wait_for(uboot.APP_FAILED, "Quarnel.efi running", COMMAND_TIMEOUT,
                                     start=booting.end())
        printed = strip_ansi(vm.console[booting.end():failed.start()])
        check(printed == b"", f"Quarnel.efi printed {printed!r}")
        check(uboot.status(failed) == EFI_UNSUPPORTED,
              f"Quarnel.efi returned 0x{uboot.status(failed):X}")
        vm.wait_exit("U-Boot's reset", COMMAND_TIMEOUT)


def scenario_machine_reset(image, machine):
    """An image cut short resets the machine (the run command's PE check
    refuses it before any VM; here it goes on the drive as it is), which
    ends QEMU: a failure that says so, never a run without output."""
    try:
        results = marked_runs(machine, image[:2048], ["Quarnel.efi"])
    except VmError as error:
        check("the machine reset while the UEFI Shell ran its script" in str(error),
              f"the failure says: {error}")
        log = re.search(r"full console log: (\S+)", str(error))
        if log is not None:
            os.unlink(log.group(1))
    else:
        check(False, f"a machine reset read as the runs {results}")


def scenario_stick(image, machine):
    """The stick on AHCI: U-Boot's boot flow runs the stick's boot.scr, which
    starts the launcher; Quarnel.efi prints the not-found line, and the
    launcher saves the same bytes on the stick (U-Boot cannot rename a file:
    it writes quarnel.txt directly) and waits for a key."""
    with tempfile.TemporaryDirectory() as folder:
        stick = build_stick(folder)
        with qemu.Vm(described(machine, firmware=uboot.uboot_rom(disk="ahci"), image=stick)) as vm:
            booting = vm.console.wait_for(uboot.BOOTING, "U-Boot's boot flow", BOOT_TIMEOUT)
            check(booting.group(1).lower() ==
                  usb_stick.LAUNCHER_PATH.lower().replace("/", "\\").encode(),
                  f"U-Boot booted {booting.group(1)!r}")
            waiting = vm.console.wait_for(WAITING, "the launcher", BOOT_TIMEOUT + COMMAND_TIMEOUT,
                                          start=booting.end())
            console = strip_ansi(vm.console[booting.end():waiting.start()])
            saved = SAVED.search(console)
            check(saved is not None, f"the launcher said {console!r}")
            returned = console.find(b"\r\nQuarnel.efi returned Success.\r\n")
            output = console[console.find(b"Couldn't"):returned if returned >= 0 else None]
            check(output == NOT_FOUND, f"the launcher showed {output!r}")
            file = disk.read_fat_file(vm.drive, usb_stick.OUTPUT_NAME, STICK_OFFSET)
            vm.send("\r")
        check(file == output,
              f"{usb_stick.OUTPUT_NAME} holds {file!r}, the console showed {output!r}")


def scenario_image_named_shell(image, machine):
    """An image called Shell.efi is the one that runs, not the UEFI Shell,
    which has the default boot file; --keep-drive gives the drive back."""
    with tempfile.TemporaryDirectory() as folder:
        named = os.path.join(folder, "Shell.efi")
        with open(built("Failing.efi"), "rb") as file:
            failing = file.read()
        with open(named, "wb") as file:
            file.write(failing)
        kept = os.path.join(folder, "kept")
        status, output, error = run_tool("--firmware", "u-boot", "--keep-drive", kept,
                                         machine=machine, image=named)
        check(status == 21, f"exit status {status}, not 21: {error}")
        check(output == b"", f"output {output!r}")
        with open(os.path.join(kept, "Shell.efi"), "rb") as file:
            check(file.read() == failing, "the kept Shell.efi is not the image")
        check(os.path.isfile(os.path.join(kept, *uboot.SHELL_PATH.split("/"))),
              f"the shell is not kept at {uboot.SHELL_PATH}")


SCENARIOS = {
    "uboot_not_found": (scenario_not_found, ("q35", "pc")),
    "uboot_arguments": (scenario_arguments, ("q35",)),
    "uboot_shell_pci": (scenario_shell_pci, ("q35",)),
    "uboot_aborted": (scenario_aborted, ("q35",)),
    "uboot_image_named_shell": (scenario_image_named_shell, ("q35",)),
    "uboot_aborted_with_arguments": (scenario_aborted_with_arguments, ("q35",)),
    "uboot_without_shell": (scenario_without_shell, ("q35",)),
    "uboot_machine_reset": (scenario_machine_reset, ("q35",)),
    "uboot_stick": (scenario_stick, ("q35", "pc")),
}

if __name__ == "__main__":
    main(SCENARIOS)
