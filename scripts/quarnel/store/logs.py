# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The console logs that the messages of failed runs name: in the cache
folder's logs/, of which the newest KEPT stay (in $TMPDIR when that folder
cannot be written, so that the message still names one)."""

import os
import tempfile
import time

from quarnel.store import cache
from quarnel.store.newest import keep_newest

KEPT = 20


def folder() -> str:
    return os.path.join(cache.cache_folder(), "logs")


def new_log() -> str:
    """The path of a new, empty log file, named after the time it was made;
    the older logs beyond the newest KEPT go."""
    logs = folder()
    try:
        os.makedirs(logs, exist_ok=True)
        handle, path = tempfile.mkstemp(prefix=time.strftime("console-%Y%m%d-%H%M%S-"),
                                        suffix=".log", dir=logs)
    except OSError:
        handle, path = tempfile.mkstemp(prefix="quarnel-console-", suffix=".log")
        os.close(handle)
        return path
    os.close(handle)
    try:
        older = [os.path.join(logs, name) for name in os.listdir(logs)
                 if name.startswith("console-") and name.endswith(".log") and
                 os.path.join(logs, name) != path]
    except OSError:
        return path
    keep_newest(older, KEPT - 1)  # with this one, KEPT
    return path
