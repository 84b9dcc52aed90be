# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What goes on a run's drive besides its script (the image under its own
name, files added with --add-file), and the folder the drive's files are
kept in after the run (--keep-drive). Everything is checked before a VM
starts."""

import os
import re
import stat

from . import disk
from .errors import Error, SetupError

# A name the UEFI Shell runs as it is typed, unquoted, and FAT holds as it is.
IMAGE_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]*\.efi", re.IGNORECASE)
# Characters FAT long names cannot hold (besides the separators and controls).
NOT_IN_FAT_NAMES = frozenset('"*:<>?|')


def image_name(path):
    """The name the image goes on the drive under: its own file name."""
    name = os.path.basename(path)
    if not IMAGE_NAME.fullmatch(name):
        raise SetupError(f"image {path}: the shell cannot run it under the name '{name}'; "
                         "name it with letters, digits, '_', '-', '+' and '.', ending in "
                         "'.efi'")
    return name


def drive_path(text, default_name):
    """A path on the drive, relative to its root, '/'-separated; '/' or '\\'
    separate folders, and a path ending in one names a folder for a file
    called default_name."""
    parts = text.replace("\\", "/").lstrip("/").split("/")
    if parts[-1] == "":
        parts[-1] = default_name
    for part in parts:
        if part in ("", ".", ".."):
            raise SetupError(f"drive path '{text}': every part must be a name, not "
                             f"'{part}'; paths are relative to the drive's root")
        bad = sorted({c for c in part if c in NOT_IN_FAT_NAMES or ord(c) < 0x20})
        if bad:
            raise SetupError(f"drive path '{text}': FAT names cannot hold {''.join(bad)!r}")
        if part.endswith((".", " ")):
            raise SetupError(f"drive path '{text}': FAT names cannot end in '.' or ' '")
    return "/".join(parts)


class AddedFile:
    """One --add-file HOST[:PATH]: a host file and where it goes on the
    drive. The last ':' starts PATH, so a HOST path with a ':' in it is
    given with its PATH (a:b.bin:b.bin)."""

    def __init__(self, argument):
        host, colon, path = argument.rpartition(":")
        if not colon:
            host, path = argument, ""
        elif path == "":
            raise SetupError(f"--add-file {argument}: the drive path after the last ':' is "
                             "empty; leave out the ':' to put the file at the drive's root")
        if host == "":
            raise SetupError(f"--add-file {argument}: no host file before the ':'")
        self.host = host
        self.data = self._read()  # first: a folder is named as one, whatever its PATH
        self.path = drive_path(path or os.path.basename(host), os.path.basename(host))

    def _read(self):
        try:
            mode = os.stat(self.host).st_mode
        except FileNotFoundError:
            raise SetupError(f"--add-file: {self.host} does not exist") from None
        except OSError as error:
            raise SetupError(f"--add-file: {self.host}: {error.strerror}") from None
        if stat.S_ISDIR(mode):
            raise SetupError(f"--add-file: {self.host} is a directory; add its files one by "
                             "one")
        if not stat.S_ISREG(mode):
            raise SetupError(f"--add-file: {self.host} is not a regular file")
        try:
            with open(self.host, "rb") as file:
                return file.read()
        except OSError as error:
            raise SetupError(f"--add-file: cannot read {self.host}: {error.strerror}") from None


def check_places(own, added):
    """Refuses an added file where one of own (the names of the run's image
    and script) or another added file is. FAT does not tell case apart, and
    a file cannot be a folder of another."""
    taken = {name.lower(): f"the run's own {name}" for name in own}
    for one in added:
        key = one.path.lower()
        parts = key.split("/")
        folders = ["/".join(parts[:depth]) for depth in range(1, len(parts))]
        clash = taken.get(key) or next((taken[f] for f in folders if f in taken), None) or \
            next((what for name, what in taken.items() if name.startswith(key + "/")), None)
        if clash:
            raise SetupError(f"--add-file {one.host}: the drive path {one.path} clashes with "
                             f"{clash}; name another with {one.host}:PATH")
        taken[key] = f"{one.host} (at {one.path})"


class KeptDrive:
    """--keep-drive DIR: a folder that does not exist yet or is empty, filled
    after the run with every file on the drive, as the image saw them. A
    failure to fill it is kept in failure, so that the run's output is
    still shown."""

    def __init__(self, folder):
        self.folder = folder
        self.failure = None
        if os.path.isdir(folder):
            try:
                if os.listdir(folder):
                    raise SetupError(f"--keep-drive: {folder} is not empty; name a new or "
                                     "empty folder, so that nothing in it is overwritten")
            except OSError as error:
                raise SetupError(f"--keep-drive: {folder}: {error.strerror}") from None
            if not os.access(folder, os.W_OK | os.X_OK):
                raise SetupError(f"--keep-drive: folder {folder} is not writable")
        elif os.path.lexists(folder):
            raise SetupError(f"--keep-drive: {folder} exists and is not a folder")
        else:
            parent = os.path.dirname(os.path.abspath(folder))
            if not os.path.isdir(parent):
                raise SetupError(f"--keep-drive: cannot make {folder}: {parent} is not a "
                                 "folder")
            if not os.access(parent, os.W_OK | os.X_OK):
                raise SetupError(f"--keep-drive: cannot make {folder}: folder {parent} is not "
                                 "writable")

    def fill(self, drive):
        """Copies the files of the FAT drive image drive into the folder,
        unless something else has put files there since it was checked."""
        try:
            os.makedirs(self.folder, exist_ok=True)
            if os.listdir(self.folder):
                raise SetupError(f"{self.folder} is no longer empty")
            disk.copy_fat_files(drive, self.folder)
        except (Error, OSError) as error:
            reason = error.strerror if isinstance(error, OSError) else error
            self.failure = f"the drive's files were not copied into {self.folder}: {reason}"
