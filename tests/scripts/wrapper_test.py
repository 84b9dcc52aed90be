#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The commands as a user starts them, through their bash wrappers: a failed
installation or build of the run command is exit status 100 with a message
saying which, and --help answers without installing or building (but not
after "--", where the arguments are the image's); every command, started
through a link on PATH, answers --help and --version at once, making no
build folder, and a bad command line with 100."""

import os
import subprocess
import sys
import tempfile
import unittest

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "support"),
                os.path.join(HERE, "..", "..", "scripts")]
from folder import ROOT, FolderTest  # noqa: E402
from quarnel import version  # noqa: E402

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

    def run_command(self, arguments, tools, build_ninja=False, command=RUN, build_folder=True):
        """command (scripts/run) with the given stand-ins on PATH and a build
        folder of the test's own (made first unless build_folder is False):
        (status, standard output, standard error)."""
        call = tempfile.mkdtemp(dir=self.folder)
        self.build = os.path.join(call, "build")
        if build_folder:
            os.mkdir(self.build)
        if build_ninja:
            open(os.path.join(self.build, "build.ninja"), "w").close()
        # A link to each command, first on PATH, as a user may make one.
        bin_folder = os.path.join(call, "bin")
        environment = dict(os.environ, QUARNEL_BUILD=self.build,
                           PATH=self.stand_ins(tools, folder=call))
        for name in COMMANDS:
            os.symlink(os.path.join(ROOT, "scripts", name),
                       os.path.join(bin_folder, f"quarnel-{name}"))
        environment.pop("QUARNEL_APT_UPDATED", None)
        result = subprocess.run([command] + arguments, env=environment, capture_output=True,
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


# Every command of scripts/, and a command line each refuses with a part of
# the message it gives (None: CTest takes any argument; decode's own are
# decode's tests', after a build).
COMMANDS = {
    "run": (["foo", "b c"], "the image's arguments go after '--': scripts/run [options] -- "
                            "foo 'b c'"),
    "test": None,
    "bench": (["--rounds", "0"], "--rounds must be at least 1"),
    "usb-image": (["--bogus"], "unrecognized arguments: --bogus"),
    "fuzz": (["1", "2"], "one argument at most (SECONDS)"),
    "lint": (["bogus"], "unknown check 'bogus'"),
    "try-stick": (["--timeout", "0"], "'0' is not a positive number of seconds"),
    "decode": None,
}
# The name a command's --version shows: decode's is the tool's own.
SHOWN_NAMES = {"decode": "decode"}
# What lets an installation and a build pass without doing either.
BUILDS = {"dpkg-query": INSTALLED, "cmake": "#!/bin/sh\n", "ninja": "#!/bin/sh\n"}


class Commands(FolderTest):
    run_command = Wrapper.run_command

    def test_help_and_version_at_once(self):
        nothing_works = {"dpkg-query": FAILS, "apt-get": FAILS, "cmake": FAILS, "ninja": FAILS}
        shown = f"{{}} (Quarnel) {version.version()}"
        for name in COMMANDS:
            for option in ("--version", "--help"):
                with self.subTest(command=name, option=option):
                    status, output, error = self.run_command(
                        [option], nothing_works, command=f"quarnel-{name}", build_folder=False)
                    self.assertEqual((status, error), (0, ""))
                    self.assertFalse(os.path.lexists(self.build), "a build folder was made")
                    if option == "--help":
                        self.assertIn(SHOWN_NAMES.get(name, f"scripts/{name}"), output)
                        continue
                    lines = output.splitlines()
                    self.assertEqual(lines[0], shown.format(SHOWN_NAMES.get(name,
                                                                            f"scripts/{name}")))
                    # scripts/test adds CTest's version, to which it passes
                    # its arguments.
                    self.assertEqual(lines[1:], ["", "ctest version " + lines[2].split()[-1]]
                                     if name == "test" else [])

    def test_a_bad_command_line_is_100(self):
        for name, refused in COMMANDS.items():
            if refused is None:
                continue
            arguments, message = refused
            with self.subTest(command=name):
                status, output, error = self.run_command(
                    arguments, BUILDS, build_ninja=True, command=f"quarnel-{name}")
                self.assertEqual(status, 100, error)
                self.assertEqual(output, "")
                self.assertIn(message, error)


if __name__ == "__main__":
    unittest.main()
