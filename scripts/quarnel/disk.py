# SPDX-License-Identifier: BSD-2-Clause-Patent
"""FAT file systems in disk image files, made and read with mtools."""

import contextlib
import dataclasses
import os
import shutil
import subprocess
import tempfile

from .errors import DiskError

MIB = 1024 * 1024


def drive_size_mib(files):
    """A FAT drive big enough for files: room for each file rounded up to
    the largest cluster mformat picks, and for the tables."""
    cluster = 64 * 1024
    held = sum(-(-len(data) // cluster) * cluster for data in files.values())
    return 8 + -(-(held + held // 50) // MIB)


@dataclasses.dataclass(frozen=True, kw_only=True)
class FatDrive:
    """A drive made for one run: a FAT file system holding files (name -> bytes)."""

    files: dict

    def write(self, path):
        make_fat_image(path, self.files, drive_size_mib(self.files))


@dataclasses.dataclass(frozen=True, kw_only=True)
class ImageDrive:
    """A whole disk image, copied for the run so that the original stays as it is."""

    image: str

    def write(self, path):
        shutil.copyfile(self.image, path)


def make_fat_image(path, files, size_mib=8):
    """A FAT file system without partition table, holding files (name -> bytes);
    names may contain '/' for folders."""
    with open(path, "wb") as image:
        image.truncate(size_mib * MIB)
    make_fat_partition(path, 0, size_mib * MIB, files)


def make_fat_partition(path, offset, size, files):
    """Formats size bytes at offset of the disk image path as FAT and copies
    files onto it."""
    with _opened(path, offset, os.O_RDWR) as (target, fd), \
            tempfile.TemporaryDirectory() as staging:
        _mtools(["mformat", "-i", target, "-v", "QUARNEL", "-T", str(size // 512), "-h", "64",
                 "-s", "32", "::"], fd)
        made = set()
        for name, data in files.items():
            parts = name.split("/")
            for depth in range(1, len(parts)):
                folder = "/".join(parts[:depth])
                if folder not in made:
                    _mtools(["mmd", "-i", target, "::/" + folder], fd)
                    made.add(folder)
            local = os.path.join(staging, parts[-1])
            with open(local, "wb") as out:
                out.write(data)
            _mtools(["mcopy", "-i", target, local, "::/" + name], fd)
            os.unlink(local)


def read_fat_file(image, name, offset=0):
    """A file's bytes from a FAT file system at offset of a disk image, or
    None when it is not there."""
    with _opened(image, offset, os.O_RDONLY) as (target, fd):
        result = subprocess.run(["mtype", "-i", target, "::/" + name], capture_output=True,
                                timeout=30, pass_fds=(fd,),
                                env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    return result.stdout if result.returncode == 0 else None


def copy_fat_files(image, folder, offset=0):
    """Copies every file and folder of a FAT file system at offset of a disk
    image into folder, an existing one."""
    with _opened(image, offset, os.O_RDONLY) as (target, fd):
        # An absolute path, which mtools takes for neither an option nor a
        # drive letter.
        _mtools(["mcopy", "-s", "-m", "-i", target, "::", os.path.abspath(folder) + "/"], fd)


@contextlib.contextmanager
def _opened(path, offset, flags):
    """mtools' name for the file system at offset of the disk image path,
    and the descriptor it needs open: mtools reads the first "@@" of a name
    as the start of the offset, so the image goes by descriptor, whatever
    its path holds."""
    fd = os.open(path, flags)
    try:
        yield f"/dev/fd/{fd}@@{offset}", fd
    finally:
        os.close(fd)


def _mtools(command, fd):
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=30,
                                pass_fds=(fd,), env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    except FileNotFoundError as error:
        raise DiskError(f"{command[0]} not found; install Debian's 'mtools' package") from error
    except subprocess.TimeoutExpired as error:
        raise DiskError(f"{command[0]} did not finish in {error.timeout:g} s") from error
    if result.returncode != 0:
        raise DiskError(f"{command[0]} failed: {result.stderr.strip()}")
