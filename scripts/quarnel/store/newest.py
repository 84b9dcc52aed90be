# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Keeping the newest few of a kind in the cache folder: the saved VMs, the
kept UEFI Shells, the console logs. Newest is the latest modification, which
the cache's readers renew on every use (renew), so the least recently used
go first."""

import os
from typing import Iterable, List, Tuple

from quarnel import temporary


def keep_newest(paths: Iterable[str], count: int) -> None:
    """Removes the files or folders of paths but the count most recently
    modified; one that is gone already is left out."""
    dated: List[Tuple[int, str]] = []
    for path in paths:
        try:
            dated.append((os.stat(path).st_mtime_ns, path))
        except OSError:
            continue
    for _, path in sorted(dated, reverse=True)[count:]:
        temporary.remove(path)


def renew(path: str) -> None:
    """Marks the file or folder path as used just now: kept longest. One
    that cannot be marked is only the sooner to go."""
    try:
        os.utime(path)
    except OSError:
        pass
