# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The run command's notes on standard error, one line each, after its name."""

import sys


def say(message: object) -> None:
    """A note on standard error, which may be closed or gone."""
    if sys.stderr is not None:
        try:
            sys.stderr.write(f"run: {message}\n")
            sys.stderr.flush()
        except (OSError, ValueError):
            pass
