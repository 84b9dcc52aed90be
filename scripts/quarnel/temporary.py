# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Files and folders named after the run that owns them (its pid and start
time): a run's own are removed on the way out, also on a signal's
exception, and those of a run that died (SIGKILL) go when a later run
finds them. The VMs' and the bench's folders in $TMPDIR and the cache's
temporaries."""

import contextlib
import os
import re
import secrets
import shutil
import tempfile
from typing import Iterator, Optional

# The cache's temporaries.
PREFIX = "tmp-"


def process_start(pid: int) -> Optional[int]:
    """When a process started (clock ticks since boot), or None if there is
    no such process: with the pid it names the process even across pid reuse."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[19])


def owner_prefix(prefix: str) -> str:
    """prefix, then this run's pid and start time: how the names of what
    this run owns start."""
    return f"{prefix}{os.getpid()}-{process_start(os.getpid())}-"


def owner_alive(name: str, prefix: str) -> Optional[bool]:
    """Whether the run that owns name (made with owner_prefix(prefix)) is
    still there; None for a name that records no owner."""
    match = re.match(re.escape(prefix) + r"(\d+)-(\d+)-", name)
    if match is None:
        return None
    return process_start(int(match.group(1))) == int(match.group(2))


def remove_stale(prefix: str, folder: Optional[str] = None) -> None:
    """Removes the folders in folder (by default the temporary folder) whose
    names, made with owner_prefix(prefix), name an owner that is gone; a
    name that records no owner is not ours to judge."""
    folder = folder or tempfile.gettempdir()
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if owner_alive(name, prefix) is False:
            shutil.rmtree(os.path.join(folder, name), ignore_errors=True)


def remove(path: str) -> None:
    """Removes a file or a folder, whatever is left of it."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.unlink(path)
        except OSError:
            pass


def owned_prefix(what: str) -> str:
    """The start of the name of a cache temporary of this run's."""
    return owner_prefix(PREFIX) + f"{what}-"


def owner_gone(name: str) -> bool:
    """Whether a cache temporary's owner is gone; one whose name records no
    owner counts as gone (nothing in the cache makes such names)."""
    return owner_alive(name, PREFIX) is not True


@contextlib.contextmanager
def replacing(path: str, temporary: str) -> Iterator[str]:
    """How a file is written whole or not at all: the block makes it under
    temporary, a new name beside path, which replaces path once the block
    is done. Whatever ends the block early (an error, a signal's exception),
    or a replacing that fails, removes what there is of it. The name is
    chosen before anything is made, so that it is known at every point."""
    try:
        yield temporary
        os.replace(temporary, path)
    except BaseException:
        remove(temporary)
        raise


def write_whole(path: str, data: bytes, *, what: str) -> bool:
    """Writes data (bytes) to path whole or not at all, through an owned
    temporary file beside it. Returns whether it did: a folder that takes no
    files is no failure, only a cache that stays cold."""
    folder = os.path.dirname(path)
    try:
        os.makedirs(folder, exist_ok=True)
        with replacing(path, os.path.join(folder, owned_prefix(what) + secrets.token_hex(8))) \
                as temporary:
            with open(temporary, "xb") as file:
                file.write(data)
    except OSError:
        return False
    return True
