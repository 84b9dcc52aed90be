#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The files a run's FAT drive holds, kept as --keep-drive keeps them:
names as given, dates in any time zone."""

import os
import shutil
import subprocess
import sys
import time
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from quarnel.images import disk  # noqa: E402
from quarnel.runs import drivefiles  # noqa: E402


class Drive(FolderTest):
    """The FAT drive as mtools makes it and reads it back."""

    PREFIX = "drive-test-"

    def kept(self, files, environment=None):
        """files on a drive, kept as --keep-drive keeps them, under the
        host's environment changed by environment: {path: (bytes, mtime)}."""
        drive = self.path("drive.img")
        with mock.patch.dict(os.environ, environment or {}):
            disk.make_fat_image(drive, files, disk.drive_size_mib(files))
            kept = drivefiles.KeptDrive(self.path("kept"))
            kept.fill(drive)
        self.assertIsNone(kept.failure)
        found = {}
        for root, _, names in os.walk(kept.folder):
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as file:
                    found[os.path.relpath(path, kept.folder)] = (file.read(),
                                                                 os.stat(path).st_mtime)
        shutil.rmtree(kept.folder)
        return found

    def test_names_land_as_given(self):
        # An 8.3 name and a long name whose alias it is, in either order; a
        # root fuller than FAT16's usual 512 entries; names beyond ASCII
        # under a host locale that has none.
        crowded = {f"File{n}.Bin": b"%d" % n for n in range(600)}
        cases = [
            ({"longfilename.txt": b"long", "LONGFI~1.TXT": b"short"}, {}),
            ({"LONGFI~1.TXT": b"short", "longfilename.txt": b"long"}, {}),
            ({"Program Files/x": b"x", "PROGRA~1": b"p"}, {}),
            ({"PROGRA~1": b"p", "Program Files/x": b"x"}, {}),
            (crowded, {}),
            ({"Grüße.txt": b"g", "é" * 127: b"e", "日本/語.txt": b"j"}, {"LC_ALL": "C"}),
            ({"Grüße.txt": b"g"}, {"LANG": "de_DE.ISO-8859-1", "LC_ALL": ""}),
        ]
        for files, environment in cases:
            with self.subTest(files=[name[:20] for name in list(files)[:2]],
                              environment=environment):
                found = self.kept(files, environment)
                self.assertEqual({path: data for path, (data, _) in found.items()}, files)

    def test_kept_files_keep_their_dates_in_any_time_zone(self):
        # What the VM writes is dated in its clock's time, UTC: a file made
        # so, at 2024-05-01 12:00:00 UTC.
        written = 1714564800
        drive, staged = self.path("drive.img"), self.path("written.txt", b"w")
        os.utime(staged, (written, written))
        disk.make_fat_image(drive, {})
        subprocess.run(["mcopy", "-m", "-i", drive, staged, "::/written.txt"], check=True,
                       env=dict(os.environ, TZ="UTC0", MTOOLS_SKIP_CHECK="1"))
        for zone in ("America/Los_Angeles", "Asia/Tokyo", "UTC0"):
            with self.subTest(zone=zone), mock.patch.dict(os.environ, TZ=zone):
                kept = drivefiles.KeptDrive(self.path(f"kept-{zone.replace('/', '-')}"))
                kept.fill(drive)
                self.assertEqual(os.stat(os.path.join(kept.folder, "written.txt")).st_mtime,
                                 written)
                # The folder itself is new, not of FAT's dateless root.
                self.assertLess(abs(os.stat(kept.folder).st_mtime - time.time()), 3600)


if __name__ == "__main__":
    unittest.main()
