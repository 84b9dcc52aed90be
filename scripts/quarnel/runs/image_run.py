# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A run of one image as the run command asks for it (RunOptions): what
goes on its drive, the machine, the firmware's own runs (a FirmwareChoice,
a row of runs.firmware_table), and under --accel auto the same run again
under TCG when KVM fails. The command parses and prints; this decides."""

import dataclasses
import os
import sys
from typing import BinaryIO, Callable, Dict, List, Optional, Tuple

from quarnel.images import disk
from quarnel.runs import drivefiles, gdb, nsh, shell
from quarnel.vm import accel, keyboard, machine, qemu_args
from quarnel.errors import KvmFailed, SetupError, VmError
from quarnel.vm.console import strip_ansi
from quarnel.notes import say
from quarnel.runs.nsh import MarkedRun


@dataclasses.dataclass(frozen=True, kw_only=True)
class RunOptions:
    """What the run command's options ask for (its --help says what each
    is, and its parse() makes this); arguments are those after '--', for
    the image."""

    image: str
    arguments: List[str]
    firmware: str  # a key of firmware_table.FIRMWARES
    firmware_code: str  # OVMF's files; the variable store resolved already
    firmware_vars: str
    machine: str
    device: List[str]
    qemu_arg: List[str]
    accel: str
    cold: bool
    interactive: bool
    verbose: bool
    add_file: List[str]
    keep_drive: Optional[str]
    gdb: Optional[int]  # the port
    boot_timeout: float
    run_timeout: float

    def report(self) -> Optional[Callable[[str], None]]:
        """Where the VM's notes on its choices go: standard error under --verbose."""
        return say if self.verbose else None

    def echo(self) -> Optional[BinaryIO]:
        """What sees the whole console: standard error under --verbose."""
        return sys.stderr.buffer if self.verbose and sys.stderr is not None else None


class Drive:
    """What the options put on the run's drive, checked before any VM
    starts: the image under its own name, the files the firmware's runs
    add, their script among them (which no added file may take), the added
    files; and the folder the drive is kept in afterwards, if any."""

    def __init__(self, options: RunOptions, image: bytes, choice: "FirmwareChoice") -> None:
        self.image_name = drivefiles.image_name(options.image)
        self.image = image
        self.gate: Optional[gdb.Gate] = None
        if options.gdb is not None:
            self.gate = gdb.Gate(options.gdb, image=image, image_name=self.image_name,
                                 twin=os.path.abspath(gdb.read_twin(options.image, image)))
        self.added = [drivefiles.AddedFile(argument) for argument in options.add_file]
        ours = [self.image_name, nsh.STARTUP, *choice.own_files]
        drivefiles.check_places(ours, self.added)
        paths = ours + [one.path for one in self.added]
        full = disk.too_full(dict.fromkeys(paths, b""))
        if full is not None:
            raise SetupError(f"--add-file: {full}")
        self.kept: Optional[drivefiles.KeptDrive] = None
        if options.keep_drive is not None:
            self.kept = drivefiles.KeptDrive(options.keep_drive)
            self.kept.check_names(paths)

    def files(self, script: Optional[bytes] = None) -> Dict[str, bytes]:
        """The drive's files, with the script when given (a marked run's own
        is written by its firmware's runs, with their other files). The
        shell starts the script by itself when it boots."""
        return {self.image_name: self.image,
                **({nsh.STARTUP: script} if script is not None else {}),
                **{one.path: one.data for one in self.added}}

    def run_drive(self) -> drivefiles.RunDrive:
        """The drive as a marked run takes it: its files and where they are kept."""
        return drivefiles.RunDrive(self.files(), self.kept)


@dataclasses.dataclass(frozen=True, kw_only=True)
class OneRun:
    """One non-interactive run as a firmware's runs take it: the drive, the
    marked script of the image's command line, how the console is watched,
    and whether to boot cold (--cold, or QEMU arguments a saved VM cannot
    take)."""

    drive: Drive
    script: nsh.MarkedScript
    watch: shell.Watch
    cold: bool


# An interactive session on a machine (its accelerator resolved), the
# drive's files, and the folder they are kept in: QEMU's exit status, or
# None when it was stopped.
Interactive = Callable[[machine.Machine, Dict[str, bytes], Optional[drivefiles.KeptDrive]],
                       Optional[int]]


@dataclasses.dataclass(frozen=True, kw_only=True)
class FirmwareChoice:
    """A firmware as the run command takes it, one row of
    firmware_table.FIRMWARES: its name for --firmware, its title in the
    command's description and its help for --firmware; how it is made from
    the options (refusing those it cannot take); the files its runs put on
    the drive besides the script; and how its runs go.
    probes_kvm: --accel auto tries KVM first (else it is TCG); warm: runs
    restore a saved VM (else they always boot cold); interactive: its
    session under --interactive, or None."""

    name: str
    title: str
    help: str
    firmware: Callable[[RunOptions], machine.Firmware]
    own_files: Tuple[str, ...] = ()
    run: Callable[[machine.Machine, OneRun], MarkedRun]
    probes_kvm: bool
    warm: bool
    interactive: Optional[Interactive] = None


def asked_machine(options: RunOptions, choice: FirmwareChoice) -> machine.Machine:
    """The machine the options name, checked."""
    firmware = choice.firmware(options)
    if options.gdb is not None:
        for option in qemu_args.options(options.qemu_arg):
            if option.name in ("s", "gdb"):
                # QEMU has one gdb stub, and the run holds the VM itself.
                raise SetupError(f"--qemu-arg: -{option.name} cannot be used with --gdb, "
                                 "which gives QEMU its gdb stub and holds the VM for it")
    accel_name = "tcg" if options.accel == "auto" and not choice.probes_kvm else options.accel
    return machine.describe(machine_type=options.machine, devices=options.device,
                            firmware=firmware, accel_name=accel_name, qemu_args=options.qemu_arg)


def run(options: RunOptions, choice: FirmwareChoice, asked: machine.Machine, *, drive: Drive,
        command: str) -> Tuple[bytes, int]:
    """One non-interactive run; returns (output bytes, EFI status). Under
    --accel auto a KVM failure at any point, also after the probe passed,
    starts the same run again under TCG."""
    if asked.qemu_args.cold_reason is not None and not options.cold and choice.warm:
        say(f"--qemu-arg {asked.qemu_args.cold_reason}: booting cold, as a saved VM "
            "cannot take it in")
    if options.gdb is not None:
        gdb.check_port_free(options.gdb)
    # Resolved before the saved VM is looked up: the accelerator is part of
    # what it was saved with.
    chosen = accel.resolve(asked, options.report())
    try:
        return run_on(options, chosen, choice=choice, drive=drive, command=command)
    except KvmFailed as failure:
        if asked.accel == "kvm":
            raise VmError(f"--accel kvm: {failure}; use --accel tcg (or auto, which falls "
                          "back to TCG)") from None
        # The probe, or what it found before, let KVM start: not again.
        accel.kvm_failed_later(asked, f"an earlier run under KVM failed: {failure.reason}")
        if options.verbose:
            say(f"KVM failed during the run ({failure}); running it again under TCG")
        elif failure.log_path is not None:  # nobody is told of the log, so it goes
            os.unlink(failure.log_path)
    return run_on(options, dataclasses.replace(chosen, accel="tcg"), choice=choice, drive=drive,
                  command=command)


def run_on(options: RunOptions, chosen: machine.Machine, *, choice: FirmwareChoice,
           drive: Drive, command: str) -> Tuple[bytes, int]:
    """One run on chosen, a machine with its accelerator resolved."""
    one = OneRun(drive=drive, script=nsh.MarkedScript([command]),
                 watch=shell.Watch(options.echo(), options.boot_timeout, options.run_timeout),
                 cold=options.cold or chosen.qemu_args.cold_reason is not None)
    output, status = choice.run(chosen, one)
    return strip_ansi(output), status


def interactive(options: RunOptions, choice: FirmwareChoice, asked: machine.Machine, *,
                drive: Drive) -> None:
    """The UEFI Shell on the user's terminal, with the drive as fs0:, until
    the user leaves QEMU."""
    if options.arguments:
        raise SetupError("--interactive takes no arguments for the image; type them at the "
                         "shell's prompt")
    if not os.isatty(0):
        raise SetupError("--interactive needs a terminal on standard input")
    if options.gdb is not None:
        raise SetupError("--gdb holds the image the run starts; under --interactive the "
                         "shell's user starts it")
    assert choice.interactive is not None, "its firmware refuses --interactive"
    status = on_terminal(choice.interactive, options, asked, drive=drive)
    if status != 0:  # Ctrl-A X ends QEMU with 0
        raise VmError(f"QEMU ended with status {status}")
    if drive.kept is not None and drive.kept.failure is not None:
        raise VmError(f"--keep-drive: {drive.kept.failure}")


def on_terminal(session: Interactive, options: RunOptions, asked: machine.Machine, *,
                drive: Drive) -> Optional[int]:
    name = drive.image_name
    banner = f"{name} is on fs0:. Run it with: {name}   (leave QEMU with Ctrl-A X)"
    files = drive.files(nsh.script(["fs0:", f'echo "{banner}"']))
    with keyboard.raw_terminal():
        return session(accel.resolve(asked, options.report()), files, drive.kept)
