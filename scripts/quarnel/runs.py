# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs of a marked script in a VM, warm or cold.

A warm run restores a VM saved at the UEFI Shell's prompt (QEMU's -incoming)
and plugs the drive in as a USB disk; the shell maps it (map -r) and runs the
script. A cold run boots the firmware with the disk in, from the saved VM's
variable store when there is one. Both have the same hardware: the USB
controller, and the drive as a USB disk on its first port.

The saved VMs are cache.py's. A cold run that misses saves a fresh one; a
restore that fails before the script starts is retried cold once."""

import contextlib
import dataclasses
import os
import re
import shlex
import shutil
import sys
import time

from . import cache, disk, nsh, qemu, qmp
from .errors import KvmFailed, QemuEnded, VmError
from .shell import Shell, past_countdown, read_marked_runs

SCRIPT = "startup.nsh"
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
# Said whatever the verbosity: the first run is silent for seconds otherwise.
FIRST_RUN_NOTE = ("no saved VM for this machine yet: booting the firmware and saving one "
                  "(about 8 s); later runs take about a second")


# What QEMU says when it started and could not load a saved VM (a broken or
# cut file); a QEMU that could not start says something else.
LOAD_FAILED = b"load of migration failed"


class RestoreFailed(Exception):
    """The saved VM did not get to where the script starts. broken: QEMU
    started and could not load it, so it is of no use to any run."""

    def __init__(self, message, *, broken):
        super().__init__(message)
        self.broken = broken


def map_drive(shell, timeout):
    """Has the shell map the plugged-in disk as fs0:."""
    deadline = time.monotonic() + timeout
    while not re.search(rb"\bFS0\b", shell.run("map -r", timeout)):
        if time.monotonic() > deadline:
            raise VmError("the shell did not map the USB disk as FS0:")
        time.sleep(0.2)  # the firmware has not seen the disk yet


class LoadFailed(VmError):
    """QEMU was up and loading the saved VM, and ended."""


def wait_restored(vm, timeout):
    """Waits until a VM started with incoming has loaded its state, and
    starts it (it was saved stopped)."""
    loading = False

    def loaded():
        nonlocal loading
        try:
            status = vm.qmp.execute("query-status")["status"]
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
    vm.qmp.wait_until(loaded, "restoring the saved VM", timeout)
    vm.qmp.execute("cont")


def save_state(vm, path, timeout=120):
    """Writes the VM's whole state to path (QMP migrate) and lets it go on."""
    def done():
        status = vm.qmp.execute("query-migrate").get("status")
        if status in ("failed", "cancelled"):
            raise VmError(f"saving the VM failed ({status})")
        return status == "completed"
    vm.qmp.execute("stop")  # saved in one pass, and restored stopped
    try:
        vm.qmp.execute("migrate", uri="exec:cat > " + shlex.quote(path))
        vm.qmp.wait_until(done, "saving the VM", timeout)
    finally:
        vm.qmp.execute("cont")


def plug_drive(vm, files):
    """Makes a FAT drive holding files and plugs it in as the USB disk."""
    vm.drive = vm.machine.drive_path(vm.folder)
    disk.FatDrive(files=files).write(vm.drive)
    vm.qmp.execute("blockdev-add", driver="raw", **{"node-name": "drive"},
                   file={"driver": "file", "filename": vm.drive})
    driver, *properties = vm.machine.disk_device("drive").split(",")
    vm.qmp.execute("device_add", driver=driver, **dict(p.split("=", 1) for p in properties))


def _note(verbose, text):
    if verbose:
        sys.stderr.write(f"run: {text}\n")


class Runs:
    """Runs on one machine, put on the USB layout, warm or cold: its saved
    VM in the cache, and the VMs started for it, whose console echo sees."""

    def __init__(self, machine, *, echo=None, boot_timeout=300, keep_drive=None):
        self.machine = dataclasses.replace(machine, usb=True, drive=None)
        self.echo = echo
        self.boot_timeout = boot_timeout
        self.keep_drive = keep_drive  # a drivefiles.KeptDrive, or None
        self.entry, self.inputs = cache.entry_for(self.machine)

    @contextlib.contextmanager
    def vm(self, *, files=None, variables=None, **options):
        """A qemu.Vm; when its user is done with it without an error, its
        drive (however it was attached) goes to keep_drive."""
        machine = self.machine
        if variables is not None:
            machine = dataclasses.replace(machine,
                                          firmware=machine.firmware.with_variables(variables))
        if files is not None:
            machine = dataclasses.replace(machine, drive=disk.FatDrive(files=files))
        with qemu.Vm(machine, echo=self.echo, **options) as vm:
            yield vm
            if self.keep_drive is not None and vm.drive is not None:
                vm.end(DRIVE_RELEASE_TIMEOUT)
                self.keep_drive.fill(vm.drive)

    def booted_store(self):
        # A variable store that has been through a boot spares the firmware
        # setting up an empty one: about a second of trapped flash writes.
        return self.entry.variables if self.entry.usable() else None

    @contextlib.contextmanager
    def restored(self, files):
        """The saved VM restored, with files on its USB disk mapped; yields
        it and its shell at the prompt. A failure on the way there that a
        cold run may not have is RestoreFailed, and the VM goes without
        keeping a console log: it is not the application's. A QEMU that
        could not start (a firmware file it cannot open, a bad device) is
        the VmError it is: a cold run would fail the same way."""
        with contextlib.ExitStack() as stack:
            vm = None
            try:
                vm = stack.enter_context(self.vm(variables=self.entry.variables,
                                                 incoming=self.entry.state))
                wait_restored(vm, RESTORE_TIMEOUT)
                shell = self._plug_and_map(vm, files)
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
                yield vm, shell
                return
        raise failure

    @staticmethod
    def _plug_and_map(vm, files):
        """Plugs files in on the USB disk of a VM at the shell's prompt;
        returns the shell, with the disk mapped."""
        shell = Shell(vm, RESTORE_TIMEOUT)
        shell.cursor = len(vm.console)
        plug_drive(vm, files)
        map_drive(shell, RESTORE_TIMEOUT)
        return shell

    @staticmethod
    def run_script(shell, *, token, count, run_timeout):
        shell.vm.send(f"fs0:\\{SCRIPT}\r")
        return read_marked_runs(shell.vm, token=token, count=count, start=shell.cursor,
                                run_timeout=run_timeout)

    def cold(self, files, *, token, count, run_timeout):
        with self.vm(files=files, variables=self.booted_store()) as vm:
            start = past_countdown(vm, then=nsh.begin_pattern(token, 0),
                                   timeout=self.boot_timeout)
            return read_marked_runs(vm, token=token, count=count, start=start,
                                    run_timeout=run_timeout)

    def cold_saving(self, files, *, token, count, run_timeout):
        """Boots without the disk to the prompt, saves the VM there, and goes
        on as a warm run would."""
        with self.vm(control=True) as vm:
            shell = Shell(vm, RESTORE_TIMEOUT)
            shell.start(self.boot_timeout)
            # The firmware connected only the devices with a boot index; with
            # every driver connected, the USB controller's driver sees a disk
            # plugged in later.
            shell.run("connect -r")
            options = (SHELL_OPTIONS + "\0").encode("utf-16-le").hex().upper()
            shell.run(f"setvar ShellOpt -guid {SHELL_VARIABLE_GUID} -bs -nv ={options}")
            try:
                # A signal's exception too leaves no partial entry behind.
                with cache.Writer(self.entry, self.inputs) as writer:
                    save_state(vm, writer.state)
                    shutil.copyfile(vm.variables_copy, writer.variables)
                    writer.commit()
            except (VmError, OSError) as error:
                _note(True, f"could not save the VM in {self.entry.root}: {error}; "
                            "going on without saving")
            return self.run_script(self._plug_and_map(vm, files), token=token, count=count,
                                   run_timeout=run_timeout)


def run_marked(machine, *, files, token, count, cold=False, echo=None, boot_timeout=300,
               run_timeout=120, keep_drive=None):
    """Runs files[SCRIPT], an nsh.marked_script of count commands, on
    machine (a machine.Machine, its accelerator resolved) holding files on
    its USB disk; returns read_marked_runs' list. keep_drive (a
    drivefiles.KeptDrive) gets the disk's files after the run.

    cold boots the firmware and leaves the cache alone; otherwise a saved VM
    is restored when there is one, and made when there is none."""
    runs = Runs(machine, echo=echo, boot_timeout=boot_timeout, keep_drive=keep_drive)
    entry = runs.entry
    script = {"token": token, "count": count, "run_timeout": run_timeout}
    if cold:
        return runs.cold(files, **script)
    cache.prune(entry.root)  # what runs that died left
    if entry.usable():
        try:
            with runs.restored(files) as (_, shell):
                result = runs.run_script(shell, **script)
            entry.touch()
            return result
        except RestoreFailed as error:
            _note(True, f"the saved VM in {entry.folder} failed ({error}); booting cold")
            if not error.broken:  # it may serve the next run
                return runs.cold(files, **script)
            entry.discard()
    elif os.path.isdir(entry.folder):
        entry.discard()  # damaged from outside: entries are renamed into place whole
    try:
        lock = entry.lock()
    except OSError as error:
        _note(True, f"cannot save the VM in {entry.root} ({error.strerror}); booting cold "
                    "without saving")
        return runs.cold(files, **script)
    if lock is None:  # another run is saving this VM: do not wait for it
        _note(echo is not None, "another run is saving the VM; booting cold without saving")
        return runs.cold(files, **script)
    _note(True, FIRST_RUN_NOTE)
    try:
        return runs.cold_saving(files, **script)
    finally:
        lock.close()


@contextlib.contextmanager
def at_prompt(machine, *, files, echo=None, boot_timeout=300):
    """A VM of machine at the shell's prompt with files on its USB disk,
    mapped as fs0:; yields the VM and its shell at fs0:. Restored when
    there is a saved VM, else booted cold (the cache is not written)."""
    runs = Runs(machine, echo=echo, boot_timeout=boot_timeout)
    if runs.entry.usable():
        try:
            with runs.restored(files) as (vm, shell):
                shell.run("fs0:")
                yield vm, shell
                return
        except RestoreFailed as error:
            _note(True, f"the saved VM in {runs.entry.folder} failed ({error}); booting cold")
    with runs.vm(files=files, variables=runs.booted_store()) as vm:
        shell = Shell(vm, RESTORE_TIMEOUT)
        shell.start(boot_timeout)
        shell.run("fs0:")
        yield vm, shell
