# SPDX-License-Identifier: BSD-2-Clause-Patent
"""How the commands answer a bad command line: one exit status for all of
them, USAGE_ERROR, which the run command keeps clear of the application's
1..99. Its one definition is scripts/usage-error.sh, which the bash
commands source (a Python start there would cost every run)."""

import argparse
import os
import re
import sys
from typing import NoReturn

from quarnel import paths

DEFINITION = os.path.join(paths.ROOT, "scripts", "usage-error.sh")


def _read_status(path: str) -> int:
    """The status that path's line USAGE_ERROR=N sets."""
    with open(path, encoding="utf-8") as file:
        found = re.search(r"^USAGE_ERROR=([0-9]+)$", file.read(), re.MULTILINE)
    if found is None:
        raise RuntimeError(f"{path} sets no USAGE_ERROR")
    return int(found.group(1))


USAGE_ERROR = _read_status(DEFINITION)


class Parser(argparse.ArgumentParser):
    """argparse's parser, ending a bad command line with USAGE_ERROR
    instead of argparse's 2; --help and --version end with 0."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(USAGE_ERROR, f"{self.prog}: error: {message}\n")
