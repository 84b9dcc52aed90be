# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Temporary files and folders in the cache folder, named after the run that
owns them (its pid and start time): a run's own are removed on the way out,
also on a signal's exception, and those of a run that died (SIGKILL) go at
the next run's pruning."""

import os
import re
import secrets

from .qemu import process_start

PREFIX = "tmp-"
NAME = re.compile(re.escape(PREFIX) + r"(\d+)-(\d+)-")


def owned_prefix(what):
    """The start of the name of a temporary file or folder of this run's."""
    return f"{PREFIX}{os.getpid()}-{process_start(os.getpid())}-{what}-"


def owner_gone(name):
    """Whether a temporary name's owner is gone; one whose name records no
    owner counts as gone (nothing in the cache makes such names)."""
    match = NAME.match(name)
    return match is None or process_start(int(match.group(1))) != int(match.group(2))


def write_whole(path, data, *, what):
    """Writes data (bytes) to path whole or not at all, through an owned
    temporary file beside it. Returns whether it did: a folder that takes no
    files is no failure, only a cache that stays cold."""
    folder = os.path.dirname(path)
    # Named before it is made, so that a signal's exception at any point
    # still knows what to remove.
    temporary = os.path.join(folder, owned_prefix(what) + secrets.token_hex(8))
    try:
        os.makedirs(folder, exist_ok=True)
        with open(temporary, "xb") as file:
            file.write(data)
        os.replace(temporary, path)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError):
            return False
        raise
    return True
