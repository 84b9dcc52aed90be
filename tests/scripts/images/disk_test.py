#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The run's FAT drive as mtools makes it: sized for what it holds, and a
failure of mtools named by the drive path."""

import os
import sys
import tempfile
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from quarnel.images import disk  # noqa: E402
from quarnel.errors import DiskError  # noqa: E402


class Drive(FolderTest):
    """The FAT drive as mtools makes it and reads it back."""

    PREFIX = "drive-test-"

    def test_a_failure_of_mtools_names_the_drive_path(self):
        files = {"sub/big.bin": os.urandom(2 * disk.MIB)}
        with mock.patch.object(tempfile, "tempdir", self.folder), \
                self.assertRaises(DiskError) as caught:
            disk.make_fat_image(self.path("drive.img"), files, 1)
        message = str(caught.exception)
        self.assertRegex(message, r"^putting big.bin in ::/sub/: mcopy failed \(exit status 1\); "
                                  r"it says '.*'$")
        self.assertNotIn(self.folder, message)

    def test_the_drive_holds_what_it_is_given(self):
        with tempfile.TemporaryDirectory() as folder:
            for size in (0, 6656, 9 * disk.MIB, 40 * disk.MIB + 1):
                with self.subTest(size=size):
                    files = {"Quarnel.efi": os.urandom(size), "startup.nsh": b"x" * 100}
                    path = os.path.join(folder, "drive.img")
                    disk.make_fat_image(path, files, disk.drive_size_mib(files))
                    self.assertEqual(disk.read_fat_file(path, "Quarnel.efi"), files["Quarnel.efi"])


if __name__ == "__main__":
    unittest.main()
