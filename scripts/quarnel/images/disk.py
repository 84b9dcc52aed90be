# SPDX-License-Identifier: BSD-2-Clause-Patent
"""FAT file systems in disk image files, made and read with mtools."""

import contextlib
import dataclasses
import os
import re
import shutil
import subprocess
import tempfile
from typing import Dict, Iterator, List, Optional, Tuple

from quarnel.errors import DiskError

MIB = 1024 * 1024
# The removable-media boot path for x86-64 (UEFI Specification 3.5.1.1):
# the file a firmware starts from a disk without a boot option of its own.
REMOVABLE_MEDIA_PATH = "EFI/BOOT/BOOTX64.EFI"
# The partition table's place in a master boot record.
PARTITION_TABLE = 0x1BE
PARTITION_TABLE_SIZE = 64


# What FAT's directories hold: 32-byte entries, a long name taking one more
# for every 13 UTF-16 units; a folder holds at most 65536 (its '.' and '..'
# among them), and the root of FAT12 and FAT16 as many as its boot sector
# gives it room for, at most 65535 (here whole 512-byte sectors of them).
ENTRY_SIZE = 32
UNITS_PER_LONG_ENTRY = 13
MAX_FOLDER_ENTRIES = 65536
MAX_ROOT_SECTORS = 65535 * ENTRY_SIZE // 512
MIN_ROOT_SECTORS = 32  # mformat's own choice for these sizes: 512 entries
# What mdir -b says for a drive without files.
EMPTY_LISTING = 'File "::" not found'
# The largest cluster mformat picks.
LARGEST_CLUSTER = 64 * 1024
# A name FAT keeps as an 8.3 name of its own (in one case), needing no
# alias: mtools makes these first in each folder, so that an alias made
# for a long name (NAME~1.EXT) never takes the name of another file.
SHORT_NAME = re.compile(r"[A-Z0-9!#$%&'()@^_`{}~-]{1,8}(?:\.[A-Z0-9!#$%&'()@^_`{}~-]{1,3})?")


def entries_for(name: str) -> int:
    """The directory entries a name takes at most: its 8.3 entry, and its
    long name's."""
    units = len(name.encode("utf-16-le", "surrogatepass")) // 2
    return 1 + -(-units // UNITS_PER_LONG_ENTRY)


def folders_of(files: Dict[str, bytes]) -> Dict[str, List[str]]:
    """Every folder on a drive holding files (name -> bytes), the root as
    '', each with the names in it: {folder: [name, ...]}."""
    folders: Dict[str, List[str]] = {"": []}
    for path in files:
        parts = path.split("/")
        for depth in range(len(parts)):
            folder, name = "/".join(parts[:depth]), parts[depth]
            inside = folders.setdefault(folder, [])
            if name not in inside:
                inside.append(name)
    return folders


def root_entries(files: Dict[str, bytes]) -> int:
    """The directory entries the root folder of files takes, the volume
    label's with them."""
    return 1 + sum(entries_for(name) for name in folders_of(files)[""])


def root_sectors(files: Dict[str, bytes]) -> int:
    """The sectors FAT12 or FAT16 needs for the root folder of files."""
    return max(MIN_ROOT_SECTORS, -(-root_entries(files) * ENTRY_SIZE // 512))


def too_full(files: Dict[str, bytes]) -> Optional[str]:
    """Why FAT cannot hold files (name -> bytes) in their folders, or None."""
    for folder, names in folders_of(files).items():
        if folder == "":
            if root_sectors(files) > MAX_ROOT_SECTORS:
                return (f"the drive's root holds at most {MAX_ROOT_SECTORS * 512 // ENTRY_SIZE} "
                        f"directory entries, and its {len(names)} names would take "
                        f"{root_entries(files)}; put some in folders")
        elif 2 + sum(entries_for(name) for name in names) > MAX_FOLDER_ENTRIES:
            return (f"the folder {folder} holds at most {MAX_FOLDER_ENTRIES} directory entries, "
                    f"fewer than its {len(names)} names take; spread them over more folders")
    return None


def drive_size_mib(files: Dict[str, bytes]) -> int:
    """A FAT drive big enough for files: room for each file and each
    folder rounded up to the largest cluster mformat picks, for the root
    folder, and for the tables."""
    held = sum(-(-len(data) // LARGEST_CLUSTER) * LARGEST_CLUSTER for data in files.values())
    for folder, names in folders_of(files).items():
        if folder:
            size = (2 + sum(entries_for(name) for name in names)) * ENTRY_SIZE
            held += -(-size // LARGEST_CLUSTER) * LARGEST_CLUSTER
    held += root_sectors(files) * 512
    return 8 + -(-(held + held // 50) // MIB)


@dataclasses.dataclass(frozen=True, kw_only=True)
class FatDrive:
    """A drive made for one run: a FAT file system holding files (name -> bytes)."""

    files: Dict[str, bytes]
    has_medium = True

    def write(self, path: str) -> None:
        make_fat_image(path, self.files, drive_size_mib(self.files))


@dataclasses.dataclass(frozen=True, kw_only=True)
class ImageDrive:
    """A whole disk image, copied for the run so that the original stays as it is."""

    image: str
    has_medium = True

    def write(self, path: str) -> None:
        shutil.copyfile(self.image, path)


@dataclasses.dataclass(frozen=True, kw_only=True)
class EmptyDrive:
    """A drive with no medium in, as a removable disk can be: a restored VM
    gets the run's medium put in once QEMU is up."""

    has_medium = False

    def write(self, path: str) -> None:
        pass


def make_fat_image(path: str, files: Dict[str, bytes], size_mib: int = 8) -> None:
    """A FAT file system without partition table, holding files (name -> bytes);
    names may contain '/' for folders."""
    with open(path, "wb") as image:
        image.truncate(size_mib * MIB)
    make_fat_partition(path, 0, size_mib * MIB, files)
    # mformat leaves a partition entry over the whole disk, from sector 0, in
    # the boot sector. OVMF ignores it at boot, but once the medium is changed
    # its partition driver takes it, and that partition reads as empty.
    with open(path, "r+b") as image:
        image.seek(PARTITION_TABLE)
        image.write(bytes(PARTITION_TABLE_SIZE))


def creation_order(files: Dict[str, bytes]) -> List[Tuple[str, bool, List[str]]]:
    """The folders and files of files (name -> bytes) in groups to make at
    once: each after its folder, each folder's 8.3 names before its long
    ones, so that what each is called does not depend on the order files
    were given in; [(folder, is_folder, [name, ...])]."""
    entries: Dict[str, bool] = {}
    for path in files:
        parts = path.split("/")
        for depth in range(1, len(parts)):
            entries.setdefault("/".join(parts[:depth]), True)
        entries[path] = False
    groups: Dict[Tuple[int, str, bool, bool], List[str]] = {}
    for path, is_folder in entries.items():
        folder, _, name = path.rpartition("/")
        long = SHORT_NAME.fullmatch(name.upper()) is None
        groups.setdefault((path.count("/"), folder, long, is_folder), []).append(name)
    return [(folder, is_folder, sorted(names, key=lambda name: (name.lower(), name)))
            for (_, folder, _, is_folder), names in sorted(groups.items())]


def make_fat_partition(path: str, offset: int, size: int, files: Dict[str, bytes]) -> None:
    """Formats size bytes at offset of the disk image path as FAT and copies
    files onto it."""
    with _opened(path, offset, os.O_RDWR) as (target, fd), \
            tempfile.TemporaryDirectory() as staging:
        _mtools(["mformat", "-i", target, "-v", "QUARNEL", "-T", str(size // 512), "-h", "64",
                 "-s", "32", "-r", str(root_sectors(files)), "::"], fd,
                "formatting the drive")
        longest = os.pathconf(staging, "PC_NAME_MAX")
        for folder, is_folder, names in creation_order(files):
            into = f"::/{folder}/" if folder else "::/"
            if is_folder:
                _mtools(["mmd", "-i", target, *(into + name for name in names)], fd,
                        f"making the folders {', '.join(names)} in {into}")
                continue
            # Under their own names, in one mcopy; a name too long for the
            # host goes alone, under another.
            held = [name for name in names if len(os.fsencode(name)) <= longest]
            for name in held:
                with open(os.path.join(staging, name), "wb") as out:
                    out.write(files[f"{folder}/{name}" if folder else name])
            if held:
                _mtools(["mcopy", "-i", target, *(os.path.join(staging, name) for name in held),
                         into], fd, f"putting {', '.join(held)} in {into}",
                        staged=(staging + "/", into))
            for name in held:
                os.unlink(os.path.join(staging, name))
            for name in names:
                if name in held:
                    continue
                local = os.path.join(staging, "file")
                with open(local, "wb") as out:
                    out.write(files[f"{folder}/{name}" if folder else name])
                _mtools(["mcopy", "-i", target, local, into + name], fd,
                        f"putting {into}{name} on the drive", staged=(local, into + name))
                os.unlink(local)


def read_fat_file(image: str, name: str, offset: int = 0) -> Optional[bytes]:
    """A file's bytes from a FAT file system at offset of a disk image, or
    None when it is not there."""
    with _opened(image, offset, os.O_RDONLY) as (target, fd):
        result = subprocess.run(["mtype", "-i", target, "::/" + name], capture_output=True,
                                timeout=30, pass_fds=(fd,), env=mtools_environment())
    return result.stdout if result.returncode == 0 else None


def fat_paths(image: str, offset: int = 0) -> List[str]:
    """The paths of every file and folder of a FAT file system at offset of a
    disk image, relative to its root, '/'-separated."""
    with _opened(image, offset, os.O_RDONLY) as (target, fd):
        try:
            listing = _mtools(["mdir", "-/", "-b", "-a", "-i", target, "::"], fd,
                              "listing the drive's files")
        except DiskError as error:
            if EMPTY_LISTING in str(error):
                return []  # mdir -b has nothing to list
            raise
    return [line[3:].rstrip("/") for line in listing.splitlines() if line.startswith("::/")]


def trial(name: str) -> Tuple[str, bool]:
    """What mtools makes of name (one part of a path) on FAT: the name it
    reads back, and whether it wrote a long name for it. Some names it
    takes for what they are not: an all-lower-case name beyond ASCII that
    fits 8.3 ('grüße.txt') it keeps as an 8.3 name alone, in a DOS code
    page with case bits that it reads back wrong ('grÜße.txt') and firmware
    reads its own way; a long name with '~' as its eighth character
    ('abcdefg~1hij') it takes for an 8.3 alias ('ABCDEFG~')."""
    with tempfile.TemporaryDirectory() as folder:
        image, local = os.path.join(folder, "trial.img"), os.path.join(folder, "file")
        open(local, "wb").close()
        with open(image, "wb") as out:
            out.truncate(MIB)
        with _opened(image, 0, os.O_RDWR) as (target, fd):
            _mtools(["mformat", "-i", target, "-T", str(MIB // 512), "::"], fd,
                    "trying a name on FAT")
            _mtools(["mcopy", "-i", target, local, "::/" + name], fd, f"putting {name} on FAT",
                    staged=(local, name))
            listing = _mtools(["mdir", "-a", "-i", target, "::"], fd, "listing a trial drive")
            paths = _mtools(["mdir", "-/", "-b", "-a", "-i", target, "::"], fd,
                            "listing a trial drive")
    back = next((line[3:] for line in paths.splitlines() if line.startswith("::/")), "")
    # A long name follows the time, two spaces after it.
    return back, re.search(r"\d\d:\d\d  \S", listing) is not None


def copy_fat_files(image: str, folder: str, offset: int = 0) -> None:
    """Copies every file and folder of a FAT file system at offset of a disk
    image into folder, an existing one, with their dates; folder is dated
    now (mtools would date it as the root, which has no date)."""
    with _opened(image, offset, os.O_RDONLY) as (target, fd):
        # An absolute path, which mtools takes for neither an option nor a
        # drive letter.
        _mtools(["mcopy", "-s", "-m", "-i", target, "::", os.path.abspath(folder) + "/"], fd,
                f"copying the drive's files into {folder}")
    os.utime(folder)


@contextlib.contextmanager
def _opened(path: str, offset: int, flags: int) -> Iterator[Tuple[str, int]]:
    """mtools' name for the file system at offset of the disk image path,
    and the descriptor it needs open: mtools reads the first "@@" of a name
    as the start of the offset, so the image goes by descriptor, whatever
    its path holds."""
    fd = os.open(path, flags)
    try:
        yield f"/dev/fd/{fd}@@{offset}", fd
    finally:
        os.close(fd)


def mtools_environment() -> Dict[str, str]:
    """The environment mtools runs in, the same on every host: names in
    UTF-8 whatever the host's locale; FAT's local times read and written as
    UTC, the time of the VM's clock (QEMU's -rtc base=utc, its default);
    none of the user's mtools settings; and no check of the image's
    geometry, which mformat's choices would fail."""
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("MTOOLS", "LC_")) and key not in ("LANG", "LANGUAGE")}
    return dict(environment, LC_ALL="C.UTF-8", TZ="UTC0", HOME=os.devnull,
                MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0", MTOOLS_NAME_NUMERIC_TAIL="1",
                MTOOLS_LOWER_CASE="0")


def _mtools(command: List[str], fd: int, doing: str,
            staged: Optional[Tuple[str, str]] = None) -> str:
    """Runs an mtools command on the descriptor fd; returns its output. A
    failure says what was being done; staged (host path, drive name) puts
    the drive's name for the host's staging file in mtools' words."""
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, errors="replace", timeout=30, pass_fds=(fd,),
                                env=mtools_environment())
    except FileNotFoundError as error:
        raise DiskError(f"{command[0]} not found; install Debian's 'mtools' package") from error
    except subprocess.TimeoutExpired as error:
        raise DiskError(f"{doing}: {command[0]} did not finish in {error.timeout:g} s") \
            from error
    if result.returncode != 0:
        said = " ".join(result.stderr.split())
        if staged is not None:
            said = said.replace(*staged)
        said = f"it says '{said}'" if said else "it said nothing"
        ended = f"exit status {result.returncode}" if result.returncode > 0 else \
            f"signal {-result.returncode}"
        raise DiskError(f"{doing}: {command[0]} failed ({ended}); {said}")
    return result.stdout
