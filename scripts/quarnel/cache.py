# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The saved VMs of warm runs. They live per user in $XDG_CACHE_HOME/quarnel
(default ~/.cache/quarnel), one folder per key; the key covers everything a
saved VM depends on, so a changed QEMU, firmware or layout just misses."""

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time

from .errors import SetupError
from .fingerprints import Fingerprints, file_hash

# The run command's own part of the saved VM: raise it whenever what the VM is
# made of or how the saved VM is reached changes in a way layout() misses.
LAYOUT_VERSION = 3
# Saved VMs kept (about 45 MB each); the least recently used go first.
KEEP = 4
STALE_TEMPORARY = 3600


def cache_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quarnel")


def _qemu_version(binary):
    return subprocess.run([binary, "--version"], capture_output=True, text=True,
                          timeout=30).stdout.splitlines()[:1]


def _qemu_identity(fingerprints):
    binary = shutil.which("qemu-system-x86_64")
    if binary is None:
        raise SetupError("qemu-system-x86_64 not found; install Debian's 'qemu-system-x86' "
                         "package")
    status = os.stat(binary)
    return {"binary": os.path.realpath(binary), "size": status.st_size,
            "modified": status.st_mtime_ns,
            "version": fingerprints.value(binary, "version", _qemu_version)}


def key_of(machine, root=None):
    """What a VM saved from machine (a machine.Machine) depends on, and its
    hash. The files' hashes and QEMU's version are remembered in root (the
    cache folder) for as long as the files stay as they were."""
    fingerprints = Fingerprints(os.path.join(root or cache_folder(), "fingerprints.json"))
    inputs = {"layout version": LAYOUT_VERSION, "qemu": _qemu_identity(fingerprints),
              "firmware code": fingerprints.value(machine.firmware.code, "sha256", file_hash),
              "variable store template": fingerprints.value(machine.firmware.variables,
                                                            "sha256", file_hash),
              "layout": machine.layout()}
    fingerprints.save()
    text = json.dumps(inputs, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:32], inputs


class Entry:
    """One saved VM in the cache: the state, the variable store as it was
    then, and what it was made from (layout.json, for people)."""

    def __init__(self, root, key):
        self.root = root
        self.key = key
        self.folder = os.path.join(root, f"vm-{key}")
        self.state = os.path.join(self.folder, "state")
        self.variables = os.path.join(self.folder, "vars.fd")

    def usable(self):
        try:
            return all(os.path.getsize(p) > 0 for p in (self.state, self.variables))
        except OSError:
            return False

    def touch(self):
        try:
            os.utime(self.folder)
        except OSError:
            pass

    def discard(self):
        """Takes a broken entry away at once (rename), then removes it."""
        trash = os.path.join(self.root, f"tmp-discard-{os.getpid()}-{self.key}")
        try:
            os.rename(self.folder, trash)
        except OSError:
            return
        shutil.rmtree(trash, ignore_errors=True)

    def lock(self):
        """An exclusive lock for making this entry, or None when another run
        is making it."""
        os.makedirs(self.root, exist_ok=True)
        handle = open(os.path.join(self.root, f"lock-{self.key}"), "w")
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            handle.close()
            return None
        return handle


class Writer:
    """Makes an entry in a temporary folder next to it and renames it into
    place, so that readers see the whole entry or none."""

    def __init__(self, entry, inputs):
        self.entry = entry
        self.inputs = inputs
        self.temporary = tempfile.mkdtemp(prefix="tmp-", dir=entry.root)
        self.state = os.path.join(self.temporary, "state")
        self.variables = os.path.join(self.temporary, "vars.fd")

    def commit(self):
        with open(os.path.join(self.temporary, "layout.json"), "w") as file:
            json.dump(self.inputs, file, indent=1, sort_keys=True)
        try:
            os.rename(self.temporary, self.entry.folder)
        except OSError:
            self.abandon()  # another run's got there first
        prune(self.entry.root)

    def abandon(self):
        shutil.rmtree(self.temporary, ignore_errors=True)


def prune(root):
    entries = []
    for name in os.listdir(root):
        path = os.path.join(root, name)
        try:
            modified = os.stat(path).st_mtime
        except OSError:
            continue
        if name.startswith("vm-") and os.path.isdir(path):
            entries.append((modified, path))
        elif name.startswith("tmp-") and time.time() - modified > STALE_TEMPORARY:
            shutil.rmtree(path, ignore_errors=True)  # left by a run that died
    for _, path in sorted(entries, reverse=True)[KEEP:]:
        shutil.rmtree(path, ignore_errors=True)
        try:
            os.unlink(os.path.join(root, "lock-" + os.path.basename(path)[3:]))
        except OSError:
            pass




def entry_for(machine):
    """Where a VM saved from machine is kept, and what it depends on."""
    root = cache_folder()
    key, inputs = key_of(machine, root)
    return Entry(root, key), inputs
