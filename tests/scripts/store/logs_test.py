#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The console logs that the messages of failed runs name."""

import os
import re
import sys
import unittest

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from consoles import BAD_DEVICE, Fed  # noqa: E402
from quarnel.store import logs  # noqa: E402


class Logs(FolderTest):
    """The logs that the messages of failed runs name: in the cache folder's
    logs/, the newest logs.KEPT of them; none for a console that showed
    nothing."""

    PREFIX = "console-test-"

    def setUp(self):
        super().setUp()
        self.cache_here()
        self.logs = os.path.join(self.folder, "quarnel", "logs")

    def test_a_log_holds_what_was_said_and_nothing_is_no_log(self):
        oops = b"qemu-system-x86_64: oops\n"
        cases = [
            # (console bytes, QEMU's messages, the log's bytes or None)
            (b"", b"", None),
            (BAD_DEVICE, b"", BAD_DEVICE),
            (b"", oops, b"\n--- QEMU's messages ---\n" + oops),
        ]
        for data, errors, logged in cases:
            with self.subTest(data=data[:20], errors=errors):
                message = Fed(self, data, errors=errors, exit_status=lambda: 1).console \
                    .ended_message("the run")
                if logged is None:
                    self.assertTrue(message.endswith("; the console stayed empty"), message)
                    self.assertFalse(os.path.exists(self.logs) and os.listdir(self.logs))
                    continue
                named = re.search(r"; full console log: (\S+)$", message)
                self.assertIsNotNone(named, message)
                self.assertEqual(os.path.dirname(named.group(1)), self.logs)
                with open(named.group(1), "rb") as log:
                    self.assertEqual(log.read(), logged)
                os.unlink(named.group(1))

    def test_only_the_newest_stay(self):
        made = []
        for number in range(logs.KEPT + 3):
            made.append(logs.new_log())
            os.utime(made[-1], (1000 + number, 1000 + number))
        self.assertEqual(sorted(os.listdir(self.logs)),
                         sorted(os.path.basename(path) for path in made[3:]))


if __name__ == "__main__":
    unittest.main()
