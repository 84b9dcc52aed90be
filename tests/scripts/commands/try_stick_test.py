#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/try-stick's answers to bad input, each with its message and status
before any VM starts; and, with a stand-in QEMU, its end on a signal (QEMU
and the overlay's folder gone) and a run that saved nothing, the image
unchanged either way."""

import hashlib
import os
import signal
import subprocess
import sys
import time
import unittest

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest, called, dead_soon  # noqa: E402
from images import application, launcher  # noqa: E402
from quarnel.commands import try_stick  # noqa: E402
from quarnel.stick import trial, usb_stick  # noqa: E402

USAGE = ("usage: scripts/try-stick [-h] [--secure-boot SETUP] [--not-enrolled] [--timeout S] "
         "[IMAGE]\n")


class TryStick(FolderTest):
    PREFIX = "try-test-"

    @classmethod
    def setUpClass(cls):
        # One stick for all, made by the tool users make theirs with.
        cls.sticks = FolderTest("setUp")
        cls.sticks.setUp()
        cls.stick = cls.sticks.path("stick.img")
        usb_stick.build(application(), launcher(), cls.stick)

    @classmethod
    def tearDownClass(cls):
        cls.sticks.doCleanups()

    def main(self, argv):
        return called(try_stick.main, argv)

    def test_bad_input_starts_no_vm(self):
        folder = self.folder
        not_stick = self.path("not-a-stick.img", b"\0" * 4096)
        usage = USAGE + "scripts/try-stick: error: "
        cases = [
            ([""], 100, usage + "the stick image path is empty\n"),
            (["--secure-boot", "on", self.stick], 100,
             usage + "argument --secure-boot: invalid choice: 'on' (choose from 'off', 'own', "
                     "'shim')\n"),
            (["--not-enrolled", self.stick], 100,
             usage + "--not-enrolled needs --secure-boot own or shim: with Secure Boot off "
                     "nothing is enrolled\n"),
            *[(["--secure-boot", setup, self.stick], 1,
               f"try-stick: {self.stick} holds no certificate (quarnel-key.cer) to enroll: make "
               f"the stick with scripts/usb-image --sign-key KEY --sign-cert CERT{flag}\n")
              for setup, flag in (("own", ""), ("shim", " --shim"))],
            *[(["--timeout", value, self.stick], 100,
               usage + f"argument --timeout: '{value}' is not a positive number of seconds\n")
              for value in ("0", "-1", "nan", "inf", "", "10s")],
            ([self.stick, self.stick], 100, usage + f"unrecognized arguments: {self.stick}\n"),
            ([folder], 1, f"try-stick: stick image {folder} is a directory, not an image "
                          "file\n"),
            ([f"{folder}/none.img"], 1, f"try-stick: stick image {folder}/none.img does not "
                                        "exist; make one with scripts/usb-image\n"),
            (["/dev/null"], 1, "try-stick: stick image /dev/null is not a regular file; "
                               "try-stick takes a "
                               "stick image file (a real stick can be copied into one with dd)\n"),
            ([not_stick], 1, f"try-stick: {not_stick} holds no stick made by scripts/usb-image "
                             "(no README.txt on a FAT partition at 1 MiB)\n"),
        ]
        env = dict(os.environ, PATH=self.stand_ins({"qemu-system-x86_64": "#!/bin/sh\nexit 9\n",
                                                    "qemu-img": "#!/bin/sh\nexit 9\n"}))
        for argv, status, message in cases:
            with self.subTest(argv=argv), unittest.mock.patch.dict(os.environ, env):
                self.assertEqual(self.main(argv), (status, "", message))

    def command(self, sleep):
        env, tmp, pid_file = self.fake_qemu(sleep)
        process = subprocess.Popen([sys.executable, "-m", "quarnel.commands.try_stick", self.stick],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        self.addCleanup(process.stderr.close)
        self.addCleanup(process.stdout.close)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process, tmp, pid_file

    def digest(self):
        with open(self.stick, "rb") as file:
            return hashlib.sha256(file.read()).hexdigest()

    def test_a_run_that_saved_nothing(self):
        before = self.digest()
        process, tmp, _ = self.command("")
        out, error = process.communicate(timeout=120)
        self.assertEqual((process.returncode, out, error),
                         (1, b"", b"try-stick: the run saved no quarnel.txt on the stick\n"))
        self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(self.digest(), before)

    def test_signals_stop_qemu_and_remove_the_overlay(self):
        before = self.digest()
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                process, tmp, pid_file = self.command("60")
                deadline = time.monotonic() + 30
                while not os.path.exists(pid_file) and time.monotonic() < deadline:
                    time.sleep(0.01)
                with open(pid_file) as file:
                    pid = int(file.read())
                # The overlay's folder, and the VM's.
                self.assertTrue(any(n.startswith(trial.FOLDER_PREFIX)
                                    for n in os.listdir(tmp)), os.listdir(tmp))
                process.send_signal(number)
                process.communicate(timeout=60)
                self.assertEqual(process.returncode, 128 + number)
                self.assertTrue(dead_soon(pid), "QEMU outlived try-stick")
                self.assertEqual(os.listdir(tmp), [])
                os.unlink(pid_file)
        self.assertEqual(self.digest(), before)


if __name__ == "__main__":
    unittest.main()
