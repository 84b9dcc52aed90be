#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The UEFI Shell kept for U-Boot runs: taken out once per code image, and
never one taken out of other bytes than the code image's own (a changed
file, a file changed while the shell is taken out, a damaged kept shell)."""

import os
import sys
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest, same_size_same_time  # noqa: E402
from quarnel.firmware import uefi_shell  # noqa: E402


def appended(path):
    with open(path, "ab") as file:
        file.write(b" and more")


class KeptShell(FolderTest):
    PREFIX = "shells-test-"

    def setUp(self):
        super().setUp()
        self.code = self.path("OVMF_CODE_4M.fd", b"firmware one")
        self.root = self.path("cache")
        self.extracted = []  # the bytes of each code image the extractor was given
        self.settle()
        self.patch(uefi_shell, "extract_shell", side_effect=self.extract)

    def extract(self, path):
        with open(path, "rb") as file:
            data = file.read()
        self.extracted.append(data)
        return b"shell of " + data

    def shell(self):
        """The shell for the code image as a new run gets it, and whether
        the extractor ran for it."""
        before = len(self.extracted)
        shell = uefi_shell.extracted_shell(self.code, root=self.root)
        return shell, len(self.extracted) > before

    def code_bytes(self):
        with open(self.code, "rb") as file:
            return file.read()

    def kept_files(self):
        return [n for n in os.listdir(self.root) if n.startswith(uefi_shell.PREFIX)]

    def test_taken_out_once_then_kept(self):
        self.assertEqual(self.shell(), (b"shell of firmware one", True))
        self.assertEqual(self.shell(), (b"shell of firmware one", False))

    def test_a_changed_code_image_gets_its_own_shell(self):
        for change in (same_size_same_time, appended):
            with self.subTest(change.__name__):
                self.shell()
                change(self.code)
                self.assertEqual(self.shell(), (b"shell of " + self.code_bytes(), True))
                self.assertEqual(self.shell(), (b"shell of " + self.code_bytes(), False))

    def test_a_damaged_kept_shell_is_taken_out_again(self):
        def flipped(data):
            return data[:-1] + bytes([data[-1] ^ 1])
        for damage in (lambda data: data[:-1], lambda data: b"", lambda data: data[:32],
                       flipped):
            with self.subTest(damage):
                self.shell()
                [name] = self.kept_files()
                kept = os.path.join(self.root, name)
                with open(kept, "rb") as file:
                    whole = file.read()
                with open(kept, "wb") as file:
                    file.write(damage(whole))
                self.assertEqual(self.shell(), (b"shell of firmware one", True))

    def test_a_file_changed_while_taken_out_is_not_kept_under_its_old_hash(self):
        def extract_while_changing(path):
            shell = self.extract(path)
            appended(self.code)
            return shell
        with mock.patch.object(uefi_shell, "extract_shell", side_effect=extract_while_changing):
            self.assertEqual(self.shell(), (b"shell of firmware one", True))
        self.assertEqual(self.shell(), (b"shell of " + self.code_bytes(), True))

    def test_another_extractor_misses(self):
        self.shell()
        with mock.patch.object(uefi_shell, "_extractor_identity", return_value=["/other", 1, 2]):
            self.assertEqual(self.shell(), (b"shell of firmware one", True))

    def test_only_the_most_recently_used_are_kept(self):
        for number in range(uefi_shell.KEEP + 2):
            with open(self.code, "wb") as file:
                file.write(b"firmware %d" % number)
            self.shell()
        self.assertEqual(len(self.kept_files()), uefi_shell.KEEP)
        self.assertEqual(self.shell(), (b"shell of " + self.code_bytes(), False))

    def test_a_cache_that_takes_no_files_is_no_failure(self):
        self.root = self.path("blocker", b"a file where the folder would be")
        for _ in range(2):
            self.assertEqual(self.shell(), (b"shell of firmware one", True))


if __name__ == "__main__":
    unittest.main()
