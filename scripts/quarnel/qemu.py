# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One headless QEMU VM (TCG) with OVMF. Every VM runs in its own temporary
folder with its own copy of the variable store, is killed when its time is
up or its owner goes away, and leaves nothing behind."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from . import accel as accel_module
from . import children, disk, firmware, qmp
from .console import line_at
from .errors import CommandRefused, SetupError, StageTimeout, VmError

OVMF_CODE = firmware.CODE_4M
OVMF_VARS = firmware.VARS_4M
MACHINES = ("q35", "pc")
# A VM's folder is named after its owner, so that a later run can tell the
# folders of runs that died without cleaning up (SIGKILL) from live ones.
FOLDER_PREFIX = "quarnel-vm-"
FOLDER_NAME = re.compile(re.escape(FOLDER_PREFIX) + r"(\d+)-(\d+)-")
# QEMU's own messages (a bad -device, say) on its standard error.
QEMU_MESSAGE = re.compile(rb"^qemu-system-x86_64: [^\r\n]*", re.M)
# Where the USB controller of a VM with usb=True sits, on both machine types:
# a fixed slot, so that a cold boot and a restored VM put it in one place.
USB_CONTROLLER = "qemu-xhci,id=xhci,addr=0x1d"
USB_DISK_PORT = "1"


def check_firmware(code, variables):
    for path, what in ((code, "OVMF code image"), (variables, "OVMF variable store")):
        if os.path.isdir(path):
            raise SetupError(f"{what} {path} is a directory, not a firmware file")
        if not os.path.isfile(path):
            raise SetupError(f"{what} {path} does not exist; install Debian's 'ovmf' package "
                             "or name another file")
        if not os.access(path, os.R_OK):
            raise SetupError(f"{what} {path} is not readable; check its permissions")


def process_start(pid):
    """When a process started (clock ticks since boot), or None if there is
    no such process: with the pid it names the process even across pid reuse."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[19])


def remove_stale_folders(folder=None):
    """Removes the VM folders whose owner process no longer exists."""
    folder = folder or tempfile.gettempdir()
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        match = FOLDER_NAME.match(name)
        if match and process_start(int(match.group(1))) != int(match.group(2)):
            shutil.rmtree(os.path.join(folder, name), ignore_errors=True)


def drive_size_mib(files):
    """A FAT drive big enough for files: room for each file rounded up to
    the largest cluster mformat picks, and for the tables."""
    cluster = 64 * 1024
    held = sum(-(-len(data) // cluster) * cluster for data in files.values())
    return 8 + -(-(held + held // 50) // disk.MIB)


def choose_accel(accel, machine, code, variables, report=None):
    """What a VM of this firmware runs under: tcg as asked, else what a
    second of the firmware under KVM shows (see accel.choose)."""
    if accel == "tcg":
        return accel
    with tempfile.TemporaryDirectory(prefix="quarnel-probe-") as folder:
        return Vm(machine, code=code, variables=variables, accel=accel,
                  report=report)._choose_accel(folder)


class Vm:
    """One headless VM. Use as a context manager: the VM is killed and its
    folder removed on the way out, also on an exception or Ctrl-C.

    The console is read through a pipe into self.console, unless terminal is
    set: then the serial console (and QEMU's monitor, Ctrl-A C) is the
    caller's terminal, and wait_interactive() waits for the user to quit."""

    def __init__(self, machine="q35", drive_files=None, devices=(), code=OVMF_CODE,
                 variables=OVMF_VARS, echo=None, disk_image=None, terminal=False,
                 accel="tcg", report=None, usb=False, incoming=None, control=False):
        if machine not in MACHINES:
            raise SetupError(f"unknown machine type '{machine}'; choose one of "
                             f"{', '.join(MACHINES)}")
        if accel not in accel_module.ACCELS:
            raise SetupError(f"unknown accelerator '{accel}'; choose one of "
                             f"{', '.join(accel_module.ACCELS)}")
        check_firmware(code, variables)
        self.build = firmware.identify(code)
        firmware.check(self.build, code, variables, machine)
        self.accel = accel  # as asked; after the start, what is used
        self.report = report  # called with a line about choices made, or None
        self.machine = machine
        self.drive_files = drive_files
        self.disk_image = disk_image  # a whole disk image to boot from instead, copied first
        self.devices = list(devices)
        self.code = code
        self.variables = variables
        self.echo = echo  # a binary stream that sees the whole console, or None
        self.terminal = terminal
        self.console = bytearray()
        self.started = None
        self._lock = threading.Condition()
        self._process = None
        self._folder = None
        self._reader = None
        self.drive = None
        self.log_path = None
        self.variables_copy = None
        # usb: a USB controller, and the drive (if any) on a USB disk on it;
        # incoming: a saved VM to restore instead of booting; control: a QMP
        # connection in self.qmp.
        self.usb = usb
        self.incoming = incoming
        self.control = control or incoming is not None
        self.qmp = None
        self._listener = None

    def __enter__(self):
        remove_stale_folders()
        self._folder = tempfile.mkdtemp(
            prefix=f"{FOLDER_PREFIX}{os.getpid()}-{process_start(os.getpid())}-")
        try:
            self._start()
        except BaseException:
            self._cleanup(keep_log=False)
            raise
        return self

    def __exit__(self, kind, value, traceback):
        self._cleanup(keep_log=kind is not None)
        return False

    def _start(self):
        variables = self.variables_copy = os.path.join(self._folder, "vars.fd")
        shutil.copyfile(self.variables, variables)
        console = ["-serial", "mon:stdio"] if self.terminal else [
            "-serial", "stdio", "-monitor", "none", "-no-reboot"]
        self.accel = self._choose_accel(self._folder)
        command = ["qemu-system-x86_64", *self.layout(), *self._pflash(variables), *console]
        if self.drive_files is not None or self.disk_image is not None:
            self.drive = os.path.join(self._folder, "drive.img")
            if self.disk_image is not None:
                shutil.copyfile(self.disk_image, self.drive)
            else:
                disk.make_fat_image(self.drive, self.drive_files,
                                    drive_size_mib(self.drive_files))
            # With a boot index, OVMF boots this drive and its built-in shell
            # only: no network boot attempts on added network cards.
            command += ["-drive", f"if=none,id=drive,format=raw,file={self.drive}",
                        "-device", self._disk_device("drive") + ",bootindex=0"]
        if self.incoming is not None:
            command += ["-incoming", "exec:cat " + shlex.quote(self.incoming)]
        if self.control:
            self._listener = qmp.Listener(os.path.join(self._folder, "qmp.socket"))
            command += self._listener.argument()
        self.started = time.monotonic()
        # A piped VM gets a process group of its own, so that killing it
        # takes all of it; one on the terminal stays in the terminal's
        # foreground group, or it could not read the keyboard.
        pipes = {} if self.terminal else {
            "stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "stderr": subprocess.STDOUT,
            "process_group": 0}
        try:
            self._process = subprocess.Popen(command, preexec_fn=children.die_with_parent(),
                                             **pipes)
        except FileNotFoundError as error:
            raise SetupError("qemu-system-x86_64 not found; install Debian's 'qemu-system-x86' "
                             "package") from error
        if not self.terminal:
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
        if self._listener is not None:
            try:
                self.qmp = self._listener.accept(30, lambda: self._process.poll() is None)
            except qmp.QmpError as error:
                self._raise_ended(error, "starting QEMU")

    def _raise_ended(self, error, stage):
        """Raises error, or when QEMU ended (as it does soon after breaking
        its QMP connection) a VmError with its own words."""
        try:
            self._process.wait(2)
        except subprocess.TimeoutExpired:
            raise error from None
        if self._reader is not None:
            self._reader.join(5)
        raise VmError(self._ended_message(stage)) from error

    def _ended_message(self, stage):
        with self._lock:
            console = bytes(self.console)
        said = b"; ".join(QEMU_MESSAGE.findall(console)).decode(errors="replace")
        if not said:  # not one of QEMU's own lines: its last words, whatever they are
            lines = console.decode(errors="replace").strip().splitlines()
            said = lines[-1] if lines else ""
        return (f"QEMU ended (status {self._process.returncode}) at '{stage}'"
                f"{': ' + said if said else ''}; full console log: {self._save_log()}")

    def _choose_accel(self, folder):
        """tcg as asked, else what a second of the firmware under KVM shows
        (accel.choose); the probe gets a variable store of its own in folder."""
        if self.accel == "tcg":
            return self.accel
        variables = os.path.join(folder, "probe-vars.fd")
        shutil.copyfile(self.variables, variables)
        probe = ["qemu-system-x86_64", *self._machine("kvm"), *self._pflash(variables),
                 "-serial", "stdio", "-monitor", "none"]
        return accel_module.choose(self.accel, probe, self.report)

    def _machine(self, accel):
        """The machine and what this firmware needs of it, without devices."""
        machine = ",".join([self.machine, *firmware.machine_properties(self.build),
                            f"accel={accel}"])
        return ["-nodefaults", "-machine", machine, "-m", "256", "-display", "none",
                "-nic", "none", *firmware.qemu_arguments(self.build)]

    def _pflash(self, variables):
        """The firmware's flash: the code read-only, the copy of the store."""
        return ["-drive", f"if=pflash,format=raw,readonly=on,file={self.code}",
                "-drive", f"if=pflash,format=raw,file={variables}"]

    def layout(self):
        """The VM's hardware as QEMU options: what the application can see,
        without the files of this one run."""
        layout = self._machine(self.accel)
        if self.usb:
            # The empty CD drive on the built-in IDE (pc) or SATA (q35)
            # controller holds a boot index also when no USB disk is in,
            # so that OVMF never tries network boot on an added card.
            layout += ["-device", USB_CONTROLLER,
                       "-drive", "if=none,id=nomedia,media=cdrom,readonly=on",
                       "-device", "ide-cd,drive=nomedia,bootindex=1"]
        for device in self.devices:
            layout += ["-device", device]
        return layout

    def _disk_device(self, drive):
        if self.usb:
            return f"usb-storage,id=disk,drive={drive},bus=xhci.0,port={USB_DISK_PORT}"
        return f"ide-hd,drive={drive}"

    def wait_restored(self, timeout):
        """Waits until a VM started with incoming has loaded its state, and
        starts it (it was saved stopped)."""
        def loaded():
            try:
                return self.qmp.execute("query-status")["status"] != "inmigrate"
            except qmp.QmpError as error:
                self._raise_ended(error, f"restoring {self.incoming}")
        self.qmp.wait_until(loaded, "restoring the saved VM", timeout)
        self.qmp.execute("cont")

    def save_state(self, path, timeout=120):
        """Writes the VM's whole state to path (QMP migrate) and lets it go on."""
        def done():
            status = self.qmp.execute("query-migrate").get("status")
            if status in ("failed", "cancelled"):
                raise VmError(f"saving the VM failed ({status})")
            return status == "completed"
        self.qmp.execute("stop")  # saved in one pass, and restored stopped
        try:
            self.qmp.execute("migrate", uri="exec:cat > " + shlex.quote(path))
            self.qmp.wait_until(done, "saving the VM", timeout)
        finally:
            self.qmp.execute("cont")

    def plug_drive(self, files):
        """Makes a FAT drive holding files and plugs it in as the USB disk."""
        self.drive = os.path.join(self._folder, "drive.img")
        disk.make_fat_image(self.drive, files, drive_size_mib(files))
        self.qmp.execute("blockdev-add", driver="raw", **{"node-name": "drive"},
                         file={"driver": "file", "filename": self.drive})
        driver, *properties = self._disk_device("drive").split(",")
        self.qmp.execute("device_add", driver=driver,
                         **dict(p.split("=", 1) for p in properties))

    def _stop_reason(self):
        """Why the VM cannot get anywhere, when its console already says so."""
        reason = firmware.secure_boot_refusal(self.console, self.build)
        if reason is None and self.accel == "kvm":
            reason = accel_module.kvm_failure(self.console, time.monotonic() - self.started)
        return reason

    def wait_interactive(self):
        """Waits, without a limit, for the user to leave QEMU; returns its status."""
        return self._process.wait()

    def _read(self):
        while True:
            chunk = os.read(self._process.stdout.fileno(), 65536)
            if self.echo is not None and chunk:
                try:
                    self.echo.write(chunk)
                    self.echo.flush()
                except (OSError, ValueError):
                    self.echo = None  # a closed echo must not stop the reading
            with self._lock:
                if not chunk:
                    self._lock.notify_all()
                    return
                self.console += chunk
                self._lock.notify_all()

    def wait_for(self, pattern, stage, timeout, start=0, stops=()):
        """Waits until pattern appears in the console at or after start;
        returns the match. stops is a list of (pattern, meaning): when one
        of them is there instead (the first in the list that is), waiting
        ends at once with CommandRefused quoting the line it is on."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                match = pattern.search(self.console, start)
                if match:
                    return match
                for stop, meaning in stops:
                    refused = stop.search(self.console, start)
                    if refused:
                        raise CommandRefused(line_at(self.console, refused.start()), meaning,
                                             stage)
                reason = self._stop_reason()
                if reason is not None:
                    raise VmError(f"{reason}; full console log: {self._save_log()}")
                if self._process.poll() is not None and not self._reader.is_alive():
                    raise VmError(self._ended_message(stage))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise StageTimeout(stage, timeout, self._save_log())
                self._lock.wait(min(left, 0.5))

    def send(self, text):
        self._process.stdin.write(text.encode() if isinstance(text, str) else text)
        self._process.stdin.flush()

    def wait_exit(self, stage, timeout):
        try:
            return self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise StageTimeout(stage, timeout, self._save_log()) from None

    def _save_log(self):
        if self.log_path is None:
            handle, self.log_path = tempfile.mkstemp(prefix="quarnel-console-", suffix=".log")
            os.close(handle)
        with self._lock:
            data = bytes(self.console)
        with open(self.log_path, "wb") as log:
            log.write(data)
        return self.log_path

    def _cleanup(self, keep_log):
        if self.qmp is not None:
            self.qmp.close()
        if self._listener is not None:
            self._listener.close()
        if self._process is not None and self._process.poll() is None:
            try:
                if self.terminal:
                    self._process.kill()
                else:
                    os.killpg(self._process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._process.wait()
        if self._process is not None and not self.terminal:
            if self._reader is not None:
                self._reader.join(5)  # it ends at the pipe's end, now that QEMU is gone
            self._process.stdin.close()
            self._process.stdout.close()
        if self.log_path is not None and not keep_log:
            os.unlink(self.log_path)
            self.log_path = None
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)
