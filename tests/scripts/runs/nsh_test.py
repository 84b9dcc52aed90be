#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The quoting of arguments for the UEFI Shell."""

import os
import sys
import unittest

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from quarnel.runs import nsh  # noqa: E402


class Quoting(unittest.TestCase):
    def test_arguments_as_the_shell_takes_them_literally(self):
        # Checked against the real shell by run_command_test.py.
        cases = [
            ("a", '"a"'), ("", '""'), ("a b", '"a b"'), ("Grüße", '"Grüße"'), ("x9", '"x9"'),
            # ^ escapes, " quotes, # comments
            ("^", '"^^"'), ('"', '"^""'), ("#", '"^#"'), ("a#b", '"a^#b"'), ("a^", '"a^^"'),
            # % variables and %0..%9 parameters, replaced before ^ is seen
            ("100%", '"100^%"'), ("%%", '"^%^%"'), ("%1", '"^%^1"'), ("%%9", '"^%^%^9"'),
            ("9%", '"9^%"'), ("%lasterror%", '"^%lasterror^%"'),
            # pipes and redirections, also after an argument ending in ^
            ("|", '"^|"'), ("||", '"^|^|"'), ("b|c", '"b^|c"'), ("^|", '"^^^|"'),
            (">a", '"^>a"'), ("x >> y", '"x ^>^> y"'), ("<", '"^<"'), ("&", '"^&"'),
            ("*.efi", '"^*^.efi"'), ("[a]?", '"^[a^]^?"'), ("fs0:\\", '"fs0^:^\\"'),
        ]
        for argument, quoted in cases:
            with self.subTest(argument=argument):
                self.assertEqual(nsh.quote(argument), quoted)


if __name__ == "__main__":
    unittest.main()
