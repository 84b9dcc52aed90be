#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/run --gdb without a VM: the built debug twin holds the image's
code and data, section for section, and a twin that differs is refused; a
port that is taken, or no port, is refused before any VM starts."""

import os
import socket
import struct
import unittest

from images import application, debug_twin
from run_test import Fixture
from quarnel import gdb  # noqa: E402


def changed(data, offset):
    copy = bytearray(data)
    copy[offset] ^= 0xFF
    return bytes(copy)


class Twin(unittest.TestCase):
    def test_the_built_twin_is_the_image_with_dwarf(self):
        image, twin = application(), debug_twin()
        gdb.check_twin(image, twin, "twin")
        ours, theirs = gdb.sections(image), gdb.sections(twin)
        for name, (address, data) in ours.items():
            self.assertEqual(theirs[name][0], address, name)
        self.assertTrue({".debug_info", ".debug_line", ".debug_abbrev"} <= set(theirs))
        self.assertEqual(gdb.entry_point(image), gdb.entry_point(twin))
        self.assertEqual(gdb.image_base(image), gdb.image_base(twin))

    def test_a_twin_that_differs_is_refused(self):
        image, twin = application(), debug_twin()
        text_at = struct.unpack_from("<I", twin, twin.index(b".text\0") + 20)[0]
        directory, _ = gdb.debug_directory(image)
        text_address = gdb.sections(image)[".text"][0]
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
        directory, size = gdb.debug_directory(twin)
        text_at = struct.unpack_from("<I", twin, twin.index(b".text\0") + 20)[0]
        offset = text_at + directory - gdb.sections(twin)[".text"][0]
        gdb.check_twin(image, changed(twin, offset + size - 1), "twin")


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
