# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the tools' tests share: a temporary folder of each test's own for
the files it makes, stand-in commands first on PATH, and the changes to a
file that its status must show. A test puts this folder and scripts/ on the
import path itself, before it imports anything of either."""

import contextlib
import io
import os
import shutil
import tempfile
import time
import unittest
from unittest import mock

from quarnel import paths
from quarnel.store import fingerprints

# The top of the tree, for the tests that name its files.
ROOT = paths.ROOT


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

    def fake_qemu(self, sleep=None):
        """The environment of a tool run as a command whose QEMU is FAKE_QEMU
        (living sleep seconds when given), with its temporary files in the
        test's tmp/: (environment, tmp/, the stand-in's pid file)."""
        tmp = self.path("tmp")
        os.makedirs(tmp, exist_ok=True)
        pid_file = self.path("qemu.pid")
        env = dict(os.environ, PATH=self.stand_ins({"qemu-system-x86_64": FAKE_QEMU}),
                   TMPDIR=tmp, FAKE_QEMU_PID=pid_file, PYTHONPATH=os.path.join(ROOT, "scripts"),
                   PYTHONDONTWRITEBYTECODE="1")
        if sleep is not None:
            env["FAKE_QEMU_SLEEP"] = sleep
        return env, tmp, pid_file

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


def called(main, argv):
    """A command's main(argv), its standard output and error caught:
    (status, standard output, standard error); an exit's code (argparse's)
    is the status."""
    out, error = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(error):
        try:
            status = main(argv)
        except SystemExit as exit:
            status = exit.code
    return status, out.getvalue(), error.getvalue()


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


# A stand-in QEMU that writes its pid to $FAKE_QEMU_PID and then lives
# $FAKE_QEMU_SLEEP seconds (60 when unset; an empty value ends it at once).
# The pid file appears whole (renamed into place): a test signals the tool
# once it is there, and a signal may come between a redirection's opening of
# the file and the echo's write.
FAKE_QEMU = """#!/bin/sh
echo $$ > "$FAKE_QEMU_PID.part" && mv "$FAKE_QEMU_PID.part" "$FAKE_QEMU_PID"
[ -z "${FAKE_QEMU_SLEEP-60}" ] && exit 0
exec sleep "${FAKE_QEMU_SLEEP-60}"
"""


def dead_soon(pid, timeout=10):
    """Whether process pid is gone, or dead and waiting for its parent, within
    timeout seconds. A signal that comes while a tool is still starting its
    QEMU leaves that to the kernel, which kills it as the tool ends (it dies
    with its parent), a moment after the tool's own end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat", "rb") as stat:
                if stat.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.01)
    return False
