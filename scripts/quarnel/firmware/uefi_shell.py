# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The UEFI Shell that U-Boot runs take out of OVMF's code image, kept in the
cache folder under the code image's sha256 (and UEFIExtract's identity), so
that UEFIExtract, about half a second, runs once per code image instead of
on every run. The shell is extracted from a copy of the very bytes that were
hashed, so a file that changes meanwhile cannot file its old shell under its
new hash; a kept shell whose own checksum fails is extracted afresh."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
from typing import List, Optional, Union

from quarnel.errors import DiskError
from quarnel.firmware import ovmf
from quarnel.images import pe
from quarnel.store import cache
from quarnel.store.fingerprints import Fingerprints, file_hash
from quarnel.store.newest import keep_newest, renew
from quarnel.temporary import write_whole

# The firmware file of the UEFI Shell in Debian's OVMF images, and the
# section type of its PE32 image (UEFI Platform Initialization, volume 3).
SHELL_FILE = "7C04A583-9E3E-4F1C-AD65-E05268D0B4D1"
PE32_SECTION = "10"
PREFIX = "uefi-shell-"
# Shells kept (about 1 MB each); the least recently used go first.
KEEP = 4


def _extractor_identity() -> Optional[List[Union[str, int]]]:
    """What says which UEFIExtract would do the work: a new one misses."""
    binary = shutil.which("UEFIExtract")
    if binary is None:
        return None  # extract_shell says what to install
    status = os.stat(binary)
    return [os.path.realpath(binary), status.st_size, status.st_mtime_ns]


def _read_kept(path: str) -> Optional[bytes]:
    """The shell kept in path, or None when there is none or it is damaged:
    the file is its sha256 followed by the shell."""
    try:
        with open(path, "rb") as file:
            kept = file.read()
    except OSError:
        return None
    digest, shell = kept[:32], kept[32:]
    if not shell or hashlib.sha256(shell).digest() != digest:
        return None
    renew(path)
    return shell


def _keep(path: str, shell: bytes) -> None:
    """Writes the shell, with its checksum, whole or not at all; a cache that
    takes no files only costs the saving."""
    if write_whole(path, hashlib.sha256(shell).digest() + shell, what="shell"):
        _prune(os.path.dirname(path))


def _prune(folder: str) -> None:
    try:
        names = os.listdir(folder)
    except OSError:
        return
    keep_newest((os.path.join(folder, name) for name in names if name.startswith(PREFIX)), KEEP)


def _extract_from_copy(data: bytes, name: str) -> bytes:
    """extract_shell on a copy of data (the code image's bytes), under
    the image's own name so that its messages name it."""
    with tempfile.TemporaryDirectory(prefix="quarnel-shell-") as folder:
        copy = os.path.join(folder, name)
        with open(copy, "wb") as file:
            file.write(data)
        return extract_shell(copy)


def extracted_shell(code: str = ovmf.CODE_4M, *, root: Optional[str] = None) -> bytes:
    """extract_shell(code), kept in root (default: the cache folder)."""
    if not os.path.isfile(code):
        return extract_shell(code)  # which says what is missing
    root = root or cache.cache_folder()
    memo = Fingerprints.kept_in(root)
    code_hash = memo.value(code, "sha256", file_hash)
    memo.save()
    key = {"code": code_hash, "extractor": _extractor_identity(), "file": SHELL_FILE,
           "section": PE32_SECTION}
    name = hashlib.sha256(json.dumps(key, sort_keys=True).encode()).hexdigest()[:32]
    path = os.path.join(root, f"{PREFIX}{name}.efi")
    shell = _read_kept(path)
    if shell is not None:
        return shell
    with open(code, "rb") as file:
        data = file.read()
    shell = _extract_from_copy(data, os.path.basename(code))
    if hashlib.sha256(data).hexdigest() == code_hash:  # else the file changed since
        _keep(path, shell)
    return shell


def extract_shell(code: str = ovmf.CODE_4M) -> bytes:
    """The UEFI Shell application inside an OVMF code image, as it is."""
    if not os.path.isfile(code):
        raise DiskError(f"OVMF code image {code} does not exist; install Debian's 'ovmf' "
                        "package")
    with tempfile.TemporaryDirectory() as folder:
        target = os.path.join(folder, "shell")  # UEFIExtract makes it; it must not exist
        try:
            result = subprocess.run(["UEFIExtract", code, SHELL_FILE, "-o", target, "-m", "body",
                                     "-t", PE32_SECTION], capture_output=True, text=True,
                                    timeout=120)
        except FileNotFoundError as error:
            raise DiskError("UEFIExtract not found; install Debian's 'uefitool-cli' "
                            "package") from error
        bodies = [os.path.join(root, name) for root, _, names in os.walk(target)
                  for name in names if name.startswith("body")]
        if result.returncode != 0 or len(bodies) != 1:
            raise DiskError(f"UEFIExtract found no single UEFI Shell ({SHELL_FILE}) in {code}: "
                            f"{(result.stdout + result.stderr).strip()[-300:]}")
        with open(bodies[0], "rb") as file:
            shell = file.read()
    pe.check_efi_application(shell, f"the UEFI Shell extracted from {code}")
    return shell
