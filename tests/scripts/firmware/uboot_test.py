#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""U-Boot's side of a run, on console bytes recorded from Debian's U-Boot
2023.01 ROM in QEMU: the typed line, the prompt, statuses and failures, and
the application's own bytes back from U-Boot's CR CR LF."""

import os
import sys
import unittest

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import ROOT  # noqa: E402
from quarnel.firmware import uboot  # noqa: E402
from quarnel.vm import machine  # noqa: E402
from quarnel.errors import SetupError  # noqa: E402

# A whole recorded run: QEMU started, the countdown stopped, the line of
# command_line(script="run.nsh", shell="Shell.efi") typed, a script that
# runs the image and echoes "status %lasterror%", and U-Boot's reset.
with open(os.path.join(ROOT, "tests", "scripts", "firmware", "uboot-run.console"),
          "rb") as _file:
    RUN = _file.read()
# Recorded: the image that fails, as the shell's command line.
FAILED = b"Booting /Shell.efi\r\n\x1b[0;37;40m## Application failed, r = 21\r\nresetting ...\r\n"


class CommandLine(unittest.TestCase):
    def test_the_line_typed_for_a_run(self):
        # This line, typed at the prompt, ran the shell and the script (measured).
        self.assertEqual(
            uboot.command_line(script="startup.nsh", shell="Shell.efi"),
            "virtio scan && load virtio 0 ${kernel_addr_r} 'Shell.efi' && setenv bootargs "
            "'Shell.efi -nostartup -noversion -exit fs0:\\\\startup.nsh' && "
            "bootefi ${kernel_addr_r}; reset")
        for disk, start in [("ahci", "scsi scan && load scsi 0 "),
                            ("ehci", "usb start && load usb 0 ")]:
            with self.subTest(disk=disk):
                self.assertTrue(uboot.command_line(script="a/b.nsh", shell="Shell.efi",
                                                   disk=disk).startswith(start))
        self.assertIn("fs0:\\\\a\\\\b.nsh'",
                      uboot.command_line(script="a/b.nsh", shell="Shell.efi"))

    def test_quote(self):
        # What U-Boot's printenv showed for each typed form.
        cases = [("p\\q", "'p\\\\q'"), ("p'q", "'p'\\''q'"), ("$arch", "'$arch'"),
                 ("x;y", "'x;y'"), ("", "''")]
        for word, typed in cases:
            with self.subTest(word=word):
                self.assertEqual(uboot.quote(word), typed)

    def test_refused(self):
        for word in ["a\rb", "a\tb", "\x7f", "é"]:
            with self.subTest(word=word), self.assertRaises(SetupError):
                uboot.quote(word)
        with self.assertRaisesRegex(SetupError, "at most 511"):
            uboot.command_line(script="x" * 400, shell="Shell.efi")

    def test_an_image_without_load_options(self):
        # Typed, this started Quarnel.efi itself: "## Application failed, r = 3".
        self.assertEqual(uboot.boot_line(image="Quarnel.efi"),
                         "virtio scan && load virtio 0 ${kernel_addr_r} 'Quarnel.efi' && "
                         "bootefi ${kernel_addr_r}; reset")

    def test_the_machine_has_the_rom_and_the_disk_at_a_probed_slot(self):
        rom = machine.Machine(firmware=uboot.UbootRom(disk="ahci"))
        self.assertEqual(rom.firmware.drives("/unused"), ["-bios", uboot.ROM])
        self.assertEqual(rom.drive_devices("drive"),
                         ["-device", "ahci,id=uboot-ahci,addr=0x5",
                          "-device", "ide-hd,drive=drive,bus=uboot-ahci.0"])
        self.assertNotIn("pflash", " ".join(rom.layout()))
        with self.assertRaisesRegex(SetupError, "xHCI"):
            machine.describe(firmware=uboot.UbootRom(), usb=True)

    def test_boot_script_is_what_mkimage_makes(self):
        # SOURCE_DATE_EPOCH=0 mkimage -A x86 -O linux -T script -C none -n quarnel
        made = bytes.fromhex(
            "27051956 8e1a3308 00000000 00000010 00000000 00000000 d9340162 05030600"
            "7175 6172 6e65 6c00" + "00" * 24 + "00000008 00000000 6563686f 2068690a")
        self.assertEqual(uboot.boot_script("echo hi\n"), made)


class Console(unittest.TestCase):
    def test_patterns_on_recorded_output(self):
        self.assertLess(uboot.AUTOBOOT.search(RUN).end(), RUN.index(b"=> virtio scan"))
        typed = RUN.index(b"=> ") + 3
        self.assertTrue(uboot.PROMPT.search(RUN[:typed]))
        self.assertIsNone(uboot.PROMPT.search(RUN[:typed + 1]))
        line = uboot.command_line(script="run.nsh", shell="Shell.efi")
        self.assertIn(line.encode() + b"\r\n", RUN)
        self.assertEqual(uboot.BOOTING.search(RUN).group(1), b"Shell.efi")
        self.assertEqual(uboot.status(uboot.APP_FAILED.search(FAILED)), 0x8000000000000015)
        self.assertEqual(uboot.RESETTING.search(RUN).end(), len(RUN))
        self.assertEqual(uboot.LOAD_FAILED.search(b"Failed to load 'nothere.efi'\r\n").group(1),
                         b"nothere.efi")
        self.assertEqual(uboot.NO_IMAGE.search(b"No UEFI binary known at 0x1000000\r\n")
                         .group(1), b"0x1000000")
        self.assertEqual(len(uboot.BANNER.findall(
            b"U-Boot SPL 2023.01+dfsg-2+deb12u3 (Jun 22)\r\nBooting /trunc.efi\r\n\r\n"
            b"U-Boot SPL 2023.01+dfsg-2+deb12u3 (Jun 22)\r\n")), 2)

    def test_patterns_and_failures_on_the_decoded_console(self):
        decoded = uboot.decode(RUN)
        self.assertEqual(uboot.BOOTING.search(decoded).group(1), b"Shell.efi")
        self.assertIsNotNone(uboot.RESETTING.search(decoded))
        cases = [(b"Failed to load 'Shell.efi'\r\n", "could not load"),
                 (b"No UEFI binary known at 0x1000000\r\n", "no UEFI image"),
                 (FAILED, "ended early ('## Application failed, r = 21')")]
        for console, said in cases:
            for shown in (console, uboot.decode(console)):
                with self.subTest(console=shown):
                    self.assertIn(said, uboot.failure(shown))
        self.assertIsNone(uboot.failure(decoded[:decoded.index(b"## Application")]))

    def test_decode_gives_the_applications_bytes(self):
        cases = [(b"Couldn't find PCIIO Protocol\r\r\n", b"Couldn't find PCIIO Protocol\r\n"),
                 (b"a\r\nb", b"a\nb"),        # the application's own LF
                 (b"a\rb\r", b"a\rb\r"),      # a CR alone is the application's
                 (b"\r\r\r\n", b"\r\r\n")]
        for console, own in cases:
            with self.subTest(console=console):
                self.assertEqual(uboot.decode(console), own)

    def test_decode_in_pieces(self):
        whole = uboot.decode(RUN)
        self.assertIn(b"\x1b[0;37;40mCouldn't find PCIIO Protocol\r\nstatus 0x0\r\n", whole)
        for cut in range(len(RUN) + 1):
            decoder = uboot.ConsoleDecoder()
            pieces = decoder.feed(RUN[:cut]) + decoder.feed(RUN[cut:]) + decoder.flush()
            self.assertEqual(pieces, whole, cut)


if __name__ == "__main__":
    unittest.main()
