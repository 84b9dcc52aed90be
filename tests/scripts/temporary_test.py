#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Temporary files and folders: the folders of killed runs removed, only
theirs, and a file written whole or not at all."""

import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "support"),
                os.path.join(HERE, "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from quarnel import temporary  # noqa: E402
from quarnel.vm import qemu  # noqa: E402


class StaleFolders(unittest.TestCase):
    def test_only_folders_of_dead_owners_go(self):
        with tempfile.TemporaryDirectory() as folder:
            dead = subprocess.Popen(["true"])
            dead.wait()
            me, started = os.getpid(), temporary.process_start(os.getpid())
            cases = {
                f"quarnel-vm-{dead.pid}-1234-abc": False,      # its owner is gone
                f"quarnel-vm-{me}-{started + 1}-abc": False,  # the pid is another's now
                f"quarnel-vm-{me}-{started}-abc": True,       # a live run's
                "quarnel-vm-abc": True,  # no owner recorded: not ours to judge
                "other": True,
            }
            for name in cases:
                os.mkdir(os.path.join(folder, name))
            temporary.remove_stale(qemu.FOLDER_PREFIX, folder)
            for name, kept in cases.items():
                with self.subTest(name=name):
                    self.assertEqual(os.path.isdir(os.path.join(folder, name)), kept)


class WholeFiles(FolderTest):
    PREFIX = "cache-test-"

    def test_a_write_cut_short_leaves_nothing(self):
        target = self.path("memo.json")
        # (what os.replace raises, what write_whole does): a full or
        # read-only folder is no failure; a signal's exception goes on up.
        cases = [(OSError(28, "No space left on device"), False),
                 (KeyboardInterrupt(), KeyboardInterrupt)]
        for raised, outcome in cases:
            with self.subTest(raised=raised), mock.patch("os.replace", side_effect=raised):
                if outcome is KeyboardInterrupt:
                    with self.assertRaises(KeyboardInterrupt):
                        temporary.write_whole(target, b"data", what="memo")
                else:
                    self.assertIs(temporary.write_whole(target, b"data", what="memo"), outcome)
                self.assertEqual(os.listdir(self.folder), [])
        self.assertTrue(temporary.write_whole(target, b"data", what="memo"))
        self.assertEqual(os.listdir(self.folder), ["memo.json"])


if __name__ == "__main__":
    unittest.main()
