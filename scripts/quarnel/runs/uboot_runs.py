# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs of a marked script on U-Boot's UEFI: U-Boot's countdown stopped, one
line typed at its prompt starts the UEFI Shell from the drive with the
script, and U-Boot's reset after it ends QEMU. Always a cold boot: U-Boot
gets to its last line in well under a second under TCG, so there is
nothing worth saving. The run command's U-Boot: firmware_for and run_one,
its row in runs.firmware_table."""

import dataclasses
from typing import List, cast

from quarnel.firmware import ovmf, uboot, uefi_shell
from quarnel.images import disk
from quarnel.runs import nsh
from quarnel.vm import qemu
from quarnel.runs.drivefiles import RunDrive
from quarnel.errors import SetupError, VmError
from quarnel.firmware.uboot import UbootRom
from quarnel.runs.image_run import OneRun, RunOptions
from quarnel.vm.machine import Machine
from quarnel.runs.shell import Watch, console_of, read_marked_runs


def stop_autoboot(vm: qemu.Vm, timeout: float) -> int:
    """Stops U-Boot's countdown; returns where its prompt ends."""
    console = console_of(vm)
    console.wait_for(uboot.AUTOBOOT, "U-Boot's start-up, before its countdown", timeout)
    vm.send(uboot.STOP_KEY)
    return console.wait_for(uboot.PROMPT, "U-Boot's prompt", timeout).end()


def run_marked(machine: Machine, script: nsh.MarkedScript, drive: RunDrive,
               watch: Watch = Watch()) -> List[nsh.MarkedRun]:
    """Runs script on machine (a machine.Machine with U-Boot's ROM, its
    accelerator resolved), its file nsh.STARTUP (without power_off) on the drive
    beside drive's files and the UEFI Shell taken out of Debian's OVMF
    (kept in the cache folder once taken); returns read_marked_runs' list.
    drive.kept gets the drive's files after the run."""
    assert nsh.STARTUP not in drive.files, "the drive's script is the run's own"
    files = {**drive.files, nsh.STARTUP: script.file(power_off=False),
             uboot.SHELL_PATH: uefi_shell.extracted_shell()}
    machine = dataclasses.replace(machine, drive=disk.FatDrive(files=files))
    with qemu.Vm(machine, echo=watch.echo) as vm:
        prompt = stop_autoboot(vm, watch.boot_timeout)
        rom = cast(UbootRom, machine.firmware)
        vm.send(uboot.command_line(script=nsh.STARTUP, shell=uboot.SHELL_PATH,
                                   disk=rom.disk) + "\r")
        booting = console_of(vm).wait_for(uboot.BOOTING,
                                          "U-Boot loading the UEFI Shell from the drive",
                                          watch.boot_timeout, start=prompt)
        try:
            results = read_marked_runs(vm, script, start=booting.end(),
                                       run_timeout=watch.run_timeout)
        except VmError as error:
            # QEMU ended by itself: -no-reboot makes a reset that is not
            # U-Boot's own (a crashed image) the end of the VM.
            console = console_of(vm)[booting.end():]
            if type(error) is VmError and uboot.failure(console) is None \
                    and uboot.RESETTING.search(console) is None:
                raise VmError(f"the machine reset while the UEFI Shell ran its script, "
                              f"which U-Boot does when an image crashes; {error}") from None
            raise
        if drive.kept is not None:  # QEMU has ended: U-Boot reset after the shell
            assert vm.drive is not None  # the FatDrive above has a medium
            drive.kept.fill(vm.drive)
        return results


def firmware_for(options: RunOptions) -> UbootRom:
    """Debian's U-Boot ROM for a run, refusing the options it cannot take."""
    if options.firmware_code != ovmf.CODE_4M or \
            options.firmware_vars != ovmf.default_variables(ovmf.CODE_4M):
        raise SetupError("--firmware-code and --firmware-vars name OVMF's files; "
                         "--firmware u-boot runs Debian's U-Boot ROM")
    if options.interactive:
        raise SetupError("--interactive runs on OVMF only")
    if options.gdb is not None:
        raise SetupError("--gdb runs on OVMF only: it finds the image through the "
                         "firmware's debug image table")
    return uboot.uboot_rom()


def run_one(machine: Machine, one: OneRun) -> nsh.MarkedRun:
    """The run command's run: always cold; the script without its reset -s,
    which hangs in U-Boot."""
    [result] = run_marked(machine, one.script, one.drive.run_drive(), one.watch)
    return result
