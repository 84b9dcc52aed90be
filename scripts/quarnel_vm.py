"""Boots OVMF in QEMU (TCG, headless) and drives the UEFI Shell on its serial
console. Every VM runs in its own temporary folder with its own copy of the
variable store, is killed when its time is up or its owner goes away, and
leaves nothing behind."""

import ctypes
import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
MACHINES = ("q35", "pc")

# The shell's startup countdown and its prompts, as they reach the serial
# console (the prompt is coloured, hence the escape sequences around it).
COUNTDOWN = re.compile(rb"any other key to continue")
PROMPT = re.compile(rb"(?:Shell|FS\d+:\\[^\x1b\r\n]*)> (?:\x1b\[[0-9;]*m)*")
ANSI = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")


class VmError(Exception):
    """A VM that could not be started or did not get where it should."""


class SetupError(VmError):
    """What the caller asked for cannot be done: a missing file, an unknown
    machine type, an argument the shell cannot take."""


class StageTimeout(VmError):
    def __init__(self, stage, seconds, log_path):
        super().__init__(
            f"the VM was stuck at '{stage}' for {seconds:g} s and was killed; "
            f"full console log: {log_path}")
        self.stage = stage
        self.log_path = log_path


def check_firmware(code, variables):
    for path, what in ((code, "OVMF code image"), (variables, "OVMF variable store")):
        if not os.path.isfile(path):
            raise SetupError(f"{what} {path} does not exist; install Debian's 'ovmf' package "
                             "or name another file")
        if not os.access(path, os.R_OK):
            raise SetupError(f"{what} {path} is not readable; check its permissions")


def make_fat_image(path, files, size_mib=8):
    """A FAT file system without partition table, holding files (name -> bytes);
    names may contain '/' for folders."""
    with open(path, "wb") as image:
        image.truncate(size_mib * 1024 * 1024)
    make_fat_partition(path, 0, size_mib * 1024 * 1024, files)


def make_fat_partition(path, offset, size, files):
    """Formats size bytes at offset of the disk image path as FAT and copies
    files onto it."""
    target = f"{path}@@{offset}"
    _mtools(["mformat", "-i", target, "-v", "QUARNEL", "-T", str(size // 512), "-h", "64",
             "-s", "32", "::"])
    made = set()
    with tempfile.TemporaryDirectory() as staging:
        for name, data in files.items():
            parts = name.split("/")
            for depth in range(1, len(parts)):
                folder = "/".join(parts[:depth])
                if folder not in made:
                    _mtools(["mmd", "-i", target, "::/" + folder])
                    made.add(folder)
            local = os.path.join(staging, parts[-1])
            with open(local, "wb") as out:
                out.write(data)
            _mtools(["mcopy", "-i", target, local, "::/" + name])
            os.unlink(local)


def read_fat_file(image, name):
    """A file's bytes from a FAT image, or None when it is not there."""
    result = subprocess.run(["mtype", "-i", image, "::/" + name], capture_output=True,
                            timeout=30)
    return result.stdout if result.returncode == 0 else None


def _mtools(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if result.returncode != 0:
        raise VmError(f"{command[0]} failed: {result.stderr.strip()}")


def nsh_quote(argument):
    """One argument for a shell script line, taken literally by the shell."""
    if any(ord(c) < 0x20 for c in argument):
        raise SetupError(f"argument {argument!r} has a control character; the shell cannot take it")
    escaped = re.sub(r'([\^"%])', r"^\1", argument)
    return f'"{escaped}"'


def nsh_script(lines):
    """A shell script file: UCS-2 with a byte-order mark, so that arguments
    outside ASCII reach the application as they were given."""
    return b"\xff\xfe" + "".join(line + "\r\n" for line in lines).encode("utf-16-le")


def app_command(arguments):
    """The shell command line that runs the image with these arguments."""
    return " ".join(["Quarnel.efi"] + [nsh_quote(a) for a in arguments])


def marked_script(token, commands):
    """A startup script that runs each command between two markers, the end
    marker carrying the command's %lasterror%, then powers the VM off."""
    lines = ["@echo -off", "fs0:"]
    for number, command in enumerate(commands):
        lines += [f'echo "@@BEGIN-{token}-{number}@@"', command,
                  f'echo "@@END-{token}-{number} %lasterror%@@"']
    return nsh_script(lines + ["reset -s"])


def read_marked_runs(box, token, count, start, run_timeout):
    """The console bytes each command of a marked_script printed, exactly,
    with its EFI status; waits for the VM to power off."""
    runs = []
    for number in range(count):
        begin = box.wait_for(re.compile(f"@@BEGIN-{token}-{number}@@\r\n".encode()),
                             f"the startup script, before command {number + 1}", 60, start)
        end = box.wait_for(re.compile(f"@@END-{token}-{number} (0x[0-9A-Fa-f]+)@@".encode()),
                           f"command {number + 1} of the startup script running", run_timeout,
                           begin.end())
        runs.append((bytes(box.console[begin.end():end.start()]), int(end.group(1), 16)))
        start = end.end()
    box.wait_exit("shutting the VM down", 60)
    return runs


def _die_with_parent():
    # The VM goes when the process that started it goes, however it goes.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Vm:
    """One headless VM. Use as a context manager: the VM is killed and its
    folder removed on the way out, also on an exception or Ctrl-C.

    The console is read through a pipe into self.console, unless terminal is
    set: then the serial console (and QEMU's monitor, Ctrl-A C) is the
    caller's terminal, and wait_interactive() waits for the user to quit."""

    def __init__(self, machine="q35", drive_files=None, devices=(), code=OVMF_CODE,
                 variables=OVMF_VARS, echo=None, disk=None, terminal=False):
        if machine not in MACHINES:
            raise SetupError(f"unknown machine type '{machine}'; choose one of "
                             f"{', '.join(MACHINES)}")
        check_firmware(code, variables)
        self.machine = machine
        self.drive_files = drive_files
        self.disk = disk  # a whole disk image to boot from instead, copied first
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

    def __enter__(self):
        self._folder = tempfile.mkdtemp(prefix="quarnel-vm-")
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
        variables = os.path.join(self._folder, "vars.fd")
        shutil.copyfile(self.variables, variables)
        console = ["-serial", "mon:stdio"] if self.terminal else [
            "-serial", "stdio", "-monitor", "none", "-no-reboot"]
        command = [
            "qemu-system-x86_64", "-nodefaults", "-machine", f"{self.machine},accel=tcg",
            "-m", "256", "-display", "none", "-nic", "none", *console,
            "-drive", f"if=pflash,format=raw,readonly=on,file={self.code}",
            "-drive", f"if=pflash,format=raw,file={variables}",
        ]
        if self.drive_files is not None or self.disk is not None:
            self.drive = os.path.join(self._folder, "drive.img")
            if self.disk is not None:
                shutil.copyfile(self.disk, self.drive)
            else:
                make_fat_image(self.drive, self.drive_files)
            # With a boot index, OVMF boots this drive and its built-in shell
            # only: no network boot attempts on added network cards.
            command += ["-drive", f"if=none,id=drive,format=raw,file={self.drive}",
                        "-device", "ide-hd,drive=drive,bootindex=0"]
        for device in self.devices:
            command += ["-device", device]
        self.started = time.monotonic()
        # A piped VM gets a process group of its own, so that killing it
        # takes all of it; one on the terminal stays in the terminal's
        # foreground group, or it could not read the keyboard.
        pipes = {} if self.terminal else {
            "stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "stderr": subprocess.STDOUT,
            "process_group": 0}
        try:
            self._process = subprocess.Popen(command, preexec_fn=_die_with_parent, **pipes)
        except FileNotFoundError as error:
            raise SetupError("qemu-system-x86_64 not found; install Debian's 'qemu-system-x86' "
                             "package") from error
        if not self.terminal:
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()

    def wait_interactive(self):
        """Waits, without a limit, for the user to leave QEMU; returns its status."""
        return self._process.wait()

    def _read(self):
        while True:
            chunk = os.read(self._process.stdout.fileno(), 65536)
            if self.echo is not None and chunk:
                self.echo.write(chunk)
                self.echo.flush()
            with self._lock:
                if not chunk:
                    self._lock.notify_all()
                    return
                self.console += chunk
                self._lock.notify_all()

    def wait_for(self, pattern, stage, timeout, start=0):
        """Waits until pattern appears in the console at or after start;
        returns the match."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                match = pattern.search(self.console, start)
                if match:
                    return match
                if self._process.poll() is not None and not self._reader.is_alive():
                    raise VmError(f"QEMU ended (status {self._process.returncode}) at "
                                  f"'{stage}'; full console log: {self._save_log()}")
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

    def power_off(self, timeout=60):
        """Types the shell's command to power off and waits for QEMU to end."""
        self.send("reset -s\r")
        self.wait_exit("shutting the VM down", timeout)

    def skip_countdown(self, timeout):
        """Waits for the shell's startup countdown and ends it with a key
        other than ESC, so startup.nsh starts at once."""
        match = self.wait_for(COUNTDOWN, "firmware start-up, before the UEFI Shell", timeout)
        self.send("\r")
        return match.end()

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
            self._process.stdin.close()
            self._process.stdout.close()
        if self.log_path is not None and not keep_log:
            os.unlink(self.log_path)
            self.log_path = None
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)


class Shell:
    """Types commands at the UEFI Shell's prompt and reads their output."""

    def __init__(self, vm, timeout):
        self.vm = vm
        self.timeout = timeout
        self.cursor = 0

    def start(self, boot_timeout):
        self.cursor = self.vm.skip_countdown(boot_timeout)
        self.cursor = self.vm.wait_for(PROMPT, "the UEFI Shell's first prompt", self.timeout,
                                       self.cursor).end()

    def run(self, command, timeout=None):
        """Output of one command, without escape sequences, up to the next prompt."""
        self.vm.send(command + "\r")
        # The line editor echoes what was typed with cursor moves between the
        # characters; the output starts after the echoed Enter.
        echoed = self.vm.wait_for(re.compile(rb"\r\n"), f"typing '{command}'", self.timeout,
                                  self.cursor)
        prompt = self.vm.wait_for(PROMPT, f"running '{command}'", timeout or self.timeout,
                                  echoed.end())
        self.cursor = prompt.end()
        return strip_ansi(bytes(self.vm.console[echoed.end():prompt.start()]))


def strip_ansi(data):
    return ANSI.sub(b"", data)


def new_token():
    return secrets.token_hex(6).upper()
