#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The bench's figures, each round's over the same round's bare boot; its
cleanup: stopped by a signal in its first round, it removes the round's
cache folder and its VM, and says so by its exit status; a cache folder
that a killed bench left goes when the next one starts. Its QEMU is a
stand-in that never boots, so that the round stays where it is caught."""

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
from folder import FolderTest, dead_soon  # noqa: E402
from quarnel.commands import bench  # noqa: E402
from quarnel.vm import qemu  # noqa: E402


class Figures(unittest.TestCase):
    def test_each_round_over_its_own_bare_boot(self):
        cases = [
            # (a mode's times, the bare boots, its ratios, their median)
            ([1.0, 2.0, 3.0], [10.0, 10.0, 10.0], [0.1, 0.2, 0.3], 0.2),
            # A slow round: its run over its own boot, not the median boot
            # (0.3) nor another round's.
            ([1.0, 6.0, 1.5], [10.0, 20.0, 5.0], [0.1, 0.3, 0.3], 0.3),
            ([2.0, 1.0], [4.0, 1.0], [0.5, 1.0], 0.75),
        ]
        for times, bare, ratios, median in cases:
            with self.subTest(times=times, bare=bare):
                row = bench.Row(times, bare)
                for got, expected in zip(row.ratios, ratios, strict=True):
                    self.assertAlmostEqual(got, expected)
                self.assertAlmostEqual(row.ratio, median)


class Stopped(FolderTest):
    PREFIX = "bench-test-"

    def setUp(self):
        super().setUp()
        self.env, self.tmp, self.pid_file = self.fake_qemu()

    def caught_in_its_first_round(self, process):
        """Waits until the bench's first round has its cache folder and its
        VM up; False if the bench ended first."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and process.poll() is None:
            names = os.listdir(self.tmp)
            if os.path.exists(self.pid_file) and \
                    any(n.startswith(bench.CACHE_PREFIX) for n in names) and \
                    any(n.startswith(qemu.FOLDER_PREFIX) for n in names):
                return True
            time.sleep(0.01)
        return False

    def test_a_signal_leaves_nothing_behind(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal.Signals(number).name):
                # What a bench killed by SIGKILL left.
                stale = os.path.join(self.tmp, f"{bench.CACHE_PREFIX}{dead.pid}-1234-abc")
                os.mkdir(stale)
                process = subprocess.Popen(
                    [sys.executable, "-S", "-m", "quarnel.commands.bench", "--rounds", "1",
                     "--image", self.path("Quarnel.efi")],
                    env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    caught = self.caught_in_its_first_round(process)
                    if caught:
                        process.send_signal(number)
                    status = process.wait(30)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    error = process.stderr.read().decode()
                    process.stderr.close()
                self.assertTrue(caught, f"the bench ended first: {error}")
                self.assertEqual(status, 128 + number, error)
                self.assertEqual(os.listdir(self.tmp), [])
                with open(self.pid_file) as file:
                    qemu_pid = int(file.read())
                os.unlink(self.pid_file)
                self.assertTrue(dead_soon(qemu_pid), "its QEMU is still there")


if __name__ == "__main__":
    unittest.main()
