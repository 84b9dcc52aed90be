# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One headless QEMU process for a machine.Machine. Every VM runs in its own
temporary folder with its own copy of the variable store, is killed when its
time is up or its owner goes away, and leaves nothing behind."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from . import children, keyboard, qmp, stopping, temporary
from .console import Console
from .errors import QemuEnded, SetupError, StageTimeout

# A VM's folder is named after its owner, so that a later run can tell the
# folders of runs that died without cleaning up (SIGKILL) from live ones.
FOLDER_PREFIX = "quarnel-vm-"


class Vm:
    """QEMU running machine (a machine.Machine with its accelerator
    resolved). Use as a context manager: the VM is killed and its folder
    removed on the way out, also on an exception or Ctrl-C.

    The console is read through a pipe into self.console (a console.Console
    that echo sees too), unless terminal is set: then the serial console
    (and QEMU's monitor, Ctrl-A C) is passed to the caller's terminal by
    wait_interactive(), which waits for the user to quit. incoming: a saved VM to
    restore instead of booting; control: a QMP connection in self.qmp;
    while_starting: called with the VM's folder once QEMU is started, before
    its QMP connection is waited for, to make use of QEMU's start-up time;
    gdb_stub: QEMU's arguments for its gdb stub (gdb.Gate.qemu_arguments)."""

    def __init__(self, machine, *, echo=None, terminal=False, incoming=None, control=False,
                 while_starting=None, gdb_stub=()):
        self.machine = machine
        self.echo = echo
        self.terminal = terminal
        self.incoming = incoming
        self.control = control or incoming is not None
        self.while_starting = while_starting
        self.gdb_stub = list(gdb_stub)
        self.console = None
        self.qmp = None
        self.folder = None
        self.started = None
        self.drive = None  # the path of the VM's drive, once it has one
        self._process = None
        self._listener = None

    @property
    def variables_copy(self):
        return self.machine.firmware.store(self.folder)

    def __enter__(self):
        temporary.remove_stale(FOLDER_PREFIX)
        self.folder = tempfile.mkdtemp(prefix=temporary.owner_prefix(FOLDER_PREFIX))
        try:
            self._start()
        except BaseException:
            self._cleanup()
            raise
        return self

    def __exit__(self, kind, value, traceback):
        self._cleanup()
        return False

    def _start(self):
        command = self.machine.arguments(self.folder)
        if self.machine.drive is not None and self.machine.drive.has_medium:
            self.drive = self.machine.drive_path(self.folder)
        command += ["-serial", "mon:stdio"] if self.terminal else [
            "-serial", "stdio", "-monitor", "none", "-no-reboot"]
        command += self.gdb_stub
        passed = ()
        state = None
        if self.incoming is not None:
            # QEMU reads the state from a descriptor of ours: no shell and
            # no cat started for it. It waits for the load's capabilities,
            # which only QMP sets, before it starts.
            state = os.open(self.incoming, os.O_RDONLY)
            passed = (state,)
            command += ["-incoming", "defer"]
        if self.control:
            self._listener = qmp.Listener(os.path.join(self.folder, "qmp.socket"))
            command += self._listener.argument()
        # The user's own, as given, after ours.
        command += self.machine.qemu_args.arguments
        self.started = time.monotonic()
        # A piped VM gets a process group of its own, so that killing it
        # takes all of it; one on the terminal stays in the terminal's
        # foreground group, and its messages go there.
        pipes = {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE} if self.terminal else {
            "stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE,
            "process_group": 0}
        try:
            self._process = subprocess.Popen(command, preexec_fn=children.die_with_parent(),
                                             pass_fds=passed, **pipes)
        except FileNotFoundError as error:
            raise SetupError("qemu-system-x86_64 not found; install Debian's 'qemu-system-x86' "
                             "package") from error
        finally:
            for descriptor in passed:
                os.close(descriptor)
        if self.while_starting is not None:
            self.while_starting(self.folder)
        if not self.terminal:
            # QEMU's own messages (a KVM failure, say) on a pipe of their
            # own, so that nothing the VM prints can pass for one.
            # Its reader threads are recorded before a signal can unwind
            # the start, so that the cleanup joins them: a daemon thread
            # still reading when the interpreter ends can crash it.
            with stopping.held():
                self.console = Console(self._process.stdout.fileno(),
                                       errors=self._process.stderr.fileno(), echo=self.echo,
                                       stops=self.machine.console_stops(),
                                       exit_status=self._process.poll,
                                       decoder=self.machine.firmware.console_decoder())
        if self._listener is not None:
            try:
                self.qmp = self._listener.accept(30, lambda: self._process.poll() is None)
                if state is not None:
                    self.qmp.execute("migrate-set-capabilities",
                                     capabilities=self.machine.migration_capabilities())
                    # The descriptor's number in QEMU is the one it has here.
                    self.qmp.execute("migrate-incoming", uri=f"fd:{state}")
            except qmp.QmpError as error:
                self.raise_ended(error, "starting QEMU")

    def raise_ended(self, error, stage):
        """Raises error, or when QEMU ended (as it does soon after breaking
        its QMP connection) a VmError with its own words."""
        try:
            self._process.wait(2)
        except subprocess.TimeoutExpired:
            raise error from None
        if self.console is not None:
            self.console.join(5)
        raise QemuEnded(self.console.ended_message(stage), self.console.said()) from error

    def ended(self):
        return self._process is not None and self._process.poll() is not None

    def wait_interactive(self, keys=0, screen=1, timeout=None):
        """Passes the terminal (keys and screen, descriptors; the caller puts
        it in raw mode) to the console and back (see keyboard.py) until the
        user leaves QEMU, without a limit or for timeout seconds; returns
        QEMU's status, or None when the time ran out (QEMU is stopped)."""
        keyboard.Keyboard(keys, self._process.stdin.fileno()).start()
        copier = threading.Thread(target=keyboard.copy_console,
                                  args=(self._process.stdout.fileno(), screen), daemon=True)
        copier.start()
        try:
            status = self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            status = None
            self.stop()
        copier.join()  # it ends at the console's end, once QEMU is gone
        return status

    def stop(self, timeout=30):
        """Ends QEMU as its monitor's quit does (SIGTERM), so that what the
        guest wrote is on its disks, a qcow2 overlay's tables too (a kill
        loses what QEMU still holds of them); kills it if it has not ended
        within timeout seconds."""
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._kill()

    def send(self, text):
        self._process.stdin.write(text.encode() if isinstance(text, str) else text)
        self._process.stdin.flush()

    def wait_exit(self, stage, timeout):
        try:
            return self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise StageTimeout(stage, timeout, self.console.save_log()) from None

    def end(self, timeout):
        """Gives QEMU timeout seconds to end by itself (a script's reset -s
        powers it off), then kills it: its disks are written no more."""
        try:
            self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            self._kill()

    def kill(self):
        """Ends QEMU at once; the owner's wait sees it gone."""
        self._kill()

    def _kill(self):
        if self._process.poll() is None:
            try:
                if self.terminal:
                    self._process.kill()
                else:
                    os.killpg(self._process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._process.wait()

    def _cleanup(self):
        if self.qmp is not None:
            self.qmp.close()
        if self._listener is not None:
            self._listener.close()
        if self._process is not None:
            self._kill()
        if self._process is not None:
            if self.console is not None:
                # It ends at the pipe's end, now that QEMU is gone: waited
                # for before the pipes close under its threads.
                self.console.join(60)
            for stream in (self._process.stdin, self._process.stdout, self._process.stderr):
                if stream is not None:
                    stream.close()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
