# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs of a marked script in a VM, warm or cold.

A warm run restores a VM saved at the UEFI Shell's prompt (QEMU's -incoming)
and plugs the drive in as a USB disk; the shell maps it (map -r) and runs the
script. A cold run boots the firmware with the disk in, from the saved VM's
variable store when there is one. Both have the same hardware: the USB
controller, and the drive as a USB disk on its first port.

The saved VMs live per user in $XDG_CACHE_HOME/quarnel (default
~/.cache/quarnel), one folder per key; the key covers everything a saved VM
depends on, so a changed QEMU, firmware or layout just misses. A cold run
that misses saves a fresh one; a restore that fails before the script starts
is retried cold once."""

import contextlib
import dataclasses
import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from . import nsh, qemu
from .errors import SetupError, VmError
from .shell import COUNTDOWN, PROMPT, Shell, read_marked_runs

# The run command's own part of the saved VM: raise it whenever what the VM is
# made of or how the saved VM is reached changes in a way layout() misses.
LAYOUT_VERSION = 1
# Saved VMs kept (about 45 MB each); the least recently used go first.
KEEP = 4
SCRIPT = "startup.nsh"
# Restoring and mapping the drive take under a second; a slow machine gets ample room.
RESTORE_TIMEOUT = 60
STALE_TEMPORARY = 3600
# The UEFI Shell takes its options from this variable when it is started
# without any (as the firmware's boot option starts it). The saved variable
# store has it, so that a cold run's shell starts startup.nsh without its
# countdown, which costs a second even when a key ends it. The first word
# stands for the shell's own name.
SHELL_VARIABLE_GUID = "158DEF5A-F656-419C-B027-7A3192C079D2"
SHELL_OPTIONS = "Shell -delay 0"


def cache_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quarnel")


def _file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _qemu_identity():
    binary = shutil.which("qemu-system-x86_64")
    if binary is None:
        raise SetupError("qemu-system-x86_64 not found; install Debian's 'qemu-system-x86' "
                         "package")
    status = os.stat(binary)
    version = subprocess.run([binary, "--version"], capture_output=True, text=True,
                             timeout=30).stdout.splitlines()[:1]
    return {"binary": os.path.realpath(binary), "size": status.st_size,
            "modified": status.st_mtime_ns, "version": version}


def key_of(vm):
    """What a VM saved from vm's layout depends on, and its hash."""
    inputs = {"layout version": LAYOUT_VERSION, "qemu": _qemu_identity(),
              "firmware code": _file_hash(vm.code),
              "variable store template": _file_hash(vm.variables),
              "layout": vm.layout()}
    text = json.dumps(inputs, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:32], inputs


class Entry:
    """One saved VM in the cache: the state, the variable store as it was
    then, and what it was made from (layout.json, for people)."""

    def __init__(self, root, key):
        self.root = root
        self.key = key
        self.folder = os.path.join(root, f"vm-{key}")
        self.state = os.path.join(self.folder, "state")
        self.variables = os.path.join(self.folder, "vars.fd")

    def usable(self):
        try:
            return all(os.path.getsize(p) > 0 for p in (self.state, self.variables))
        except OSError:
            return False

    def touch(self):
        try:
            os.utime(self.folder)
        except OSError:
            pass

    def discard(self):
        """Takes a broken entry away at once (rename), then removes it."""
        trash = os.path.join(self.root, f"tmp-discard-{os.getpid()}-{self.key}")
        try:
            os.rename(self.folder, trash)
        except OSError:
            return
        shutil.rmtree(trash, ignore_errors=True)

    def lock(self):
        """An exclusive lock for making this entry, or None when another run
        is making it."""
        os.makedirs(self.root, exist_ok=True)
        handle = open(os.path.join(self.root, f"lock-{self.key}"), "w")
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            handle.close()
            return None
        return handle


class Writer:
    """Makes an entry in a temporary folder next to it and renames it into
    place, so that readers see the whole entry or none."""

    def __init__(self, entry, inputs):
        self.entry = entry
        self.inputs = inputs
        self.temporary = tempfile.mkdtemp(prefix="tmp-", dir=entry.root)
        self.state = os.path.join(self.temporary, "state")
        self.variables = os.path.join(self.temporary, "vars.fd")

    def commit(self):
        with open(os.path.join(self.temporary, "layout.json"), "w") as file:
            json.dump(self.inputs, file, indent=1, sort_keys=True)
        try:
            os.rename(self.temporary, self.entry.folder)
        except OSError:
            self.abandon()  # another run's got there first
        _prune(self.entry.root)

    def abandon(self):
        shutil.rmtree(self.temporary, ignore_errors=True)


def _prune(root):
    entries = []
    for name in os.listdir(root):
        path = os.path.join(root, name)
        try:
            modified = os.stat(path).st_mtime
        except OSError:
            continue
        if name.startswith("vm-") and os.path.isdir(path):
            entries.append((modified, path))
        elif name.startswith("tmp-") and time.time() - modified > STALE_TEMPORARY:
            shutil.rmtree(path, ignore_errors=True)  # left by a run that died
    for _, path in sorted(entries, reverse=True)[KEEP:]:
        shutil.rmtree(path, ignore_errors=True)
        try:
            os.unlink(os.path.join(root, "lock-" + os.path.basename(path)[3:]))
        except OSError:
            pass


class RestoreFailed(Exception):
    """The saved VM did not get to where the script starts."""


@dataclasses.dataclass
class Machine:
    """The VM a run asks for, cold or warm: the machine type, devices,
    firmware and accelerator, on the USB layout, and who sees the console."""

    machine: str
    devices: list
    code: str
    variables: str
    accel: str
    echo: object

    def vm(self, files=None, variables=None, **options):
        return qemu.Vm(self.machine, files, self.devices, self.code,
                       variables or self.variables, echo=self.echo, usb=True,
                       accel=self.accel, **options)

    def entry(self):
        """Where a VM saved from this machine is kept, and what it depends on."""
        key, inputs = key_of(self.vm())
        return Entry(cache_folder(), key), inputs


def map_drive(shell, timeout):
    """Has the shell map the plugged-in disk as fs0:."""
    deadline = time.monotonic() + timeout
    while not re.search(rb"\bFS0\b", shell.run("map -r", timeout)):
        if time.monotonic() > deadline:
            raise VmError("the shell did not map the USB disk as FS0:")
        time.sleep(0.2)  # the firmware has not seen the disk yet


def _plug_and_map(vm, files):
    """Plugs files in on the USB disk of a VM at the shell's prompt; returns
    the shell, with the disk mapped."""
    shell = Shell(vm, RESTORE_TIMEOUT)
    shell.cursor = len(vm.console)
    vm.plug_drive(files)
    map_drive(shell, RESTORE_TIMEOUT)
    return shell


def _run_script(shell, token, count, run_timeout):
    shell.vm.send(f"fs0:\\{SCRIPT}\r")
    return read_marked_runs(shell.vm, token, count, shell.cursor, run_timeout)


def _past_countdown(vm, then, boot_timeout):
    """Where the shell's output starts once it is up: at then, or at its
    countdown, which a key ends (a variable store without the shell's
    options has one)."""
    started = vm.wait_for(re.compile(COUNTDOWN.pattern + b"|" + then.pattern),
                          "firmware start-up, before the UEFI Shell", boot_timeout)
    if COUNTDOWN.match(started.group(0)):
        vm.send("\r")
    return started.start()


def _note(verbose, text):
    if verbose:
        sys.stderr.write(f"run: {text}\n")


def run_marked(machine, devices, code, variables, files, token, count, *, cold=False,
               echo=None, boot_timeout=300, run_timeout=120, accel="tcg"):
    """Runs files[SCRIPT], an nsh.marked_script of count commands, in a VM
    holding files on its USB disk; returns read_marked_runs' list.

    cold boots the firmware and leaves the cache alone; otherwise a saved VM
    is restored when there is one, and made when there is none."""
    asked = Machine(machine, devices, code, variables, accel, echo)
    entry, inputs = asked.entry()

    def run_cold():
        return _cold(asked, entry, files, token, count, boot_timeout, run_timeout)

    if cold:
        return run_cold()
    if entry.usable():
        try:
            with _restored(asked, entry, files) as (_, shell):
                runs = _run_script(shell, token, count, run_timeout)
            entry.touch()
            return runs
        except RestoreFailed as error:
            _note(True, f"the saved VM in {entry.folder} failed ({error}); booting cold")
            entry.discard()
    elif os.path.isdir(entry.folder):
        entry.discard()  # damaged from outside: entries are renamed into place whole
    lock = entry.lock()
    if lock is None:  # another run is saving this VM: do not wait for it
        _note(echo is not None, "another run is saving the VM; booting cold without saving")
        return run_cold()
    try:
        return _cold_saving(asked, entry, inputs, files, token, count, boot_timeout,
                            run_timeout)
    finally:
        lock.close()


@contextlib.contextmanager
def _restored(asked, entry, files):
    """The saved VM restored, with files on its USB disk mapped; yields it
    and its shell at the prompt. A failure on the way there is RestoreFailed,
    and the VM goes without keeping a console log: it is not the
    application's."""
    with contextlib.ExitStack() as stack:
        try:
            vm = stack.enter_context(asked.vm(variables=entry.variables,
                                              incoming=entry.state))
            vm.wait_restored(RESTORE_TIMEOUT)
            shell = _plug_and_map(vm, files)
        except VmError as error:
            failure = error
        else:
            yield vm, shell
            return
    raise RestoreFailed(str(failure))


def _booted_store(asked, entry):
    # A variable store that has been through a boot spares the firmware
    # setting up an empty one: about a second of trapped flash writes.
    return entry.variables if entry.usable() else asked.variables


def _cold(asked, entry, files, token, count, boot_timeout, run_timeout):
    with asked.vm(files, _booted_store(asked, entry)) as vm:
        start = _past_countdown(vm, nsh.begin_pattern(token, 0), boot_timeout)
        return read_marked_runs(vm, token, count, start, run_timeout)


def _cold_saving(asked, entry, inputs, files, token, count, boot_timeout, run_timeout):
    """Boots without the disk to the prompt, saves the VM there, and goes on
    as a warm run would."""
    with asked.vm(control=True) as vm:
        shell = Shell(vm, RESTORE_TIMEOUT)
        shell.start(boot_timeout)
        # The firmware connected only the devices with a boot index; with
        # every driver connected, the USB controller's driver sees a disk
        # plugged in later.
        shell.run("connect -r")
        options = (SHELL_OPTIONS + "\0").encode("utf-16-le").hex().upper()
        shell.run(f"setvar ShellOpt -guid {SHELL_VARIABLE_GUID} -bs -nv ={options}")
        writer = Writer(entry, inputs)
        try:
            vm.save_state(writer.state)
            shutil.copyfile(vm.variables_copy, writer.variables)
        except (VmError, OSError) as error:
            writer.abandon()
            _note(True, f"could not save the VM in {entry.folder}: {error}")
        else:
            writer.commit()
        return _run_script(_plug_and_map(vm, files), token, count, run_timeout)


@contextlib.contextmanager
def at_prompt(machine, files, devices=(), code=qemu.OVMF_CODE, variables=qemu.OVMF_VARS,
              echo=None, boot_timeout=300):
    """A VM at the shell's prompt with files on its USB disk, mapped as fs0:;
    yields the VM and its shell at fs0:. Restored when there is a saved VM,
    else booted cold (the cache is not written)."""
    asked = Machine(machine, devices, code, variables, "tcg", echo)
    entry, _ = asked.entry()
    if entry.usable():
        try:
            with _restored(asked, entry, files) as (vm, shell):
                shell.run("fs0:")
                yield vm, shell
                return
        except RestoreFailed as error:
            _note(True, f"the saved VM in {entry.folder} failed ({error}); booting cold")
    with asked.vm(files, _booted_store(asked, entry)) as vm:
        shell = Shell(vm, RESTORE_TIMEOUT)
        start = _past_countdown(vm, PROMPT, boot_timeout)
        shell.cursor = vm.wait_for(PROMPT, "the UEFI Shell's first prompt", boot_timeout,
                                   start).end()
        shell.run("fs0:")
        yield vm, shell
