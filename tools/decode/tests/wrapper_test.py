#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/decode, decode's wrapper: --help and --version answer without
installing or building (but not as an option's value, nor after "--"), and
a failed installation or build is exit status 101, which decode itself
never returns."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
WRAPPER = os.path.join(ROOT, "scripts", "decode")
BUILD_FAILED = 101

# Stand-ins put first on PATH. dpkg-query answers "installed" for every
# package it is asked about, or for none.
INSTALLED = """#!/bin/sh
for argument; do case "$argument" in -*) ;; *) echo "$argument ii" ;; esac; done
"""
NONE_INSTALLED = "#!/bin/sh\nexit 1\n"
FAILS = "#!/bin/sh\necho \"$0: failing as asked\" >&2\nexit 1\n"


class WrapperTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="decode-wrapper-test-")
        self.addCleanup(shutil.rmtree, self.folder)

    def run_wrapper(self, arguments, tools, configured=False):
        """scripts/decode with the stand-ins on PATH and a build folder of
        the call's own: (status, standard output, standard error)."""
        call = tempfile.mkdtemp(dir=self.folder)
        build = os.path.join(call, "build")
        os.makedirs(os.path.join(build, "decode-alone"))
        if configured:
            open(os.path.join(build, "decode-alone", "CMakeCache.txt"), "w").close()
        bin_folder = os.path.join(call, "bin")
        os.mkdir(bin_folder)
        for name, text in tools.items():
            path = os.path.join(bin_folder, name)
            with open(path, "w") as file:
                file.write(text)
            os.chmod(path, 0o755)
        environment = dict(os.environ, QUARNEL_BUILD=build,
                           PATH=bin_folder + os.pathsep + os.environ["PATH"])
        environment.pop("QUARNEL_APT_UPDATED", None)
        result = subprocess.run([WRAPPER, *arguments], env=environment, capture_output=True,
                                text=True, timeout=60, stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout, result.stderr

    def test_help_and_version_neither_install_nor_build(self):
        with open(os.path.join(ROOT, "AppPkg", "Applications", "Quarnel", "Quarnel.inf")) as file:
            version = re.search(r"^\s*VERSION_STRING\s*=\s*(\S+)", file.read(), re.M).group(1)
        with open(os.path.join(ROOT, "tools", "decode", "usage.txt")) as file:
            usage = file.read()
        nothing_works = {"dpkg-query": FAILS, "apt-get": FAILS, "cmake": FAILS}
        for arguments, shown in [
            (["--help"], usage), (["-h"], usage), (["--output", "x", "--help"], usage),
            (["--all", "--dump=2", "--help"], usage), (["--decode", "-h", "--", "x"], usage),
            (["--version"], f"decode (Quarnel) {version}\n"),
            (["--location", "00:1f.2", "--version"], f"decode (Quarnel) {version}\n"),
        ]:
            with self.subTest(arguments):
                self.assertEqual(self.run_wrapper(arguments, nothing_works), (0, shown, ""))

    def test_failed_installation_or_build(self):
        cases = [
            # (arguments, stand-ins, configured already, the message's end)
            (["log.txt"], {"dpkg-query": INSTALLED, "cmake": FAILS}, False,
             "decode: cmake configure of decode failed\n"),
            (["log.txt"], {"dpkg-query": INSTALLED, "cmake": FAILS}, True,
             "decode: build of decode failed\n"),
            (["log.txt"], {"dpkg-query": NONE_INSTALLED, "id": "#!/bin/sh\necho 1000\n"}, True,
             "  sudo apt-get update && sudo apt-get install -y --no-install-recommends cmake g++ "
             "make pciutils\n"),
            # As an option's value or after "--", --help and --version are
            # decode's to read: the wrapper builds first.
            (["--output", "--help"], {"dpkg-query": INSTALLED, "cmake": FAILS}, True,
             "decode: build of decode failed\n"),
            (["--dump", "--version"], {"dpkg-query": INSTALLED, "cmake": FAILS}, True,
             "decode: build of decode failed\n"),
            (["--", "--help"], {"dpkg-query": INSTALLED, "cmake": FAILS}, True,
             "decode: build of decode failed\n"),
        ]
        for arguments, tools, configured, message in cases:
            with self.subTest(arguments=arguments, message=message):
                status, output, error = self.run_wrapper(arguments, tools, configured)
                self.assertEqual((status, output), (BUILD_FAILED, ""), error)
                self.assertTrue(error.endswith(message), error)


if __name__ == "__main__":
    unittest.main()
