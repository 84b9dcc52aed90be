# SPDX-License-Identifier: BSD-2-Clause-Patent
"""How the commands answer a bad command line: one exit status for all of
them, which the run command keeps clear of the application's 1..99."""

import argparse
import sys
from typing import NoReturn

USAGE_ERROR = 100


class Parser(argparse.ArgumentParser):
    """argparse's parser, ending a bad command line with USAGE_ERROR
    instead of argparse's 2; --help and --version end with 0."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(USAGE_ERROR, f"{self.prog}: error: {message}\n")
