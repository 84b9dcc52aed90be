# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The files a user names to the tools: checked to be there and readable
before anything is made, each refusal saying which file and why."""

import os
from typing import Optional

from quarnel.errors import SetupError


def check_readable_file(path: str, what: str, kind: str = "a file",
                        missing: Optional[str] = None, other: Optional[str] = None) -> None:
    """Raises SetupError unless path is a regular file the user can read. The
    messages call it what; a directory is told it is not kind, and missing
    and other (what to do) follow the messages for a path that is not there
    and for one that is no regular file (a device, a pipe)."""
    def fail(why: str, hint: Optional[str] = None) -> None:
        raise SetupError(f"{what} {path} {why}" + (f"; {hint}" if hint else ""))

    if os.path.isdir(path):
        fail(f"is a directory, not {kind}")
    if not os.path.exists(path):
        fail("does not exist", missing)
    if not os.path.isfile(path):
        fail("is not a regular file", other)
    if not os.access(path, os.R_OK):
        fail("is not readable", "check its permissions")
