# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the tools' tests share: the tools on the import path, and a
temporary folder of each test's own for the files it makes."""

import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))


class FolderTest(unittest.TestCase):
    """A test with a folder of its own, removed after it."""

    PREFIX = "tool-test-"

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix=self.PREFIX)
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name, data=None):
        """A path in the folder; with data, a file there holding it."""
        path = os.path.join(self.folder, name)
        if data is not None:
            with open(path, "wb") as file:
                file.write(data)
        return path
