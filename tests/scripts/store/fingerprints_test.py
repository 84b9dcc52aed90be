#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The cache key's remembered file hashes: an unchanged file is not read
again, and any change to it, even one that keeps its size and
modification time, means a fresh hash, never the remembered one."""

import json
import os
import sys
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import NOW, FolderTest, same_size_same_time  # noqa: E402
from quarnel.store import fingerprints  # noqa: E402


def longer(path):
    with open(path, "ab") as file:
        file.write(b"more")


def replaced_by_a_copy_with_its_times(path):
    status = os.stat(path)
    with open(path + ".new", "wb") as file:
        file.write(b"firmwarf")
    os.utime(path + ".new", ns=(status.st_atime_ns, status.st_mtime_ns))
    os.replace(path + ".new", path)


class Fingerprints(FolderTest):
    PREFIX = "fingerprints-test-"

    def setUp(self):
        super().setUp()
        self.file = self.path("code.fd", b"firmware")
        self.memo = self.path("cache/fingerprints.json")
        self.settle()

    def hash_once(self):
        """The file's value from a fresh memo, as a new run sees it, and
        whether the file was read for it."""
        reads = []

        def counted(path):
            reads.append(path)
            return fingerprints.file_hash(path)
        memo = fingerprints.Fingerprints(self.memo)
        value = memo.value(self.file, "sha256", counted)
        memo.save()
        return value, bool(reads)

    def test_an_unchanged_file_is_not_read_again(self):
        first = self.hash_once()
        self.assertEqual(first, (fingerprints.file_hash(self.file), True))
        self.assertEqual(self.hash_once(), (first[0], False))

    def test_every_change_is_seen(self):
        for change in (same_size_same_time, longer, replaced_by_a_copy_with_its_times):
            with self.subTest(change.__name__):
                self.hash_once()
                change(self.file)
                self.assertEqual(self.hash_once(), (fingerprints.file_hash(self.file), True))

    def test_a_file_changed_just_now_is_not_remembered(self):
        with mock.patch.object(fingerprints.time, "time_ns", side_effect=NOW):
            self.hash_once()
        self.assertTrue(self.hash_once()[1])

    def test_a_damaged_memo_means_reading_the_file(self):
        self.hash_once()
        with open(self.memo, "rb") as file:
            whole = file.read()
        name = f"sha256:{os.path.realpath(self.file)}"
        status = json.loads(whole)[name]["status"]
        for damaged in (whole[:-1], b"[1, 2]", b"\xff",
                        json.dumps({name: {"status": status}}).encode(),
                        json.dumps({name: "value"}).encode()):
            with self.subTest(damaged):
                with open(self.memo, "wb") as file:
                    file.write(damaged)
                self.assertEqual(self.hash_once(), (fingerprints.file_hash(self.file), True))

    def test_a_memo_that_cannot_be_written_is_no_failure(self):
        blocker = self.path("blocker", b"a file where the folder would be")
        memo = fingerprints.Fingerprints(os.path.join(blocker, "fingerprints.json"))
        self.assertEqual(memo.value(self.file, "sha256", fingerprints.file_hash),
                         fingerprints.file_hash(self.file))
        memo.save()


if __name__ == "__main__":
    unittest.main()
