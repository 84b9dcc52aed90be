#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""OVMF's runs without a VM: a warm run's reconnect of the USB disk, on
console bytes recorded from a real run."""

import os
import sys
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from consoles import PROMPT_LINE, RUN, Fed  # noqa: E402
from quarnel.runs import ovmf_runs  # noqa: E402
from quarnel.errors import VmError  # noqa: E402

# The setup script's pause ended by a key, and the reconnect of the USB disk.
RECONNECT = (b"\r\r\n\x1b[1m\x1b[37m\x1b[40mDisconnect\x1b[0m\x1b[37m\x1b[40m - (\x1b[1m"
             b"\x1b[37m\x1b[40mB3\x1b[0m\x1b[37m\x1b[40m,\x1b[1m\x1b[37m\x1b[40m01\x1b[0m"
             b"\x1b[37m\x1b[40m,\x1b[1m\x1b[37m\x1b[40m00\x1b[0m\x1b[37m\x1b[40m) Result "
             b"Success.\r\n\x1b[1m\x1b[37m\x1b[40mConnect\x1b[0m\x1b[37m\x1b[40m - Handle "
             b"[\x1b[1m\x1b[37m\x1b[40mB3\x1b[0m\x1b[37m\x1b[40m] Result Success.\r\n")


class Reconnect(unittest.TestCase):
    """runs.start_script on a stopped VM: the medium goes in before the VM
    goes on, and the run starts past a reconnect that worked, only."""

    def test_the_reconnect_that_starts_a_warm_run(self):
        cases = [
            # (what the console shows once the VM goes on, where the run goes
            # on; None: a VmError)
            (RECONNECT + RUN, len(PROMPT_LINE + RECONNECT)),
            (RECONNECT.replace(b"] Result Success", b"] Result Not Found") + PROMPT_LINE, None),
        ]
        for data, start in cases:
            with self.subTest(start=start):
                fed = Fed(self, PROMPT_LINE, close=False, exit_status=lambda: None)
                calls = []

                def execute(command, **_):
                    calls.append(command)
                    if command == "cont":
                        os.write(fed.write_end, data)
                vm = mock.Mock(console=fed.console)
                vm.qmp.execute.side_effect = execute
                vm.send.side_effect = calls.append
                if start is None:
                    with self.assertRaisesRegex(VmError, "the reconnect of the USB disk said"):
                        ovmf_runs.start_script(vm, "run.img")
                else:
                    self.assertEqual(ovmf_runs.start_script(vm, "run.img"), start)
                self.assertEqual(calls, ["blockdev-change-medium", "cont", "\r"])
                self.assertEqual(vm.drive, "run.img")


if __name__ == "__main__":
    unittest.main()
