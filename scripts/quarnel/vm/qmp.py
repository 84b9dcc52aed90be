# SPDX-License-Identifier: BSD-2-Clause-Patent
"""QEMU's machine protocol (QMP) on a Unix socket: one JSON object a line,
commands answered in order, events in between."""

import json
import os
import socket
import time
from typing import Any, Callable, Dict, List, Optional, TypeVar

from quarnel.vm import qemu_option
from quarnel.errors import VmError

T = TypeVar("T")


class QmpError(VmError):
    """QEMU refused a command or the connection broke."""


class Listener:
    """The socket QEMU connects to (-chardev socket,path=PATH), made before
    QEMU starts, so there is nothing to poll for. A socket's address holds
    at most 107 bytes, less than a path under a long $TMPDIR: both ends
    reach it through this process's open handle on its folder instead
    (/proc/PID/fd/N/NAME), which is short whatever the folder."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._folder: Optional[int] = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
        self.address = f"/proc/{os.getpid()}/fd/{self._folder}/{os.path.basename(path)}"
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self._socket.bind(self.address)
        except BaseException:
            self._socket.close()
            os.close(self._folder)
            raise
        self._socket.listen(1)

    def argument(self) -> List[str]:
        return ["-chardev", f"socket,id=qmp,path={qemu_option.value(self.address)}",
                "-mon", "chardev=qmp,mode=control"]

    def accept(self, timeout: float, alive: Callable[[], bool]) -> "Qmp":
        """The connection, once QEMU has made it; alive() says whether QEMU
        still runs."""
        deadline = time.monotonic() + timeout
        self._socket.settimeout(0.05)
        while True:
            try:
                connection, _ = self._socket.accept()
            except socket.timeout:
                if not alive():
                    raise QmpError("QEMU ended before it opened its QMP connection") from None
                if time.monotonic() > deadline:
                    raise QmpError(f"QEMU did not open its QMP connection in {timeout:g} s") \
                        from None
                continue
            try:
                return Qmp(connection)
            except BaseException:
                connection.close()
                raise

    def close(self) -> None:
        self._socket.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        if self._folder is not None:
            os.close(self._folder)
            self._folder = None


class Qmp:
    def __init__(self, connection: socket.socket) -> None:
        self._socket = connection
        self._buffer = b""
        self.events: List[Dict[str, Any]] = []
        self._read(10)  # the greeting
        self.execute("qmp_capabilities")

    def _read(self, timeout: float) -> Any:
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise QmpError(f"QEMU did not answer on QMP in {timeout:g} s")
            self._socket.settimeout(left)
            try:
                chunk = self._socket.recv(65536)
            except socket.timeout:
                continue
            except OSError as error:
                raise QmpError(f"QMP connection failed: {error}") from error
            if not chunk:
                raise QmpError("QEMU closed its QMP connection")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command: str, timeout: float = 30, **arguments: Any) -> Any:
        """The command's result; a refusal raises QmpError with QEMU's reason."""
        message: Dict[str, Any] = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        try:
            self._socket.sendall(json.dumps(message).encode() + b"\n")
        except OSError as error:
            raise QmpError(f"QMP connection failed: {error}") from error
        while True:
            reply = self._read(timeout)
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise QmpError(f"QEMU refused {command}: {reply['error'].get('desc')}")
            elif "return" in reply:
                return reply["return"]

    def wait_until(self, predicate: Callable[[], T], what: str, timeout: float,
                   interval: float = 0.01) -> T:
        """Polls predicate() until it returns something true; returns that."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise QmpError(f"{what} did not happen in {timeout:g} s")
            time.sleep(interval)

    def close(self) -> None:
        self._socket.close()
