# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the tools' tests share: the tools on the import path, a temporary
folder of each test's own for the files it makes, stand-in commands first on
PATH, and the changes to a file that its status must show."""

import os
import shutil
import sys
import tempfile
import time
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from quarnel import fingerprints  # noqa: E402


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

    def stand_ins(self, tools, folder=None):
        """Executable scripts (name -> text) in a folder bin/ of folder (by
        default the test's); returns the PATH that finds them first."""
        bin_folder = os.path.join(folder or self.folder, "bin")
        os.makedirs(bin_folder, exist_ok=True)
        for name, text in tools.items():
            path = os.path.join(bin_folder, name)
            with open(path, "w") as file:
                file.write(text)
            os.chmod(path, 0o755)
        return bin_folder + os.pathsep + os.environ["PATH"]

    def patch(self, target, name, **options):
        """mock.patch.object(target, name, **options) for the rest of the test."""
        patcher = mock.patch.object(target, name, **options)
        patcher.start()
        self.addCleanup(patcher.stop)

    def cache_here(self):
        """The tools' cache folder ($XDG_CACHE_HOME) is the test's folder for
        the rest of the test: the console logs and saved VMs go there."""
        environment = mock.patch.dict(os.environ, XDG_CACHE_HOME=self.folder)
        environment.start()
        self.addCleanup(environment.stop)

    def settle(self):
        """The tools' clock a minute on for the rest of the test: every file
        made so far has settled, and its status is remembered."""
        now = NOW() + LATER
        self.patch(fingerprints.time, "time_ns", side_effect=lambda: now)


# For what remembers files by their status: a minute on, every file has
# settled; the clock itself, as the tests put another in its place.
LATER = 60 * 10**9
NOW = time.time_ns


def same_size_same_time(path):
    """Changes a byte of the file and puts its times back."""
    status = os.stat(path)
    with open(path, "r+b") as file:
        file.write(b"X")
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
