#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The run command as a user starts it, through its bash wrapper: a failed
installation or build is exit status 100 with a message saying which, and
--help answers without installing or building (but not after "--", where
the arguments are the image's)."""

import os
import subprocess
import tempfile
import unittest

from folder import ROOT, FolderTest

RUN = os.path.join(ROOT, "scripts", "run")

# Stand-ins put first on PATH. dpkg-query answers "installed" for every
# package it is asked about, or for none.
INSTALLED = """#!/bin/sh
for argument; do case "$argument" in -*) ;; *) echo "$argument ii" ;; esac; done
"""
NONE_INSTALLED = "#!/bin/sh\nexit 1\n"
FAILS = "#!/bin/sh\necho \"$0: failing as asked\" >&2\nexit 1\n"


class Wrapper(FolderTest):
    PREFIX = "wrapper-test-"

    def run_command(self, arguments, tools, build_ninja=False):
        """scripts/run with the given stand-ins on PATH and a build folder
        of the test's own: (status, standard output, standard error)."""
        call = tempfile.mkdtemp(dir=self.folder)
        build = os.path.join(call, "build")
        os.mkdir(build)
        if build_ninja:
            open(os.path.join(build, "build.ninja"), "w").close()
        environment = dict(os.environ, QUARNEL_BUILD=build,
                           PATH=self.stand_ins(tools, folder=call))
        environment.pop("QUARNEL_APT_UPDATED", None)
        result = subprocess.run([RUN] + arguments, env=environment, capture_output=True,
                                text=True, timeout=60, stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout, result.stderr

    def test_failed_installation_or_build(self):
        as_root = {"dpkg-query": NONE_INSTALLED, "id": "#!/bin/sh\necho 0\n"}
        cases = [
            ("configure fails", {"dpkg-query": INSTALLED, "cmake": FAILS}, False,
             "run: cmake configure failed\n"),
            ("build fails", {"dpkg-query": INSTALLED, "cmake": FAILS}, True,
             "run: build failed\n"),
            ("apt-get update fails", dict(as_root, **{"apt-get": FAILS}), True,
             "run: apt-get update failed\n"),
            ("apt-get install fails",
             dict(as_root, **{"apt-get": '#!/bin/sh\n[ "$1" = update ] || exit 1\n'}), True,
             "run: apt-get install qemu-system-x86 ovmf mtools u-boot-qemu uefitool-cli gdb "
             "python3 failed\n"),
            ("missing, not root", {"dpkg-query": NONE_INSTALLED, "id": "#!/bin/sh\necho 1000\n",
                                   "apt-get": FAILS}, True,
             "run: missing packages: qemu-system-x86 ovmf mtools u-boot-qemu uefitool-cli gdb "
             "python3; install them with:\n"
             "  sudo apt-get update && sudo apt-get install -y --no-install-recommends"
             " qemu-system-x86 ovmf mtools u-boot-qemu uefitool-cli gdb python3\n"),
        ]
        for name, tools, build_ninja, message in cases:
            with self.subTest(name):
                status, output, error = self.run_command([], tools, build_ninja)
                self.assertEqual(status, 100, error)
                self.assertEqual(output, "")
                self.assertTrue(error.endswith(message), error)

    def test_help_neither_installs_nor_builds(self):
        nothing_works = {"dpkg-query": FAILS, "apt-get": FAILS, "cmake": FAILS}
        for arguments in (["--help"], ["-h"], ["--machine", "pc", "--help"]):
            with self.subTest(arguments):
                status, output, error = self.run_command(arguments, nothing_works)
                self.assertEqual((status, error), (0, ""))
                self.assertTrue(output.startswith("usage: scripts/run"), output)
        # After "--", --help is the image's: the run builds first.
        status, _, error = self.run_command(
            ["--", "--help"], {"dpkg-query": INSTALLED, "cmake": FAILS}, build_ninja=True)
        self.assertEqual(status, 100)
        self.assertTrue(error.endswith("run: build failed\n"), error)


if __name__ == "__main__":
    unittest.main()
