# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The saved VMs of warm runs. They live per user in $XDG_CACHE_HOME/quarnel
(default ~/.cache/quarnel), one folder per key; the key covers everything a
saved VM depends on (runs.cache_key), so a changed QEMU, firmware or
layout just misses."""

import errno
import fcntl
import json
import os
import secrets
import shutil
import tempfile
from types import TracebackType
from typing import Any, Dict, List, Literal, Optional, TextIO, Type

from quarnel.store.newest import keep_newest, renew
from quarnel import temporary
from quarnel.temporary import owned_prefix, owner_gone

# Saved VMs kept (about 45 MB each); the least recently used go first.
KEEP = 4


def cache_folder() -> str:
    """$XDG_CACHE_HOME/quarnel, or ~/.cache/quarnel when it is unset, empty
    or relative: the XDG base directory rules say to ignore a relative one,
    which would put the cache wherever the command happens to be run."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quarnel")


class SavedFiles:
    """The files of a saved VM in its folder: the state of its devices, its
    RAM and the variable store as it was then; the entry's and the one being
    written alike."""

    def __init__(self, folder: str) -> None:
        self.folder = folder
        self.state = os.path.join(folder, "state")
        self.ram = os.path.join(folder, "ram")
        self.variables = os.path.join(folder, "vars.fd")


class Entry(SavedFiles):
    """One saved VM in the cache: its files (the RAM a sparse file of
    ram_size bytes), and what it was made from (layout.json, for people)."""

    def __init__(self, root: str, key: str, *, ram_size: int) -> None:
        super().__init__(os.path.join(root, f"vm-{key}"))
        self.root = root
        self.key = key
        self.ram_size = ram_size

    def usable(self) -> bool:
        """Whether the entry is whole. The RAM file must be of the RAM's size
        (QEMU would lengthen a short one, and so write into the cache) and
        open for writing, as QEMU opens it, although its mapping is private
        and nothing is ever written to it."""
        try:
            return all(os.path.getsize(p) > 0 for p in (self.state, self.variables)) and \
                os.path.getsize(self.ram) == self.ram_size and os.access(self.ram, os.W_OK)
        except OSError:
            return False

    def touch(self) -> None:
        renew(self.folder)

    def discard(self) -> None:
        """Takes a broken entry away at once (rename), then removes it."""
        try:
            trash = tempfile.mkdtemp(prefix=owned_prefix("discard"), dir=self.root)
        except OSError:
            return
        try:
            os.rename(self.folder, os.path.join(trash, "entry"))
        except OSError:
            pass
        shutil.rmtree(trash, ignore_errors=True)

    def lock(self) -> Optional[TextIO]:
        """An exclusive lock for making this entry, or None when another run
        is making it. OSError when the cache folder cannot be written."""
        os.makedirs(self.root, exist_ok=True)
        return _try_lock(os.path.join(self.root, f"lock-{self.key}"))


def _try_lock(path: str) -> Optional[TextIO]:
    """An open file holding an exclusive lock on path, or None when another
    process holds it."""
    handle = open(path, "a")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        handle.close()
        return None
    return handle


class Writer(SavedFiles):
    """Makes an entry's files in a temporary folder next to it and renames it
    into place, so that readers see the whole entry or none. Use as a
    context manager, which makes the folder: whatever ends the block before
    commit() (an error, a signal's exception) removes it. OSError when the
    cache folder cannot be written. A folder of files, some of them QEMU's
    writing, is no file for temporary.replacing: it is renamed, which never
    takes the place of the entry another run made meanwhile and may be
    restoring from."""

    def __init__(self, entry: Entry, inputs: Dict[str, Any]) -> None:
        # Named before it is made, so that a signal's exception right after
        # mkdir still finds it to remove; only this process makes names
        # with its prefix.
        super().__init__(os.path.join(entry.root, owned_prefix("entry") + secrets.token_hex(8)))
        self.entry = entry
        self.inputs = inputs

    def __enter__(self) -> "Writer":
        try:
            os.mkdir(self.folder, 0o700)
        except BaseException:
            self.abandon()
            raise
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> Literal[False]:
        self.abandon()
        return False

    def commit(self) -> None:
        """Puts the entry in place; OSError (a full disk, say) leaves none."""
        with open(os.path.join(self.folder, "layout.json"), "w") as file:
            json.dump(self.inputs, file, indent=1, sort_keys=True)
        try:
            os.rename(self.folder, self.entry.folder)
        except OSError:
            pass  # another run's got there first; ours goes on the way out
        prune(self.entry.root)

    def abandon(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)


def prune(root: str) -> None:
    """Keeps the KEEP most recently used entries, and the lock files of
    entries that are there or being made; removes the temporary folders and
    files of runs that are gone."""
    try:
        names = os.listdir(root)
    except OSError:
        return  # no cache folder yet, or none to be had
    entries: List[str] = []
    for name in names:
        path = os.path.join(root, name)
        if name.startswith("vm-") and os.path.isdir(path):
            entries.append(path)
        elif name.startswith(temporary.PREFIX) and owner_gone(name):
            temporary.remove(path)
    keep_newest(entries, KEEP)
    for name in names:
        if name.startswith("lock-") and not os.path.isdir(os.path.join(root, "vm-" + name[5:])):
            _remove_lock(os.path.join(root, name))


def _remove_lock(path: str) -> None:
    """Removes a lock file unless a run holds it (it is making the entry)."""
    try:
        handle = _try_lock(path)
    except OSError:
        return
    if handle is not None:
        with handle:
            try:
                os.unlink(path)
            except OSError:
                pass


# What copy_sparse compares with: a block of zeros stays a hole.
BLOCK = 64 * 1024
ZEROS = bytes(BLOCK)


def copy_sparse(source: str, target: str) -> None:
    """Copies source to a new file target, with holes where source has holes
    or zeros: a VM's RAM file is mostly memory its guest never touched."""
    with open(source, "rb") as given, open(target, "xb") as copy:
        size = os.fstat(given.fileno()).st_size
        offset = 0
        while offset < size:
            try:
                offset = os.lseek(given.fileno(), offset, os.SEEK_DATA)
            except OSError as error:
                if error.errno != errno.ENXIO:  # ENXIO: holes up to the end
                    raise
                break
            end = os.lseek(given.fileno(), offset, os.SEEK_HOLE)
            while offset < end:
                block = os.pread(given.fileno(), min(BLOCK, end - offset), offset)
                if not block:
                    break
                if block != ZEROS[:len(block)]:
                    os.pwrite(copy.fileno(), block, offset)
                offset += len(block)
        copy.truncate(size)
