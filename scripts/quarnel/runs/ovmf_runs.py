# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs of a marked script in a VM, warm or cold.

A warm run restores a VM saved in the UEFI Shell, in a pause of the
placeholder medium's setup script (QEMU's -incoming), puts the run's medium
in its removable USB disk, and lets the script go on: it reconnects the disk
and runs the run's script. A cold run boots the firmware with the medium in,
from the saved VM's variable store when there is one. Both have the same
hardware: the USB controller, and the removable USB disk on its first port.

The saved VMs are cache.py's. A cold run that misses saves a fresh one; a
restore that fails before the script starts is retried cold once. The run
command's OVMF: firmware_for, run_one and interactive, its row in
runs.firmware_table."""

import contextlib
import dataclasses
import math
import os
import re
import shlex
import shutil
import time
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Tuple, Union, cast

from quarnel.images import disk
from quarnel.runs import cache_key, nsh
from quarnel.store import cache
from quarnel.vm import qemu, qmp
from quarnel.runs.drivefiles import KeptDrive, RunDrive
from quarnel.errors import KvmFailed, QemuEnded, VmError
from quarnel.firmware import ovmf
from quarnel.firmware.ovmf import OvmfFlash
from quarnel.runs.gdb import Gate
from quarnel.runs.image_run import OneRun, RunOptions
from quarnel.vm.machine import DRIVE_ID, USB_CONTROLLER_SLOT, USB_DISK_PORT, Machine, RamFile
from quarnel.notes import say
from quarnel.runs.shell import (PROMPT, Shell, Watch, console_of, past_countdown,
                                read_marked_runs)

# Restoring and mapping the drive take under a second; a slow machine gets ample room.
RESTORE_TIMEOUT = 60
# From the script's last line to QEMU's end, before the drive is read.
DRIVE_RELEASE_TIMEOUT = 10
# The UEFI Shell takes its options from this variable when it is started
# without any (as the firmware's boot option starts it). The saved variable
# store has it, so that a cold run's shell starts startup.nsh without its
# countdown, which costs a second even when a key ends it. The first word
# stands for the shell's own name.
SHELL_VARIABLE_GUID = "158DEF5A-F656-419C-B027-7A3192C079D2"
SHELL_OPTIONS = "Shell -delay 0"
# The script on the placeholder medium that the saved VM is in, its argument
# the USB disk's handle: a script, not typed, since the shell's line editor
# takes about 10 ms a character under TCG (the setvar line alone 1.3 s). It
# sets the shell's options for the cold runs, which start from the saved
# variable store. The VM is saved in its pause; a warm run's key goes on
# with what the shell read before: the reconnect, which shows the shell the
# new medium (the firmware does not notice a medium change by itself: its
# FAT driver would go on showing the old medium's files), then the run's
# script, if the medium has one, else the prompt. Saved VMs hold what it
# was: a change to it raises cache_key.LAYOUT_VERSION.
SETUP_SCRIPT = "setup.nsh"
SETUP_LINES = [
    "@echo -off",
    f"setvar ShellOpt -guid {SHELL_VARIABLE_GUID} -bs -nv ="
    + (SHELL_OPTIONS + "\0").encode("utf-16-le").hex().upper(),
    "pause",
    "reconnect %1",
    f"if exist fs0:\\{nsh.STARTUP} then",
    f"  fs0:\\{nsh.STARTUP}",
    "endif",
]
# The setup script's pause on the console, waiting for its key.
PAUSED = re.compile(rb"Enter 'q' to quit, any other key to continue:")
# The reconnect's last line, with the shell's colours: group 1 is how it went.
RECONNECTED = re.compile(rb"Connect(?:\x1b\[[0-9;]*m)* - Handle \[[^]]*\] "
                         rb"Result ([A-Za-z ]+)\.\r\n")
# Said whatever the verbosity, once the UEFI Shell has started (a run that
# fails before, at a bad device, a file that is no firmware or Secure Boot's
# refusal, saves nothing): the first run is silent for seconds otherwise.
FIRST_RUN_NOTE = ("no saved VM for this machine yet: the firmware has booted and the VM is "
                  "being saved; later runs take under a second")


# What QEMU says when it started and could not load a saved VM (a broken or
# cut file); a QEMU that could not start says something else.
LOAD_FAILED = b"load of migration failed"


class RestoreFailed(Exception):
    """The saved VM did not get to where the script starts. broken: QEMU
    started and could not load it, so it is of no use to any run."""

    def __init__(self, message: str, *, broken: bool) -> None:
        super().__init__(message)
        self.broken = broken


# The saved VM's USB disk holds this medium, the setup script alone, while it
# boots: a constant one, so that what the firmware and the shell have read
# of it is the same in every saved VM.
PLACEHOLDER = disk.FatDrive(files={SETUP_SCRIPT: nsh.script(SETUP_LINES)})
# The USB disk's handle in the UEFI Shell's listing of UsbIo handles (dh -p
# UsbIo): the device on the first port of the controller, not behind a hub.
USB_DISK_PATH = re.compile(r"Pci\(0x%X,0x0\)/USB\(0x%X,0x0\)\)?\s*$" % (
    USB_CONTROLLER_SLOT, int(USB_DISK_PORT) - 1))
HANDLE = re.compile(r"^\s*([0-9A-Fa-f]+): ")


def usb_disk_handle(listing: bytes) -> str:
    """The handle of the USB disk in the output of dh -p UsbIo."""
    handle = None
    for line in listing.decode(errors="replace").splitlines():
        started = HANDLE.match(line)
        if started:
            handle = started.group(1)
        if handle is not None and USB_DISK_PATH.search(line):
            return handle
    raise VmError(f"the UEFI Shell listed no UsbIo handle for the USB disk: {listing!r}")


def map_drive(shell: Shell, timeout: float) -> None:
    """Has the shell map the USB disk as fs0:."""
    deadline = time.monotonic() + timeout
    while not re.search(rb"\bFS0\b", shell.run("map -r", timeout)):
        if time.monotonic() > deadline:
            raise VmError("the shell did not map the USB disk as FS0:")
        time.sleep(0.2)  # the firmware has not seen the disk yet


def run_image(folder: str) -> str:
    """Where a VM's run medium is made, in its folder."""
    return os.path.join(folder, "run.img")


class LoadFailed(VmError):
    """QEMU was up and loading the saved VM, and ended."""


def qmp_of(vm: qemu.Vm) -> qmp.Qmp:
    """The QMP connection of a started VM with one (control, or incoming)."""
    assert vm.qmp is not None, "the VM was started without a QMP connection"
    return vm.qmp


def wait_loaded(vm: qemu.Vm, timeout: float) -> None:
    """Waits until a VM started with incoming has loaded its state; it stays
    stopped, as it was saved."""
    control = qmp_of(vm)
    loading = False

    def loaded() -> bool:
        nonlocal loading
        try:
            status = control.execute("query-status")["status"]
        except qmp.QmpError as error:
            try:
                vm.raise_ended(error, f"restoring {vm.incoming}")
            except VmError as ended:
                # Answering QMP, QEMU was past its start: it ended in the load.
                if loading and vm.ended():
                    raise LoadFailed(str(ended)) from error
                raise
        loading = True
        return status != "inmigrate"
    # QEMU answers only once the state is read, and leaves inmigrate a
    # moment later: polled every millisecond, a run sees that at once
    # rather than up to 10 ms late.
    control.wait_until(loaded, "restoring the saved VM", timeout, interval=0.001)


def save_state(vm: qemu.Vm, path: str, timeout: float = 120) -> None:
    """Stops the VM and writes its state to path (QMP migrate): all of it
    but a RamFile's contents, which stay as they are while it stays
    stopped."""
    control = qmp_of(vm)

    def done() -> bool:
        status = control.execute("query-migrate").get("status")
        if status in ("failed", "cancelled"):
            raise VmError(f"saving the VM failed ({status})")
        # QEMU says completed a moment before the VM leaves its finish-migrate
        # state, in which it refuses to go on ("Migration is not finalized yet").
        return status == "completed" and \
            control.execute("query-status")["status"] != "finish-migrate"
    control.execute("stop")  # saved in one pass, and restored stopped
    control.execute("migrate-set-capabilities", capabilities=vm.machine.migration_capabilities())
    control.execute("migrate", uri="exec:cat > " + shlex.quote(path))
    control.wait_until(done, "saving the VM", timeout)


def change_medium(vm: qemu.Vm, image: str) -> None:
    """Puts the raw disk image in the USB disk in place of its medium."""
    qmp_of(vm).execute("blockdev-change-medium", device=DRIVE_ID, filename=image, format="raw")


def start_script(vm: qemu.Vm, image: str, gate: Optional[Gate] = None) -> int:
    """Puts image in the stopped VM's USB disk, lets the VM go on, and ends
    the setup script's pause (see SETUP_LINES); returns where the console is
    past the reconnect, which the shell follows with image's startup.nsh, or
    with its prompt for a medium without one. A gdb.Gate is armed before
    the VM goes on."""
    start = len(console_of(vm))
    change_medium(vm, image)
    vm.drive = image
    if gate is not None:
        gate.arm(vm, RESTORE_TIMEOUT)
    qmp_of(vm).execute("cont")
    vm.send("\r")
    reconnected = console_of(vm).wait_for(RECONNECTED, "reconnecting the USB disk",
                                          RESTORE_TIMEOUT, start=start)
    if reconnected.group(1) != b"Success":
        raise VmError(f"the reconnect of the USB disk said {reconnected.group(0)!r}")
    return reconnected.end()


def saved_machine(machine: Machine) -> Machine:
    """The machine a VM is saved from for runs on machine: on the USB layout,
    its medium the run's own."""
    return dataclasses.replace(machine, usb=True, drive=None)


def _note(verbose: bool, text: str) -> None:
    if verbose:
        say(text)


class Runs:
    """Runs on one machine, put on the USB layout, warm or cold: its saved
    VM in the cache, and the VMs started for it, watched as watch says."""

    def __init__(self, machine_asked: Machine, watch: Watch = Watch(), *,
                 keep_drive: Optional[KeptDrive] = None, gate: Optional[Gate] = None) -> None:
        self.machine = saved_machine(machine_asked)
        self.watch = watch
        self.gate = gate  # a gdb.Gate under --gdb
        self.keep_drive = keep_drive  # a drivefiles.KeptDrive, or None
        self.entry, self.inputs = cache_key.entry_for(self.machine)

    @contextlib.contextmanager
    def vm(self, *, drive: Union[disk.FatDrive, disk.EmptyDrive], variables: Optional[str] = None,
           ram: Optional[RamFile] = None, **options: Any) -> Iterator[qemu.Vm]:
        """A qemu.Vm with drive in its USB disk (and its RAM in ram, a
        machine.RamFile); when its user is done with it without an error,
        the disk's medium goes to keep_drive."""
        described = dataclasses.replace(self.machine, drive=drive, ram=ram)
        if variables is not None:
            described = dataclasses.replace(
                described, firmware=cast(OvmfFlash, described.firmware).with_variables(variables))
        if self.gate is not None:
            options["gdb_stub"] = self.gate.qemu_arguments()
        with qemu.Vm(described, echo=self.watch.echo, **options) as vm:
            yield vm
            if self.keep_drive is not None and vm.drive is not None:
                vm.end(DRIVE_RELEASE_TIMEOUT)
                self.keep_drive.fill(vm.drive)

    def booted_store(self) -> Optional[str]:
        # A variable store that has been through a boot spares the firmware
        # setting up an empty one: about a second of trapped flash writes.
        return self.entry.variables if self.entry.usable() else None

    @contextlib.contextmanager
    def restored(self, files: Dict[str, bytes]) -> Iterator[Tuple[qemu.Vm, int]]:
        """The saved VM restored, a medium holding files in its USB disk, and
        past the reconnect (see start_script); yields the VM and where the
        console goes on, with the medium's startup.nsh if it has one. A
        failure on the way there that a cold run may not have is
        RestoreFailed, and the VM goes without keeping a console log: it is
        not the application's. A QEMU that could not start (a firmware file
        it cannot open, a bad device) is the VmError it is: a cold run would
        fail the same way."""
        drive = disk.FatDrive(files=files)
        with contextlib.ExitStack() as stack:
            vm: Optional[qemu.Vm] = None
            try:
                vm = stack.enter_context(self.vm(
                    drive=disk.EmptyDrive(), variables=self.entry.variables,
                    ram=RamFile(path=self.entry.ram), incoming=self.entry.state,
                    while_starting=lambda folder: drive.write(run_image(folder))))
                wait_loaded(vm, RESTORE_TIMEOUT)
                assert vm.folder is not None  # made on the way in
                start = start_script(vm, run_image(vm.folder), self.gate)
            except KvmFailed:
                raise  # the accelerator's, not the saved VM's
            except VmError as error:
                # QEMU may end in the load before its QMP connection is taken.
                broken = isinstance(error, LoadFailed) or (
                    isinstance(error, QemuEnded) and LOAD_FAILED in error.console)
                if not broken and (vm is None or vm.ended()):
                    raise
                failure = RestoreFailed(str(error), broken=broken)
            else:
                yield vm, start
                return
        raise failure

    def cold(self, files: Dict[str, bytes], script: nsh.MarkedScript) -> List[nsh.MarkedRun]:
        with self.vm(drive=disk.FatDrive(files=files), variables=self.booted_store()) as vm:
            if self.gate is not None:
                self.gate.arm(vm, self.watch.boot_timeout)
            start = past_countdown(vm, then=script.begin(0), timeout=self.watch.boot_timeout)
            return read_marked_runs(vm, script, start=start,
                                    run_timeout=self.watch.run_timeout)

    def cold_saving(self, files: Dict[str, bytes],
                    script: nsh.MarkedScript) -> List[nsh.MarkedRun]:
        """Boots with the placeholder medium to the prompt, saves the VM
        there, and goes on as a warm run would. Its RAM is a file that the
        save copies: a restore maps the copy instead of reading it all."""
        with self.vm(drive=PLACEHOLDER, control=True, ram=RamFile(shared=True)) as vm:
            assert vm.folder is not None  # made on the way in
            shell = Shell(vm, RESTORE_TIMEOUT)
            shell.start(self.watch.boot_timeout)
            _note(True, FIRST_RUN_NOTE)
            # The firmware connected only the devices with a boot index; with
            # every driver connected, the saved VM is as a cold boot leaves it.
            shell.run("connect -r")
            handle = usb_disk_handle(shell.run("dh -p UsbIo"))
            map_drive(shell, RESTORE_TIMEOUT)
            shell.run("fs0:")
            setup = f"{SETUP_SCRIPT} {handle}"
            vm.send(setup + "\r")
            console_of(vm).wait_for(PAUSED, f"running '{setup}'", RESTORE_TIMEOUT,
                                    start=shell.cursor)
            try:
                # A signal's exception too leaves no partial entry behind.
                with cache.Writer(self.entry, self.inputs) as writer:
                    save_state(vm, writer.state)
                    cache.copy_sparse(vm.machine.ram_path(vm.folder), writer.ram)
                    shutil.copyfile(vm.variables_copy, writer.variables)
                    writer.commit()
            except (VmError, OSError) as error:
                _note(True, f"could not save the VM in {self.entry.root}: {error}; "
                            "going on without saving")
            # Going on also takes the disk back from the finished migration,
            # which left it read-only; the setup script waits for its key.
            qmp_of(vm).execute("cont")
            disk.FatDrive(files=files).write(run_image(vm.folder))
            start = start_script(vm, run_image(vm.folder), self.gate)
            return read_marked_runs(vm, script, start=start,
                                    run_timeout=self.watch.run_timeout)


def run_marked(machine: Machine, script: nsh.MarkedScript, drive: RunDrive,
               watch: Watch = Watch(), *, cold: bool = False,
               gate: Optional[Gate] = None) -> List[nsh.MarkedRun]:
    """Runs script on machine (a machine.Machine, its accelerator resolved),
    its file nsh.STARTUP on the USB disk beside drive's files; returns
    read_marked_runs' list. drive.kept gets the disk's files after the run.

    cold boots the firmware and leaves the cache alone; otherwise a saved VM
    is restored when there is one, and made when there is none. gate (a
    gdb.Gate) holds the VM for gdb at the image's entry point."""
    assert nsh.STARTUP not in drive.files, "the drive's script is the run's own"
    files = {**drive.files, nsh.STARTUP: script.file()}
    runs = Runs(machine, watch, keep_drive=drive.kept, gate=gate)
    entry = runs.entry
    if cold:
        return runs.cold(files, script)
    cache.prune(entry.root)  # what runs that died left
    if entry.usable():
        try:
            with runs.restored(files) as (vm, start):
                result = read_marked_runs(vm, script, start=start,
                                          run_timeout=watch.run_timeout)
            entry.touch()
            return result
        except RestoreFailed as error:
            _note(True, f"the saved VM in {entry.folder} failed ({error}); booting cold")
            if not error.broken:  # it may serve the next run
                return runs.cold(files, script)
            entry.discard()
    elif os.path.isdir(entry.folder):
        entry.discard()  # damaged from outside: entries are renamed into place whole
    try:
        lock = entry.lock()
    except OSError as error:
        _note(True, f"cannot save the VM in {entry.root} ({error.strerror}); booting cold "
                    "without saving")
        return runs.cold(files, script)
    if lock is None:  # another run is saving this VM: do not wait for it
        _note(watch.echo is not None, "another run is saving the VM; booting cold without saving")
        return runs.cold(files, script)
    try:
        return runs.cold_saving(files, script)
    finally:
        lock.close()


@contextlib.contextmanager
def at_prompt(machine: Machine, *, files: Dict[str, bytes], echo: Optional[BinaryIO] = None,
              boot_timeout: float = 300) -> Iterator[Tuple[qemu.Vm, Shell]]:
    """A VM of machine at the shell's prompt with files on its USB disk,
    mapped as fs0:; yields the VM and its shell at fs0:. Restored when
    there is a saved VM, else booted cold (the cache is not written)."""
    runs = Runs(machine, Watch(echo=echo, boot_timeout=boot_timeout))
    if runs.entry.usable():
        try:
            with runs.restored(files) as (vm, start):
                shell = Shell(vm, RESTORE_TIMEOUT)
                shell.cursor = console_of(vm).wait_for(
                    PROMPT, "the shell's prompt after the reconnect", RESTORE_TIMEOUT,
                    start=start).end()
                yield vm, shell
                return
        except RestoreFailed as error:
            _note(True, f"the saved VM in {runs.entry.folder} failed ({error}); booting cold")
    with runs.vm(drive=disk.FatDrive(files=files), variables=runs.booted_store()) as vm:
        shell = Shell(vm, RESTORE_TIMEOUT)
        shell.start(boot_timeout)
        shell.run("fs0:")
        yield vm, shell


def firmware_for(options: RunOptions) -> OvmfFlash:
    """The OVMF files the options name, checked."""
    return ovmf.ovmf_flash(code=options.firmware_code, variables=options.firmware_vars)


def run_one(machine: Machine, one: OneRun) -> nsh.MarkedRun:
    """The run command's run, warm unless one asks for cold. Under --gdb the
    image runs as long as its debugger lets it, and a VM that ended while
    it was held fails as the hold did."""
    gate = one.drive.gate
    watch = one.watch if gate is None else dataclasses.replace(one.watch, run_timeout=math.inf)
    try:
        [result] = run_marked(machine, one.script, one.drive.run_drive(), watch, cold=one.cold,
                              gate=gate)
    except VmError:
        if gate is not None and gate.failure is not None:
            raise gate.failure from None
        raise
    return result


def interactive(machine: Machine, files: Dict[str, bytes],
                keep_drive: Optional[KeptDrive]) -> Optional[int]:
    """The run command's --interactive: a cold run's VM on the terminal,
    from the saved VM's variable store as cold runs take it (the shell
    starts startup.nsh without its five seconds of countdown)."""
    session = Runs(machine, keep_drive=keep_drive)
    with session.vm(drive=disk.FatDrive(files=files), variables=session.booted_store(),
                    terminal=True) as vm:
        return vm.wait_interactive()
