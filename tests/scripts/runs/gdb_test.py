#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/run --gdb without a VM: the built debug twin holds the image's
code and data, section for section, and a twin that differs is refused; the
debug support tables are read as firmware lays them out; a port that is
taken, or no port, is refused before any VM starts."""

import os
import socket
import struct
import sys
import unittest

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from images import application, debug_twin  # noqa: E402
from run_fixture import Fixture  # noqa: E402
from quarnel.images import pe  # noqa: E402
from quarnel.runs import gdb  # noqa: E402


def changed(data, offset):
    copy = bytearray(data)
    copy[offset] ^= 0xFF
    return bytes(copy)


class Twin(unittest.TestCase):
    def test_the_built_twin_is_the_image_with_dwarf(self):
        image, twin = application(), debug_twin()
        gdb.check_twin(image, twin, "twin")
        ours, theirs = pe.sections(image), pe.sections(twin)
        for name, (address, data) in ours.items():
            self.assertEqual(theirs[name][0], address, name)
        self.assertTrue({".debug_info", ".debug_line", ".debug_abbrev"} <= set(theirs))
        self.assertEqual(pe.entry_point(image), pe.entry_point(twin))
        self.assertEqual(pe.image_base(image), pe.image_base(twin))

    def test_a_twin_that_differs_is_refused(self):
        image, twin = application(), debug_twin()
        text_at = struct.unpack_from("<I", twin, twin.index(b".text\0") + 20)[0]
        directory, _ = pe.debug_directory(image)
        text_address = pe.sections(image)[".text"][0]
        cases = [
            ("a code byte", changed(twin, text_at + 16), "the bytes of .text"),
            ("the last byte before the debug directory",
             changed(twin, text_at + directory - text_address - 1), "the bytes of .text"),
            ("the image itself", image, "no DWARF sections"),
            ("another image's twin", changed(twin, twin.index(b".reloc\0") + 12),
             "no section .reloc at"),
        ]
        for what, data, message in cases:
            with self.subTest(what), self.assertRaisesRegex(gdb.SetupError, message):
                gdb.check_twin(image, data, "twin")

    def test_the_debug_directory_alone_may_differ(self):
        image, twin = application(), debug_twin()
        directory, size = pe.debug_directory(twin)
        text_at = struct.unpack_from("<I", twin, twin.index(b".text\0") + 20)[0]
        offset = text_at + directory - pe.sections(twin)[".text"][0]
        gdb.check_twin(image, changed(twin, offset + size - 1), "twin")


class Memory:
    """A stand-in for gdb.Stub over a sparse physical memory: bytes at
    addresses, anything else unreadable."""

    def __init__(self):
        self.bytes = {}

    def put(self, address, data):
        for offset, byte in enumerate(data):
            self.bytes[address + offset] = byte

    def read(self, address, size):
        if all(address + offset in self.bytes for offset in range(size)):
            return bytes(self.bytes[address + offset] for offset in range(size))
        return None

    def read_u64(self, address):
        data = self.read(address, 8)
        return None if data is None else struct.unpack("<Q", data)[0]


SYSTEM_TABLE, CONFIGURATION, HEADER, ARRAY = 0x7F00000, 0x7F01000, 0x7F02000, 0x7F03000
LOADED = 0x7E00000  # where the fake firmware keeps image n's entries: LOADED + 0x100 * n


def firmware_memory(pointer_at=0x7C00000, guids=(gdb.DEBUG_IMAGE_INFO_TABLE_GUID,),
                    ram_mib=128):
    """The UEFI Specification's debug support tables as firmware lays them
    out: the system table pointer, the system table with a configuration
    table, and an empty debug image table."""
    memory = Memory()
    for boundary in range(0, ram_mib << 20, 4 << 20):
        memory.put(boundary, bytes(8))
    memory.put(pointer_at, struct.pack("<QQ", gdb.SYSTEM_TABLE_POINTER_SIGNATURE, SYSTEM_TABLE))
    memory.put(SYSTEM_TABLE, struct.pack("<Q", gdb.SYSTEM_TABLE_SIGNATURE))
    memory.put(SYSTEM_TABLE + gdb.TABLE_ENTRIES_OFFSET, struct.pack("<QQ", len(guids),
                                                                    CONFIGURATION))
    for number, guid in enumerate(guids):
        memory.put(CONFIGURATION + 24 * number, guid + struct.pack("<Q", HEADER + number))
    set_images(memory, [])
    return memory


def set_images(memory, bases, status=0):
    """The debug image table with an entry for each base (None: a removed
    image's empty slot)."""
    memory.put(HEADER, struct.pack("<IIQ", status, len(bases), ARRAY))
    for number, base in enumerate(bases):
        entry = 0 if base is None else LOADED + 0x100 * number
        memory.put(ARRAY + 8 * number, struct.pack("<Q", entry))
        if base is not None:
            loaded = entry + 0x40
            memory.put(entry, struct.pack("<IIQ", gdb.IMAGE_INFO_TYPE_NORMAL, 0, loaded))
            memory.put(loaded + gdb.IMAGE_BASE_OFFSET, struct.pack("<Q", base))


class Tables(unittest.TestCase):
    def test_the_table_is_found_through_the_system_table_pointer(self):
        other = bytes(16)
        cases = [  # (what, the VM's RAM in MiB, memory, the header found)
            ("at the top boundary of RAM", 128, firmware_memory(pointer_at=0x7C00000), HEADER),
            ("lower down", 128, firmware_memory(pointer_at=0x400000), HEADER),
            ("after another configuration table", 128,
             firmware_memory(guids=(other, gdb.DEBUG_IMAGE_INFO_TABLE_GUID)), HEADER + 1),
            ("not installed yet", 128, firmware_memory(guids=(other,)), None),
            # Above the RAM the run gave the VM: flash or nothing, never looked at.
            ("above the RAM", 64, firmware_memory(pointer_at=0x7C00000), None),
        ]
        for what, ram_mib, memory, found in cases:
            with self.subTest(what):
                self.assertEqual(gdb.TableFinder(ram_mib << 20).find(memory), found)

    def test_each_image_counts_once_when_it_comes(self):
        memory = firmware_memory()
        table = gdb.ImageTable(HEADER)
        steps = [
            ("drivers loaded before", [0x1000, 0x2000], [0x1000, 0x2000]),
            ("nothing new", [0x1000, 0x2000], []),
            ("an update in progress", [0x1000, 0x2000, 0x3000], None),
            ("one more", [0x1000, 0x2000, 0x3000], [0x3000]),
            ("one removed", [0x1000, None, 0x3000], []),
            # The slot taken again, by an entry at the same address.
            ("a new one in the removed one's slot", [0x1000, 0x5000, 0x3000], [0x5000]),
        ]
        for what, bases, new in steps:
            with self.subTest(what):
                set_images(memory, bases, gdb.UPDATE_IN_PROGRESS if new is None else 0)
                self.assertEqual(table.new_bases(memory), new)


class Options(Fixture):
    PREFIX = "gdb-test-"

    def test_refused_before_any_vm(self):
        self.path("Quarnel.debug.efi", debug_twin())
        with socket.socket() as taken:
            taken.bind((gdb.HOST, 0))
            taken.listen()
            port = taken.getsockname()[1]
            see = "; see 'scripts/run --help'\n"
            no_twin = self.path("Other.efi", application())
            cases = [
                ([f"--gdb={port}"], f"run: --gdb: port {port} of 127.0.0.1 cannot be used for "
                 "QEMU's gdb stub: Address already in use; name another with --gdb=PORT\n"),
                (["--gdb=0"], "run: argument --gdb: '0' is not a port number (1 to 65535)" + see),
                (["--gdb=65536"], "run: argument --gdb: '65536' is not a port number (1 to "
                 "65535)" + see),
                (["--gdb=12a"], "run: argument --gdb: '12a' is not a port number (1 to 65535)"
                 + see),
                (["--gdb=", "--accel", "tcg"],
                 "run: argument --gdb: '' is not a port number (1 to 65535)" + see),
                (["--gdb=١٢٣٤"], "run: argument --gdb: '١٢٣٤' is not a port number (1 to "
                 "65535)" + see),
                (["--gdb", "--firmware", "u-boot"], "run: --gdb runs on OVMF only: it finds "
                 "the image through the firmware's debug image table\n"),
                (["--gdb", "--qemu-arg=-s"], "run: --qemu-arg: -s cannot be used with --gdb, "
                 "which gives QEMU its gdb stub and holds the VM for it\n"),
                (["--gdb", "--qemu-arg=-gdb", "--qemu-arg=tcp::9"], "run: --qemu-arg: -gdb "
                 "cannot be used with --gdb, which gives QEMU its gdb stub and holds the VM for "
                 "it\n"),
                (["--gdb", "--interactive"], "run: --gdb holds the image the run starts; "
                 "under --interactive the shell's user starts it\n"),
                (["--gdb", "--image", no_twin],
                 f"run: --gdb: no debug twin {self.folder}/Other.debug.efi for {no_twin}: "
                 "No such file or directory (the build writes one beside each image it "
                 "links)\n"),
            ]
            # A folder of any name holds the image; a line break would end
            # the command file's line.
            os.mkdir(self.path("a\nshell"))
            newline = self.path("a\nshell/Quarnel.efi", application())
            cases.append((["--gdb", "--image", newline],
                          "run: --gdb: the debug twin's path "
                          f"{newline[:-4] + '.debug.efi'!r} holds a control character\n"))
            for argv, message in cases:
                with self.subTest(argv):
                    status, error = self.main(["--image", self.image, *argv], tty=True)
                    self.assertEqual((status, error), (100, message))

    def test_a_port_nobody_listens_on_gets_as_far_as_the_vm(self):
        self.path("Quarnel.debug.efi", debug_twin())
        for what, port in (("never used", free_port()), ("a session just ended", used_port())):
            with self.subTest(what):
                self.assertEqual(self.main(["--image", self.image, f"--gdb={port}"])[0], "VM")


def free_port():
    with socket.socket() as probe:
        probe.bind((gdb.HOST, 0))
        return probe.getsockname()[1]


def used_port():
    """A port whose listener (with SO_REUSEADDR, as QEMU's stub has it) is
    gone after a connection it closed first: the connection stays in
    TIME_WAIT there, as after a run's debugging session."""
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((gdb.HOST, 0))
        listener.listen()
        port = listener.getsockname()[1]
        with socket.create_connection((gdb.HOST, port)) as client:
            accepted, _ = listener.accept()
            accepted.close()
            client.recv(1)
    return port


if __name__ == "__main__":
    unittest.main()
