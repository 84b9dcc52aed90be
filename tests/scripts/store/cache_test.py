#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The saved VMs' cache without a VM: where it is ($XDG_CACHE_HOME only when
absolute), what pruning removes and keeps, a saved VM made whole or not at
all, a saved VM that is not whole, the sparse copy of a VM's RAM, and a warm
run whose QEMU ends at once (a stand-in QEMU): one that could not start
reports QEMU's words and keeps the saved VM, one that could not load it
removes it."""

import contextlib
import fcntl
import io
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import ROOT, FolderTest  # noqa: E402
from images import application  # noqa: E402
from quarnel import stopping, temporary  # noqa: E402
from quarnel.commands import run  # noqa: E402
from quarnel.firmware import ovmf  # noqa: E402
from quarnel.images import disk  # noqa: E402
from quarnel.runs import ovmf_runs  # noqa: E402
from quarnel.store import cache  # noqa: E402
from quarnel.vm import machine  # noqa: E402


class Folder(unittest.TestCase):
    def test_only_an_absolute_xdg_cache_home_is_taken(self):
        home = os.path.join(os.path.expanduser("~"), ".cache", "quarnel")
        for value, expected in (("/srv/cache", "/srv/cache/quarnel"), ("", home),
                                ("cache", home), ("./cache", home), ("~/cache", home),
                                (None, home)):
            with self.subTest(value=value):
                environment = {k: v for k, v in os.environ.items() if k != "XDG_CACHE_HOME"}
                if value is not None:
                    environment["XDG_CACHE_HOME"] = value
                with mock.patch.dict(os.environ, environment, clear=True):
                    self.assertEqual(cache.cache_folder(), expected)


class Locking(FolderTest):
    PREFIX = "cache-test-"

    def test_one_run_at_a_time_makes_an_entry(self):
        entry = cache.Entry(self.folder, "k" * 32, ram_size=1)
        first = entry.lock()
        self.assertIsNotNone(first)
        # Another process's try, as a second run's.
        others = [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                  "from quarnel.store import cache; "
                  "print(cache.Entry(sys.argv[2], 'k' * 32, ram_size=1).lock() is None)",
                  os.path.join(ROOT, "scripts"), self.folder]
        try:
            held = subprocess.run(others, capture_output=True, text=True, timeout=60)
        finally:
            first.close()
        freed = subprocess.run(others, capture_output=True, text=True, timeout=60)
        self.assertEqual((held.stdout, held.stderr), ("True\n", ""))
        self.assertEqual((freed.stdout, freed.stderr), ("False\n", ""))


class Pruning(FolderTest):
    PREFIX = "cache-test-"

    def test_what_pruning_removes(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        me, started = os.getpid(), temporary.process_start(os.getpid())
        folders = {
            f"tmp-{dead.pid}-1234-entry-abc": False,      # a run killed while saving
            f"tmp-{me}-{started + 1}-entry-abc": False,  # the pid is another's now
            f"tmp-{me}-{started}-entry-abc": True,       # a live run is saving
            "tmp-abc": False,                             # no owner: nothing makes these
            "vm-kept": True,
        }
        for name in folders:
            os.mkdir(self.path(name))
        files = {
            f"tmp-{dead.pid}-1234-fingerprints-abc": False,  # the key's memo, cut short
            f"tmp-{me}-{started}-fingerprints-abc": True,    # a live run is writing it
            "fingerprints.json": True,
        }
        for name in files:
            self.path(name, b"")
        locks = {"lock-kept": True,     # its entry is there
                 "lock-gone": False,    # its entry went
                 "lock-held": True}     # a run holds it: it is making the entry
        for name in locks:
            self.path(name, b"")
        # flock's locks belong to an open file: pruning's own opening of it
        # meets this one as another run's.
        with open(self.path("lock-held"), "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            cache.prune(self.folder)
        for name, kept in {**folders, **files, **locks}.items():
            with self.subTest(name=name):
                self.assertEqual(os.path.exists(self.path(name)), kept)

    def test_only_the_most_recently_used_entries_stay(self):
        for number in range(cache.KEEP + 2):
            os.mkdir(self.path(f"vm-{number}"))
            self.path(f"lock-{number}", b"")
            os.utime(self.path(f"vm-{number}"), (number, number))
        cache.prune(self.folder)
        kept = [str(n) for n in range(2, cache.KEEP + 2)]
        self.assertEqual(sorted(os.listdir(self.folder)),
                         sorted([f"vm-{n}" for n in kept] + [f"lock-{n}" for n in kept]))


SCRIPTS = os.path.join(ROOT, "scripts")
# A saved VM's RAM in these tests: a small one.
RAM_SIZE = 4 * disk.MIB


def write_ram(path, size=RAM_SIZE):
    with open(path, "wb") as file:
        file.truncate(size)


class Writing(FolderTest):
    PREFIX = "cache-test-"

    def write(self, *, ended_by=None):
        entry = cache.Entry(self.folder, "key", ram_size=RAM_SIZE)
        with contextlib.suppress(Exception, stopping.Signalled):
            with cache.Writer(entry, {"made from": "test"}) as writer:
                for path in (writer.state, writer.variables):
                    self.path(path, b"saved")
                write_ram(writer.ram)
                if ended_by is not None:
                    raise ended_by
                writer.commit()
        return entry

    def test_an_entry_is_whole_or_not_there(self):
        cases = [(None, ["layout.json", "ram", "state", "vars.fd"]),
                 (OSError("No space left on device"), None),
                 (stopping.Signalled(15), None)]  # SIGTERM: the tools' exception for it
        for ended_by, contents in cases:
            with self.subTest(ended_by=ended_by):
                entry = self.write(ended_by=ended_by)
                self.assertEqual(sorted(os.listdir(entry.folder)) if contents else None,
                                 contents)
                self.assertEqual([n for n in os.listdir(self.folder) if n != "vm-key"], [])
                self.assertEqual(entry.usable(), contents is not None)
                entry.discard()
                self.assertEqual(os.listdir(self.folder), [])


class Whole(FolderTest):
    PREFIX = "cache-test-"

    def test_only_a_whole_entry_is_used(self):
        # How an entry is damaged from outside, and whether it is still used.
        cases = [
            ("whole", lambda entry: None, True),
            ("no RAM file", lambda entry: os.unlink(entry.ram), False),
            ("RAM file cut", lambda entry: write_ram(entry.ram, RAM_SIZE // 2), False),
            ("RAM file longer", lambda entry: write_ram(entry.ram, RAM_SIZE + 4096), False),
            ("empty state", lambda entry: self.path(entry.state, b""), False),
            ("no variable store", lambda entry: os.unlink(entry.variables), False),
        ]
        for what, damage, usable in cases:
            with self.subTest(what=what):
                entry = self.whole_entry(what)
                damage(entry)
                self.assertEqual(entry.usable(), usable)

    def test_an_entry_on_a_read_only_file_system_is_not_used(self):
        """QEMU opens the RAM file for writing: it could not start on one
        that is read-only, where a cold run would work."""
        entry = self.whole_entry("read-only")
        check = ("from quarnel.store import cache; "
                 f"print(cache.Entry({entry.root!r}, 'key', ram_size={RAM_SIZE}).usable())")
        remounted = subprocess.run(
            ["unshare", "--mount", "sh", "-c", 'mount -o bind,ro "$0" "$0" && exec "$@"',
             entry.root, sys.executable, "-S", "-c", check],
            capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=SCRIPTS))
        if remounted.returncode != 0:
            self.skipTest(f"no read-only mount here: {remounted.stderr.strip()}")
        self.assertEqual(remounted.stdout, "False\n")
        self.assertTrue(entry.usable())  # the same entry, writable

    def whole_entry(self, name):
        entry = cache.Entry(self.path(name), "key", ram_size=RAM_SIZE)
        os.makedirs(entry.folder)
        for path in (entry.state, entry.variables):
            self.path(path, b"saved")
        write_ram(entry.ram)
        return entry


class SparseCopy(FolderTest):
    PREFIX = "cache-test-"

    def test_the_copy_has_the_bytes_and_holes_for_zeros(self):
        size = 8 * disk.MIB
        source = self.path("ram")
        # (where, what): data at the start, inside and at the very end, and
        # zeros written over a whole block, which the copy leaves a hole.
        pieces = [(0, b"start"), (3 * disk.MIB + 5, os.urandom(100000)),
                  (5 * disk.MIB, bytes(2 * cache.BLOCK)), (size - 3, b"end")]
        with open(source, "wb") as file:
            file.truncate(size)
            for offset, data in pieces:
                file.seek(offset)
                file.write(data)
        target = self.path("copy")
        cache.copy_sparse(source, target)
        with open(source, "rb") as given, open(target, "rb") as copied:
            self.assertEqual(copied.read(), given.read())
        # The data takes a few blocks: neither the holes nor the zeros are written.
        self.assertLess(os.stat(target).st_blocks * 512, 4 * cache.BLOCK + 100000)
        with self.assertRaises(FileExistsError):  # a new file, never another's
            cache.copy_sparse(source, target)


# A stand-in QEMU that ends at once with the words given (on standard error,
# as a real one says them).
FAKE_QEMU = """#!/bin/sh
if [ "$1" = --version ]; then echo "QEMU emulator version 0 (stand-in)"; exit 0; fi
printf '%s\\n' "$QUARNEL_TEST_QEMU_SAYS" >&2
exit 1
"""


class QemuEnds(FolderTest):
    """A warm run whose QEMU ends before the VM is restored."""

    PREFIX = "cache-test-"

    def run_with_qemu_saying(self, words):
        """run.main on a saved VM with the stand-in QEMU: (status, standard
        error, whether the saved VM is still there)."""
        image = self.path("image.efi", application())
        cache_home = os.path.join(self.folder, words[:8])
        environment = {"PATH": self.stand_ins({"qemu-system-x86_64": FAKE_QEMU}),
                       "XDG_CACHE_HOME": cache_home, "QUARNEL_TEST_QEMU_SAYS": words}
        # The console log the message names goes in the test's folder too.
        with mock.patch.dict(os.environ, environment), \
                mock.patch.object(tempfile, "tempdir", self.folder):
            entry = ovmf_runs.Runs(machine.describe(firmware=ovmf.ovmf_flash())).entry
            os.makedirs(entry.folder)
            for path in (entry.state, entry.variables):
                self.path(path, b"saved")
            write_ram(entry.ram, entry.ram_size)
            error = io.StringIO()
            with contextlib.redirect_stderr(error):
                status = run.main(["--accel", "tcg", "--image", image])
        return status, error.getvalue(), entry.usable()

    def test_only_a_load_that_failed_removes_the_saved_vm(self):
        log = r"; full console log: \S+\n"
        cases = [
            # QEMU could not start: its words, and the saved VM stays.
            ("qemu-system-x86_64: -device nonsense: 'nonsense' is not a valid device model name",
             r"^run: QEMU ended \(status 1\) at 'starting QEMU': qemu-system-x86_64: -device "
             r"nonsense: .* not a valid device model name" + log + "$", True),
            ("qemu-system-x86_64: -drive if=pflash,format=raw,file=/x: Could not open '/x': "
             "Permission denied",
             r"^run: QEMU ended \(status 1\) at 'starting QEMU': .*Could not open '/x': "
             r"Permission denied" + log + "$", True),
            # It started and could not load the saved VM (before its QMP
            # connection was taken): the VM goes, and the run is retried cold.
            ("qemu-system-x86_64: load of migration failed: Invalid argument",
             r"^run: the saved VM in \S+ failed \(.*load of migration failed.*\); booting "
             r"cold\n", False),
        ]
        for words, message, kept in cases:
            with self.subTest(words=words):
                status, error, usable = self.run_with_qemu_saying(words)
                self.assertEqual(status, run.VM_ERROR)
                self.assertRegex(error, message)
                self.assertEqual(usable, kept)


if __name__ == "__main__":
    unittest.main()
