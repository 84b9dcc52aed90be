#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A fuzzer of the run command's reader of --add-file's drive paths: each
is refused before any VM starts, or lands on a FAT drive made with mtools
and comes back (listed, and kept as --keep-drive keeps it) under its own
name, in either order of the files. Run as fuzzer.py says. An input is
bytes: up to three drive paths split at NUL bytes, as the command line
gives them (os.fsdecode)."""

import os
import shutil
import sys
import tempfile
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import fuzzer  # noqa: E402  puts scripts/ on the path
from quarnel.images import disk  # noqa: E402
from quarnel.runs import drivefiles  # noqa: E402
from quarnel.errors import SetupError  # noqa: E402

# Characters FAT, mtools or the shell treat apart, for the mutator to splice in.
WORDS = [b"/", b"\\", b".", b"..", b" ", b"~", b"~1", b"[", b"]", b"+", b",", b";", b"=",
         b":", b"*", b"\x01", b"\x7f", "é".encode(), "ß".encode(), "Σ".encode(),
         "ς".encode(), "İ".encode(), "日".encode(), "\U0001F600".encode(), b"\xe9",
         b"CON", b"aux", b"LONGFI~1.TXT", b"longfilename.txt", b"EFI/BOOT/BOOTX64.EFI",
         b"startup.nsh", b"\0"]


def files_under(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name), "rb") as file:
                found[os.path.relpath(os.path.join(root, name), folder)] = file.read()
    return found


def one(data):
    added = []
    for number, text in enumerate(os.fsdecode(item) for item in data.split(b"\0")[:3]):
        try:
            path = drivefiles.drive_path(text, "x.bin")
            drivefiles.check_places(["startup.nsh"], added + [mock.Mock(host=f"h{number}",
                                                                        path=path)])
        except SetupError:
            continue
        added.append(mock.Mock(host=f"h{number}", path=path))
    files = {one.path: one.host.encode() for one in added}
    folders = {"/".join(path.split("/")[:depth]) for path in files
               for depth in range(1, path.count("/") + 1)}
    with tempfile.TemporaryDirectory(prefix="drive-fuzz-") as work:
        for order in (files, dict(reversed(files.items()))):
            drive = os.path.join(work, "drive.img")
            disk.make_fat_image(drive, order, disk.drive_size_mib(order))
            listed = sorted(disk.fat_paths(drive))
            assert listed == sorted(set(files) | folders), (listed, sorted(files))
            kept = drivefiles.KeptDrive(os.path.join(work, "kept"))
            kept.fill(drive)
            assert kept.failure is None, kept.failure
            assert files_under(kept.folder) == files, sorted(files_under(kept.folder))
            shutil.rmtree(kept.folder)


if __name__ == "__main__":
    sys.exit(fuzzer.main(sys.argv[1:], one, WORDS))
