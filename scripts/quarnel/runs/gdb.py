# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/run --gdb: the VM waits for gdb at the image's entry point.

QEMU's gdb stub listens on a port of localhost. Before the run's script
starts the image, the run itself talks to the stub (GDB remote serial
protocol) and finds the firmware's debug support tables (UEFI
Specification, "Debug Support": EFI_SYSTEM_TABLE_POINTER on a 4 MiB boundary,
the system table's EFI_DEBUG_IMAGE_INFO_TABLE). It watches the table's
UpdateStatus, which the firmware writes whenever it adds an image; once the
image whose headers are the run's image's is in it, it puts a breakpoint on
that image's entry point, and when the VM stops there it writes a gdb
command file that connects to the stub and loads the debug twin's symbols
at that image's base, and leaves the stub without letting the VM go on
(QEMU lets a VM go on when its debugger detaches, not when it disconnects).
So the address is the one the firmware loaded the image at, read in the VM.
"""

import os
import re
import shlex
import socket
import struct
import threading
import time
from typing import List, Optional, cast

from quarnel.images import pe
from quarnel.vm.qemu import Vm
from quarnel.errors import SetupError, VmError
from quarnel.notes import say

DEFAULT_PORT = 1234  # QEMU's -s
HOST = "127.0.0.1"
# Seconds gdb waits for an answer of the stub (see Gate.commands).
REMOTE_TIMEOUT = 30
# The twin's name beside its image: Quarnel.efi, Quarnel.debug.efi.
TWIN_SUFFIX = ".debug.efi"
# How often the run looks for the tables while the firmware boots.
POLL_INTERVAL = 0.05
# One answer of the stub while the VM is stopped.
ANSWER_TIMEOUT = 10

# UEFI Specification, EFI_SYSTEM_TABLE_POINTER: "IBI SYST" on a 4 MiB
# boundary, as high as possible in memory below 4 GiB.
SYSTEM_TABLE_POINTER_SIGNATURE = 0x5453595320494249
SYSTEM_TABLE_POINTER_ALIGNMENT = 4 << 20
SYSTEM_TABLE_SIGNATURE = 0x5453595320494249  # EFI_SYSTEM_TABLE_SIGNATURE, the same
# EFI_SYSTEM_TABLE: NumberOfTableEntries, ConfigurationTable (see
# Kit/Include/Uefi/SystemTable.h); an EFI_CONFIGURATION_TABLE is a GUID and a pointer.
TABLE_ENTRIES_OFFSET = 104
CONFIGURATION_TABLE_OFFSET = 112
CONFIGURATION_ENTRY_SIZE = 24
# EFI_DEBUG_IMAGE_INFO_TABLE_GUID, 49152E77-1ADA-4764-B7A2-7AFEFED95E8B, as it
# is in memory.
DEBUG_IMAGE_INFO_TABLE_GUID = bytes.fromhex("772E1549DA1A6447B7A27AFEFED95E8B")
# EFI_DEBUG_IMAGE_INFO_TABLE_HEADER: UpdateStatus (UINT32), TableSize
# (UINT32, entries), EfiDebugImageInfoTable (a pointer to an array of pointers).
UPDATE_IN_PROGRESS = 1  # EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS
IMAGE_INFO_TYPE_NORMAL = 1  # EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL
# EFI_DEBUG_IMAGE_INFO_NORMAL: ImageInfoType, LoadedImageProtocolInstance at 8.
LOADED_IMAGE_OFFSET = 8
# EFI_LOADED_IMAGE_PROTOCOL: ImageBase at 64, ImageSize at 72.
IMAGE_BASE_OFFSET = 64
# rip's place among QEMU's x86-64 registers.
RIP = 16
# A stop reply: a signal (S, T), or the VM's end (W).
STOP_REPLY = re.compile(r"[STW][0-9a-fA-F]{2}")


def parse_port(text: str) -> int:
    """The port of --gdb=PORT (argparse type): 1..65535, decimal."""
    if not text.isascii() or not text.isdigit() or not 1 <= int(text) <= 65535:
        raise ValueError(text)
    return int(text)


def check_port_free(port: int) -> None:
    """SetupError when another program listens on port of localhost, or it
    cannot be taken; the port is free again on return, for QEMU."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        # As QEMU binds it: the last debugging session's connections, in
        # TIME_WAIT for a minute, do not keep the port from the next run.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((HOST, port))
        except OSError as error:
            raise SetupError(f"--gdb: port {port} of {HOST} cannot be used for QEMU's gdb "
                             f"stub: {error.strerror}; name another with --gdb=PORT") from None


def check_twin(image: bytes, twin: bytes, name: str) -> None:
    """SetupError unless twin holds image's code and data: each of image's
    sections at the same address with the same bytes, but for the debug
    directories (the twin's names its debug information too)."""
    ours, theirs = pe.sections(image), pe.sections(twin)
    skipped = [pe.debug_directory(data) for data in (image, twin)]
    for section, (address, data) in ours.items():
        if section not in theirs or theirs[section][0] != address:
            raise SetupError(f"--gdb: {name} has no section {section} at 0x{address:X} as "
                             "the image has: it is not the image's debug twin; rebuild both")
        other = theirs[section][1]
        kept = [offset for offset in range(len(data)) if not any(
            at <= address + offset < at + size for at, size in skipped)]
        if len(other) < len(data) or any(other[offset] != data[offset] for offset in kept):
            raise SetupError(f"--gdb: the bytes of {section} in {name} are not the image's: "
                             "it is not the image's debug twin; rebuild both")
    if not any(section.startswith(".debug_") for section in theirs):
        raise SetupError(f"--gdb: {name} has no DWARF sections (.debug_*): it is not a "
                         "debug twin")


def twin_path(image_path: str) -> str:
    stem = image_path[:-4] if image_path.lower().endswith(".efi") else image_path
    return stem + TWIN_SUFFIX


def read_twin(image_path: str, image: bytes) -> str:
    """The debug twin beside image_path, checked against image."""
    path = twin_path(image_path)
    if any(ord(character) < 0x20 or ord(character) == 0x7F for character in path):
        # The path goes into a gdb command file, a line of it.
        raise SetupError(f"--gdb: the debug twin's path {path!r} holds a control character")
    try:
        with open(path, "rb") as file:
            twin = file.read()
    except OSError as error:
        raise SetupError(f"--gdb: no debug twin {path} for {image_path}: {error.strerror} "
                         "(the build writes one beside each image it links)") from None
    try:
        check_twin(image, twin, path)
    except (struct.error, IndexError):
        raise SetupError(f"--gdb: {path} is not a PE/COFF image") from None
    return path


class StubError(VmError):
    """The gdb stub answered what a stub does not, or went away."""


class Stub:
    """A connection to QEMU's gdb stub, in the protocol's acknowledged mode
    (which the next debugger starts in too)."""

    def __init__(self, port: int, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.socket = socket.create_connection((HOST, port), timeout=ANSWER_TIMEOUT)
                # Small packets, each waiting for its answer: Nagle's delay
                # would cost every one of them tens of milliseconds.
                self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                break
            except OSError as error:
                if time.monotonic() > deadline:
                    raise StubError(f"QEMU's gdb stub on port {port} did not answer: "
                                    f"{error.strerror}") from None
                time.sleep(0.01)
        self.pending = b""

    def close(self) -> None:
        self.socket.close()

    def _read(self, timeout: Optional[float]) -> None:
        self.socket.settimeout(timeout)
        try:
            data = self.socket.recv(4096)
        except socket.timeout:
            raise StubError("QEMU's gdb stub did not answer") from None
        except OSError as error:
            raise StubError(f"QEMU's gdb stub went away: {error.strerror}") from None
        if not data:
            raise StubError("QEMU's gdb stub closed the connection (QEMU ended)")
        self.pending += data

    def _send(self, payload: str) -> None:
        checksum = sum(payload.encode()) & 0xFF
        self.socket.sendall(f"${payload}#{checksum:02x}".encode())

    def receive(self, timeout: Optional[float] = ANSWER_TIMEOUT) -> str:
        """The next packet's payload, acknowledged; None for no limit."""
        while True:
            start = self.pending.find(b"$")
            if start >= 0:
                end = self.pending.find(b"#", start)
                if end >= 0 and len(self.pending) >= end + 3:
                    payload = self.pending[start + 1:end]
                    self.pending = self.pending[end + 3:]
                    self.socket.sendall(b"+")
                    return payload.decode("ascii", "replace")
            self._read(timeout)

    def command(self, payload: str) -> str:
        """The answer to payload. A stop reply before it is an old one: QEMU
        sends one when a debugger's connection stops the VM, besides its
        answer to '?'."""
        self._send(payload)
        while STOP_REPLY.match(answer := self.receive()):
            pass
        return answer

    def sync(self) -> None:
        """Reads past the stop replies sent before (one comes with the
        connection's stop)."""
        self.command("qAttached")

    def interrupt(self) -> str:
        self.socket.sendall(b"\x03")
        return self.receive()

    def resume(self) -> None:
        """Lets the VM go on; its next stop is receive()'s."""
        self._send("c")

    def read(self, address: int, size: int) -> Optional[bytes]:
        """size bytes at address, or None where nothing can be read."""
        answer = self.command(f"m{address:x},{size:x}")
        if answer.startswith("E") or len(answer) != 2 * size:
            return None
        return bytes.fromhex(answer)

    def read_u64(self, address: int) -> Optional[int]:
        data = self.read(address, 8)
        return None if data is None else struct.unpack("<Q", data)[0]

    def rip(self) -> int:
        """The instruction pointer, from the g packet: the 16 general
        registers, then rip, 8 bytes each (QEMU's x86-64 layout; p is
        refused before a debugger has taken QEMU's target description)."""
        registers = self.command("g")
        try:
            return struct.unpack_from("<Q", bytes.fromhex(registers), RIP * 8)[0]
        except (ValueError, struct.error):
            raise StubError(f"QEMU's gdb stub answered g with '{registers[:40]}'") from None

    def expect_ok(self, payload: str, what: str) -> None:
        answer = self.command(payload)
        if answer != "OK":
            raise StubError(f"QEMU's gdb stub refused {what} ('{payload}': '{answer}')")


class TableFinder:
    """Finds EFI_DEBUG_IMAGE_INFO_TABLE_HEADER while the firmware boots. The
    pointer is in RAM: only the 4 MiB boundaries below the VM's RAM size (or
    4 GiB) are looked at, since early in a boot the rest reads as flash or
    unassigned memory rather than failing; one that cannot be read is tried
    once."""

    def __init__(self, ram_size: int) -> None:
        top = min(ram_size, 1 << 32) // SYSTEM_TABLE_POINTER_ALIGNMENT
        self.candidates = [number * SYSTEM_TABLE_POINTER_ALIGNMENT
                           for number in reversed(range(top))]

    def find(self, stub: Stub) -> Optional[int]:
        """The table header's address, or None while there is none yet."""
        readable = []
        found = None
        for address in self.candidates:
            signature = stub.read_u64(address)
            if signature is None:
                continue
            readable.append(address)
            if found is None and signature == SYSTEM_TABLE_POINTER_SIGNATURE:
                found = self._table(stub, stub.read_u64(address + 8))
        self.candidates = readable
        return found

    @staticmethod
    def _table(stub: Stub, system_table: Optional[int]) -> Optional[int]:
        if system_table is None or stub.read_u64(system_table) != SYSTEM_TABLE_SIGNATURE:
            return None
        count = stub.read_u64(system_table + TABLE_ENTRIES_OFFSET)
        entries = stub.read_u64(system_table + CONFIGURATION_TABLE_OFFSET)
        if count is None or entries is None or not 0 < count <= 1024:
            return None
        table = stub.read(entries, count * CONFIGURATION_ENTRY_SIZE) or b""
        for offset in range(0, len(table), CONFIGURATION_ENTRY_SIZE):
            if table[offset:offset + 16] == DEBUG_IMAGE_INFO_TABLE_GUID:
                return struct.unpack_from("<Q", table, offset + 16)[0]
        return None


class ImageTable:
    """The firmware's EFI_DEBUG_IMAGE_INFO_TABLE at header: the images that
    came into it since the last look. Each look reads the array of entries
    and only the entries that changed since, so that the firmware's many
    drivers loading during a cold boot cost little each."""

    def __init__(self, header: int) -> None:
        self.header = header
        self.slots: List[int] = []

    def new_bases(self, stub: Stub) -> Optional[List[int]]:
        """The ImageBase of each image added since the last call, or None
        while an update is in progress."""
        data = stub.read(self.header, 16)
        if data is None:
            raise StubError(f"the debug image table at 0x{self.header:X} cannot be read")
        status, size, array = struct.unpack("<IIQ", data)
        if status & UPDATE_IN_PROGRESS:
            return None
        pointers = stub.read(array, 8 * size) if size else b""
        slots = [entry for (entry,) in struct.iter_unpack("<Q", pointers or b"")]
        added = [entry for number, entry in enumerate(slots)
                 if entry and (number >= len(self.slots) or self.slots[number] != entry)]
        self.slots = slots
        bases = []
        for entry in added:
            normal = stub.read(entry, 16)
            if normal is None or struct.unpack_from("<I", normal)[0] != IMAGE_INFO_TYPE_NORMAL:
                continue
            loaded = struct.unpack_from("<Q", normal, LOADED_IMAGE_OFFSET)[0]
            base = stub.read_u64(loaded + IMAGE_BASE_OFFSET) if loaded else None
            if base:
                bases.append(base)
        return bases


class Gate:
    """Holds the VM at the image's entry point for gdb (see the module's
    comment). arm() before the VM can start the image; the rest happens in a
    thread of its own while the run reads the console as usual."""

    def __init__(self, port: int, *, image: bytes, image_name: str,
                 twin: str) -> None:
        self.port = port
        self.image = image
        self.image_name = image_name
        self.twin = twin
        self.headers_size, self.without_base = pe.headers(image)
        self.headers = self.without_base(image)
        self.command_file: Optional[str] = None
        # What ended the VM, when the image could not be held.
        self.failure: Optional[VmError] = None

    def qemu_arguments(self) -> List[str]:
        return ["-gdb", f"tcp:{HOST}:{self.port}"]

    def arm(self, vm: Vm, timeout: float) -> None:
        """Connects to the VM's stub (which stops it), waits for the debug
        image table (polling while the firmware boots) and watches it; the
        VM goes on."""
        stub = Stub(self.port, timeout)
        try:
            deadline = time.monotonic() + timeout
            stub.sync()
            # The tables' addresses are physical (EFI_PHYSICAL_ADDRESS); the
            # firmware need not map every page of them.
            stub.expect_ok("Qqemu.PhyMemMode:1", "physical memory access")
            finder = TableFinder(vm.machine.memory_mib << 20)
            while (header := finder.find(stub)) is None:
                if time.monotonic() > deadline:
                    raise VmError(f"--gdb: the firmware showed no debug image table "
                                  f"(EFI_DEBUG_IMAGE_INFO_TABLE) in {timeout:g} s")
                stub.resume()
                time.sleep(POLL_INTERVAL)
                stub.interrupt()
            table = ImageTable(header)
            table.new_bases(stub)  # those loaded so far are not the image
            stub.expect_ok(f"Z2,{header:x},4", "a write watchpoint on the debug image table")
            stub.resume()
        except BaseException:
            stub.close()
            raise
        threading.Thread(target=self._watch, args=(vm, stub, table), daemon=True).start()

    def _watch(self, vm: Vm, stub: Stub, table: ImageTable) -> None:
        try:
            self._hold(vm, stub, table)
        except StubError:
            pass  # QEMU ended: the run sees that itself
        except Exception as error:  # noqa: BLE001 - any of them leaves the VM stopped for good
            # Nobody would ever let this VM go on: it goes, and the run says why.
            self.failure = error if isinstance(error, VmError) else VmError(
                f"--gdb: the image's load could not be followed: {error}")
            vm.kill()
        finally:
            stub.close()

    def _hold(self, vm: Vm, stub: Stub, table: ImageTable) -> None:
        """From the VM going on after arm() to its stop at the image's entry."""
        while True:
            stub.receive(None)
            base = self._our_base(stub, table)
            if base is not None:
                break
            stub.resume()
        stub.expect_ok(f"z2,{table.header:x},4", "removing the watchpoint")
        entry = base + pe.entry_point(self.image)
        stub.expect_ok(f"Z0,{entry:x},1", "a breakpoint on the image's entry point")
        stub.resume()
        stub.receive(None)
        pc = stub.rip()
        if pc != entry:
            raise VmError(f"--gdb: the VM stopped at 0x{pc:X}, not at {self.image_name}'s "
                          f"entry point 0x{entry:X}")
        stub.expect_ok(f"z0,{entry:x},1", "removing the breakpoint")
        # gdb reads the image's memory through the page tables, as its code does.
        stub.expect_ok("Qqemu.PhyMemMode:0", "virtual memory access")
        self.command_file = os.path.join(cast(str, vm.folder), "quarnel.gdb")  # the VM runs
        with open(self.command_file, "w", encoding="utf-8") as file:
            file.write(self.commands(base))
        say(f"{self.image_name} is loaded at 0x{base:X} and waits at its entry point for "
            f"gdb on {HOST}:{self.port}; debug it with: gdb -x {shlex.quote(self.command_file)}")

    def _our_base(self, stub: Stub, table: ImageTable) -> Optional[int]:
        for base in table.new_bases(stub) or ():
            copied = stub.read(base, self.headers_size)
            if copied is not None and self.without_base(copied) == self.headers:
                return base
        return None

    def commands(self, base: int) -> str:
        """The gdb command file: connect, and the twin's symbols at base
        (-readnow: gdb finds main, inlined into the kit's start-up, only in
        fully read symbols)."""
        offset = base - pe.image_base(self.image)
        twin = self.twin.replace("\\", "\\\\").replace('"', '\\"')
        return (f"# {self.image_name} in the VM of scripts/run, loaded at 0x{base:X}\n"
                "set confirm off\n"
                f'add-symbol-file "{twin}" -readnow -o {offset:#x}\n'
                "set confirm on\n"
                # QEMU's stub answers from its main loop, which a loaded host
                # can hold up past gdb's 2 s default: gdb then gives up on
                # the packet and the session goes with it.
                f"set remotetimeout {REMOTE_TIMEOUT}\n"
                f"target remote {HOST}:{self.port}\n")
