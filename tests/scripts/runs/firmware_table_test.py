#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What each row of the firmware table makes of the run's options, up to
the run's first VM: the firmware, the accelerator asked for, and the note a
forced cold boot gets only where runs are warm otherwise."""

import contextlib
import io
import os
import sys
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from images import application  # noqa: E402
from run_fixture import VmStarted, no_vm  # noqa: E402
from quarnel.commands import run  # noqa: E402
from quarnel.firmware import ovmf, uboot  # noqa: E402
from quarnel.runs import firmware_table, image_run  # noqa: E402
from quarnel.vm import accel  # noqa: E402

# QEMU arguments that a saved VM cannot take in: OVMF's runs boot cold for them.
COLD = ["--qemu-arg=-drive", "--qemu-arg=file=x.img"]
COLD_NOTE = ("run: --qemu-arg -drive: it attaches a file that the firmware reads at "
             "power-on: booting cold, as a saved VM cannot take it in\n")


class Rows(FolderTest):
    PREFIX = "firmware-table-test-"

    def up_to_the_vm(self, argv):
        """(the machine the options ask for, standard error until the run's
        first VM, which does not start)."""
        image = application()
        options = run.parse(["--image", self.path("Quarnel.efi", image), *argv])
        choice = firmware_table.FIRMWARES[options.firmware]
        drive = image_run.Drive(options, image, choice)
        asked = image_run.asked_machine(options, choice)
        error = io.StringIO()
        with mock.patch.object(accel, "resolve", no_vm), contextlib.redirect_stderr(error), \
                self.assertRaises(VmStarted):
            image_run.run(options, choice, asked, drive=drive, command="Quarnel.efi")
        return asked, error.getvalue()

    def test_what_each_firmware_makes_of_the_options(self):
        cases = [
            # (options, the firmware's class, the accelerator asked for, standard error)
            ([], ovmf.OvmfFlash, "auto", ""),
            (COLD, ovmf.OvmfFlash, "auto", COLD_NOTE),
            (["--cold", *COLD], ovmf.OvmfFlash, "auto", ""),
            # U-Boot is done in a second under TCG: auto probes no KVM for it.
            (["--firmware", "u-boot"], uboot.UbootRom, "tcg", ""),
            (["--firmware", "u-boot", "--accel", "kvm"], uboot.UbootRom, "kvm", ""),
            # Its runs are always cold: nothing to say.
            (["--firmware", "u-boot", *COLD], uboot.UbootRom, "tcg", ""),
        ]
        for argv, firmware, accel_name, said in cases:
            with self.subTest(argv=argv):
                asked, error = self.up_to_the_vm(argv)
                self.assertEqual((type(asked.firmware), asked.accel, error),
                                 (firmware, accel_name, said))

    def test_ovmf_is_the_default(self):
        # The table's first row: a new row goes after it.
        self.assertEqual(run.parse([]).firmware, "ovmf")


if __name__ == "__main__":
    unittest.main()
