# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The key of a saved VM (store.cache): everything a VM saved from an OVMF
machine depends on (QEMU, the firmware's files, the machine's layout, the
user's keyed QEMU arguments), hashed, so that a change to any of them just
misses."""

import hashlib
import json
import os
import shutil
import subprocess
from typing import Any, Dict, List, Optional, Tuple, cast

from quarnel.errors import SetupError
from quarnel.firmware.ovmf import OvmfFlash
from quarnel.images.disk import MIB
from quarnel.store.cache import Entry, cache_folder
from quarnel.store.fingerprints import Fingerprints, file_hash
from quarnel.vm import qemu
from quarnel.vm.machine import Machine

# The run command's own part of the saved VM: raise it whenever what the VM is
# made of or how the saved VM is reached changes in a way layout() misses.
LAYOUT_VERSION = 5


def _qemu_version(binary: str) -> List[str]:
    return subprocess.run([binary, "--version"], capture_output=True, text=True,
                          timeout=30).stdout.splitlines()[:1]


def _qemu_identity(fingerprints: Fingerprints) -> Dict[str, Any]:
    binary = shutil.which("qemu-system-x86_64")
    if binary is None:
        raise SetupError(qemu.MISSING)
    status = os.stat(binary)
    return {"binary": os.path.realpath(binary), "size": status.st_size,
            "modified": status.st_mtime_ns,
            "version": fingerprints.value(binary, "version", _qemu_version)}


def key_of(machine: Machine, root: Optional[str] = None) -> Tuple[str, Dict[str, Any]]:
    """What a VM saved from machine (a machine.Machine) depends on, and its
    hash. The files' hashes and QEMU's version are remembered in root (the
    cache folder) for as long as the files stay as they were."""
    fingerprints = Fingerprints.kept_in(root or cache_folder())
    # Only OVMF's VMs are saved: U-Boot's runs always boot cold.
    flash = cast(OvmfFlash, machine.firmware)
    inputs: Dict[str, Any] = {
        "layout version": LAYOUT_VERSION, "qemu": _qemu_identity(fingerprints),
        "firmware code": fingerprints.value(flash.code, "sha256", file_hash),
        "variable store template": fingerprints.value(flash.variables, "sha256", file_hash),
        "layout": machine.layout()}
    if machine.qemu_args.keyed:  # absent without them: the plain VM's key stays as it was
        inputs["qemu arguments"] = [list(option) for option in machine.qemu_args.keyed]
    fingerprints.save()
    text = json.dumps(inputs, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:32], inputs


def entry_for(machine: Machine,
              root: Optional[str] = None) -> Tuple[Entry, Dict[str, Any]]:
    """Where a VM saved from machine is kept in root (default: the user's
    cache folder), and what it depends on."""
    root = root or cache_folder()
    key, inputs = key_of(machine, root)
    return Entry(root, key, ram_size=machine.memory_mib * MIB), inputs
