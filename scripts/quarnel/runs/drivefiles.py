# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What goes on a run's drive besides its script (the image under its own
name, files added with --add-file), and the folder the drive's files are
kept in after the run (--keep-drive). Everything is checked before a VM
starts."""

import dataclasses
import os
import re
import stat
from typing import Iterable, List, Mapping, Optional

from quarnel.images import disk
from quarnel.errors import Error, SetupError

# A name the UEFI Shell runs as it is typed, unquoted, and FAT holds as it is.
IMAGE_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]*\.efi", re.IGNORECASE)
# Characters FAT long names cannot hold (besides the separators and controls).
NOT_IN_FAT_NAMES = frozenset('"*:<>?|')
# FAT's limits (Microsoft's FAT specification, "FAT Long Directory Entries"):
# a long name holds 255 UTF-16 units, and a whole path 260 with its leading
# '\\' and its terminating NUL.
MAX_NAME_UNITS = 255
MAX_PATH_UNITS = 260 - 2
# DOS's device names, which DOS and Windows take for the device whatever the
# extension, and mtools refuses bare.
DEVICE_NAMES = frozenset(["CON", "PRN", "AUX", "NUL", *(f"COM{n}" for n in range(1, 10)),
                          *(f"LPT{n}" for n in range(1, 10))])
# Files the firmware and the shell look for on a drive by themselves, which
# no added file may be: on a cold boot OVMF starts a removable disk's
# default boot file before its own shell, and the shell runs the startup
# script in \EFI\BOOT before the root's.
FIRMWARE_FILES = {
    disk.REMOVABLE_MEDIA_PATH: "the firmware's default boot file \\EFI\\BOOT\\BOOTX64.EFI, "
                               "which it would start instead of the shell",
    "EFI/BOOT/startup.nsh": "the UEFI Shell's \\EFI\\BOOT\\startup.nsh, which it would run "
                            "instead of the run's script",
}


def image_name(path: str) -> str:
    """The name the image goes on the drive under: its own file name."""
    name = os.path.basename(path)
    if not IMAGE_NAME.fullmatch(name):
        raise SetupError(f"image {path}: the shell cannot run it under the name '{name}'; "
                         "name it with letters, digits, '_', '-', '+' and '.', ending in "
                         "'.efi'")
    return name


def utf16_units(text: str) -> int:
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def check_name(part: str, where: str) -> None:
    """Refuses a name (one part of a path) that FAT cannot hold as it is."""
    if part in ("", ".", ".."):
        raise SetupError(f"{where}: every part must be a name, not '{part}'; paths are "
                         "relative to the drive's root")
    try:
        part.encode("utf-8")
    except UnicodeEncodeError:
        raise SetupError(f"{where}: the name {part!r} is not valid UTF-8") from None
    beyond = sorted({c for c in part if ord(c) > 0xFFFF})
    if beyond:
        raise SetupError(f"{where}: mtools cannot write characters beyond U+FFFF (such as "
                         f"{''.join(beyond)}) into FAT's long names")
    bad = sorted({c for c in part if c in NOT_IN_FAT_NAMES or ord(c) < 0x20})
    if bad:
        raise SetupError(f"{where}: FAT names cannot hold {''.join(bad)!r}")
    if part.endswith((".", " ")):
        raise SetupError(f"{where}: FAT names cannot end in '.' or ' '")
    if utf16_units(part) > MAX_NAME_UNITS:
        raise SetupError(f"{where}: a name of {utf16_units(part)} UTF-16 units; FAT names "
                         f"hold at most {MAX_NAME_UNITS}")
    # Names mtools may take for what they are not (see disk.trial), tried.
    if "~" in part or (len(part) <= 12 and not part.isascii()):
        back, long_name = disk.trial(part)
        if not part.isascii() and not long_name:
            raise SetupError(f"{where}: FAT would hold '{part}' as an 8.3 name in a DOS code "
                             "page, without a long name, and firmware reads those its own way; "
                             "mix upper- and lower-case letters in it or make it longer than 8.3 "
                             "characters")
        if back != part:
            raise SetupError(f"{where}: mtools would put '{part}' on FAT as '{back}'; name it "
                             "otherwise")
    if part.split(".")[0].rstrip(" ").upper() in DEVICE_NAMES:
        raise SetupError(f"{where}: '{part}' is a DOS device name (CON, PRN, AUX, NUL, "
                         "COM1..COM9, LPT1..LPT9, with any extension), which DOS, Windows "
                         "and mtools do not take for a file")


def drive_path(text: str, default_name: str) -> str:
    """A path on the drive, relative to its root, '/'-separated; '/' or '\\'
    separate folders, and a path ending in one names a folder for a file
    called default_name."""
    parts = text.replace("\\", "/").lstrip("/").split("/")
    if parts[-1] == "":
        parts[-1] = default_name
    for part in parts:
        check_name(part, f"drive path '{text}'")
    if any("[" in part or "]" in part for part in parts[:-1]):
        raise SetupError(f"drive path '{text}': mtools takes '[' and ']' in a folder's name for "
                         "a wildcard; name the folder without them")
    path = "/".join(parts)
    if utf16_units(path) > MAX_PATH_UNITS:
        raise SetupError(f"drive path '{text}': {utf16_units(path)} UTF-16 units long; FAT "
                         f"paths hold at most {MAX_PATH_UNITS} (260 with the leading '\\' and "
                         "the terminating NUL)")
    return path


class AddedFile:
    """One --add-file HOST[:PATH]: a host file and where it goes on the
    drive. The last ':' starts PATH, so a HOST path with a ':' in it is
    given with its PATH (a:b.bin:b.bin)."""

    def __init__(self, argument: str) -> None:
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

    def _read(self) -> bytes:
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


def check_places(own: List[str], added: List[AddedFile]) -> None:
    """Refuses an added file where one of own (the drive paths of the run's
    image, script and shell) or another added file is, or where the
    firmware or the shell looks for a file of its own (FIRMWARE_FILES). FAT
    does not tell case apart, and a file cannot be a folder of another.
    (Names FAT's 8.3 aliases could mix up are not refused: disk.py makes
    them in an order where each keeps its own.)"""
    taken = {name.lower(): f"the run's own {name}" for name in own}
    firmware = {name.lower(): what for name, what in FIRMWARE_FILES.items()}
    for one in added:
        key = one.path.lower()
        parts = key.split("/")
        folders = ["/".join(parts[:depth]) for depth in range(1, len(parts))]
        clash = taken.get(key) or next((taken[f] for f in folders if f in taken), None) or \
            next((what for name, what in taken.items() if name.startswith(key + "/")), None)
        if clash:
            raise SetupError(f"--add-file {one.host}: the drive path {one.path} clashes with "
                             f"{clash}; name another with {one.host}:PATH")
        if key in firmware:
            raise SetupError(f"--add-file {one.host}: the drive path {one.path} is "
                             f"{firmware[key]}; name another with {one.host}:PATH")
        taken[key] = f"{one.host} (at {one.path})"


class KeptDrive:
    """--keep-drive DIR: a folder that does not exist yet or is empty, filled
    after the run with every file on the drive, as the image saw them. A
    failure to fill it is kept in failure, so that the run's output is
    still shown."""

    def __init__(self, folder: str) -> None:
        self.folder = folder
        self.failure: Optional[str] = None
        if folder == "":
            raise SetupError("--keep-drive: the folder's name is empty; name a new or empty "
                             "folder")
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

    def _name_max(self) -> int:
        """The longest file name the folder's file system holds, in bytes."""
        existing = self.folder if os.path.isdir(self.folder) else \
            os.path.dirname(os.path.abspath(self.folder))
        try:
            return os.pathconf(existing, "PC_NAME_MAX")
        except (OSError, ValueError):
            return 255

    def too_long(self, paths: Iterable[str]) -> Optional[str]:
        """The first of paths (drive paths) with a name longer than a file
        name in the folder can be (FAT's 255 UTF-16 units can take up to
        765 bytes in UTF-8), or None."""
        longest = self._name_max()
        return next((path for path in paths
                     if any(len(os.fsencode(part)) > longest for part in path.split("/"))),
                    None)

    def check_names(self, paths: Iterable[str]) -> None:
        """Refuses to keep a drive that will hold a name the folder cannot."""
        path = self.too_long(paths)
        if path is not None:
            raise SetupError(f"--keep-drive: the drive path {path} has a name longer than "
                             f"{self._name_max()} bytes, the longest file name {self.folder} "
                             "can hold; name it shorter")

    def fill(self, drive: str) -> None:
        """Copies the files of the FAT drive image drive into the folder,
        unless something else has put files there since it was checked."""
        try:
            os.makedirs(self.folder, exist_ok=True)
            if os.listdir(self.folder):
                raise SetupError(f"{self.folder} is no longer empty")
            path = self.too_long(disk.fat_paths(drive))
            if path is not None:
                raise SetupError(f"the drive holds {path}, a name longer than "
                                 f"{self._name_max()} bytes, the longest file name here")
            disk.copy_fat_files(drive, self.folder)
        except (Error, OSError) as error:
            reason = error.strerror if isinstance(error, OSError) else error
            self.failure = f"the drive's files were not copied into {self.folder}: {reason}"


@dataclasses.dataclass(frozen=True)
class RunDrive:
    """A run's drive besides its script: the files on it (by path), and the
    KeptDrive that gets every file on it after the run, if any."""

    files: Mapping[str, bytes]
    kept: Optional[KeptDrive] = None
