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
from types import TracebackType
from typing import (IO, Any, BinaryIO, Callable, Dict, Iterable, List, Literal, NoReturn,
                    Optional, Tuple, Type, Union, cast)

from quarnel import children, stopping, temporary
from quarnel.vm import keyboard, qmp
from quarnel.vm.console import Console
from quarnel.vm.machine import Machine
from quarnel.errors import QemuEnded, SetupError, StageTimeout

# A VM's folder is named after its owner, so that a later run can tell the
# folders of runs that died without cleaning up (SIGKILL) from live ones.
FOLDER_PREFIX = "quarnel-vm-"
# What a tool says when there is no QEMU to start.
MISSING = "qemu-system-x86_64 not found; install Debian's 'qemu-system-x86' package"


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

    def __init__(self, machine: Machine, *, echo: Optional[BinaryIO] = None,
                 terminal: bool = False, incoming: Optional[str] = None, control: bool = False,
                 while_starting: Optional[Callable[[str], None]] = None,
                 gdb_stub: Iterable[str] = ()) -> None:
        self.machine = machine
        self.echo = echo
        self.terminal = terminal
        self.incoming = incoming
        self.control = control or incoming is not None
        self.while_starting = while_starting
        self.gdb_stub = list(gdb_stub)
        self.console: Optional[Console] = None
        self.qmp: Optional[qmp.Qmp] = None
        self.folder: Optional[str] = None
        self.started: Optional[float] = None
        self.drive: Optional[str] = None  # the path of the VM's drive, once it has one
        self._process: Optional[subprocess.Popen[bytes]] = None
        self._listener: Optional[qmp.Listener] = None

    @property
    def variables_copy(self) -> str:
        store = self.machine.firmware.store(cast(str, self.folder))
        assert store is not None, "asked of a VM whose firmware keeps a variable store"
        return store

    def __enter__(self) -> "Vm":
        temporary.remove_stale(FOLDER_PREFIX)
        self.folder = tempfile.mkdtemp(prefix=temporary.owner_prefix(FOLDER_PREFIX))
        try:
            self._start()
        except BaseException:
            self._cleanup()
            raise
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> Literal[False]:
        self._cleanup()
        return False

    def _running(self) -> subprocess.Popen[bytes]:
        """QEMU's process, there from _start on."""
        return cast(subprocess.Popen[bytes], self._process)

    def _start(self) -> None:
        folder = cast(str, self.folder)  # made by __enter__
        command = self._command(folder)
        if self.machine.drive is not None and self.machine.drive.has_medium:
            self.drive = self.machine.drive_path(folder)
        if self.incoming is not None:
            # QEMU waits for the load's capabilities, which only QMP sets,
            # before it starts.
            command += ["-incoming", "defer"]
        if self.control:
            self._listener = qmp.Listener(os.path.join(folder, "qmp.socket"))
            command += self._listener.argument()
        # The user's own, as given, after ours.
        command += self.machine.qemu_args.arguments
        # QEMU reads the state from a descriptor of ours: no shell and no
        # cat started for it.
        state = None if self.incoming is None else os.open(self.incoming, os.O_RDONLY)
        self.started = time.monotonic()
        process = self._spawn(command, () if state is None else (state,))
        if self.while_starting is not None:
            self.while_starting(folder)
        if not self.terminal:
            self._read_console(process)
        if self._listener is not None:
            self._connect(self._listener, process, state)

    def _command(self, folder: str) -> List[str]:
        """QEMU's command line for the machine, its console and its gdb stub."""
        command = self.machine.arguments(folder)
        command += ["-serial", "mon:stdio"] if self.terminal else [
            "-serial", "stdio", "-monitor", "none", "-no-reboot"]
        return command + self.gdb_stub

    def _spawn(self, command: List[str], passed: Tuple[int, ...]) -> subprocess.Popen[bytes]:
        """QEMU started, given the descriptors passed, which are closed here
        whatever happens."""
        # A piped VM gets a process group of its own, so that killing it
        # takes all of it; one on the terminal stays in the terminal's
        # foreground group, and its messages go there.
        pipes: Dict[str, Any] = {
            "stdin": subprocess.PIPE, "stdout": subprocess.PIPE} if self.terminal else {
            "stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE,
            "process_group": 0}
        try:
            process = self._process = subprocess.Popen(
                command, preexec_fn=children.die_with_parent(), pass_fds=passed, **pipes)
        except FileNotFoundError as error:
            raise SetupError(MISSING) from error
        finally:
            for descriptor in passed:
                os.close(descriptor)
        return process

    def _read_console(self, process: subprocess.Popen[bytes]) -> None:
        # QEMU's own messages (a KVM failure, say) on a pipe of their
        # own, so that nothing the VM prints can pass for one.
        # Its reader threads are recorded before a signal can unwind
        # the start, so that the cleanup joins them: a daemon thread
        # still reading when the interpreter ends can crash it.
        with stopping.held():
            self.console = Console(cast(IO[bytes], process.stdout).fileno(),
                                   errors=cast(IO[bytes], process.stderr).fileno(),
                                   echo=self.echo,
                                   stops=self.machine.console_stops(),
                                   exit_status=process.poll,
                                   decoder=self.machine.firmware.console_decoder())

    def _connect(self, listener: qmp.Listener, process: subprocess.Popen[bytes],
                 state: Optional[int]) -> None:
        """The QMP connection taken, and a saved VM's state (QEMU's descriptor
        state) loaded through it."""
        try:
            self.qmp = listener.accept(30, lambda: process.poll() is None)
            if state is not None:
                self.qmp.execute("migrate-set-capabilities",
                                 capabilities=self.machine.migration_capabilities())
                # The descriptor's number in QEMU is the one it has here.
                self.qmp.execute("migrate-incoming", uri=f"fd:{state}")
        except qmp.QmpError as error:
            self.raise_ended(error, "starting QEMU")

    def raise_ended(self, error: BaseException, stage: str) -> NoReturn:
        """Raises error, or when QEMU ended (as it does soon after breaking
        its QMP connection) a VmError with its own words."""
        try:
            self._running().wait(2)
        except subprocess.TimeoutExpired:
            raise error from None
        if self.console is not None:
            self.console.join(5)
        console = cast(Console, self.console)  # a piped VM's: no terminal VM here takes QMP
        raise QemuEnded(console.ended_message(stage), console.said()) from error

    def ended(self) -> bool:
        return self._process is not None and self._process.poll() is not None

    def wait_interactive(self, timeout: Optional[float] = None) -> Optional[int]:
        """Passes the terminal (standard input and output; the caller puts
        it in raw mode, keyboard.raw_terminal) to the console and back (see
        keyboard.py) until the user leaves QEMU, without a limit or for
        timeout seconds; returns QEMU's status, or None when the time ran
        out (QEMU is stopped)."""
        process = self._running()
        keyboard.Keyboard(0, cast(IO[bytes], process.stdin).fileno()).start()
        copier = threading.Thread(target=keyboard.copy_console,
                                  args=(cast(IO[bytes], process.stdout).fileno(), 1),
                                  daemon=True)
        copier.start()
        try:
            status: Optional[int] = process.wait(timeout)
        except subprocess.TimeoutExpired:
            status = None
            self.stop()
        copier.join()  # it ends at the console's end, once QEMU is gone
        return status

    def stop(self, timeout: float = 30) -> None:
        """Ends QEMU as its monitor's quit does (SIGTERM), so that what the
        guest wrote is on its disks, a qcow2 overlay's tables too (a kill
        loses what QEMU still holds of them); kills it if it has not ended
        within timeout seconds."""
        process = self._running()
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._kill()

    def send(self, text: Union[str, bytes]) -> None:
        stdin = cast(IO[bytes], self._running().stdin)
        stdin.write(text.encode() if isinstance(text, str) else text)
        stdin.flush()

    def wait_exit(self, stage: str, timeout: float) -> int:
        try:
            return self._running().wait(timeout)
        except subprocess.TimeoutExpired:
            raise StageTimeout(stage, timeout, cast(Console, self.console).save_log()) from None

    def end(self, timeout: float) -> None:
        """Gives QEMU timeout seconds to end by itself (a script's reset -s
        powers it off), then kills it: its disks are written no more."""
        try:
            self._running().wait(timeout)
        except subprocess.TimeoutExpired:
            self._kill()

    def kill(self) -> None:
        """Ends QEMU at once; the owner's wait sees it gone."""
        self._kill()

    def _kill(self) -> None:
        process = self._running()
        if process.poll() is None:
            try:
                if self.terminal:
                    process.kill()
                else:
                    os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()

    def _cleanup(self) -> None:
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
