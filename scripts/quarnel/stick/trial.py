# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A stick image booted in a VM as a PC would boot the stick, without
changing the image: the VM's writes go to a copy-on-write overlay in a
temporary folder, removed afterwards; once the VM has ended, the
quarnel.txt the run saved is read out of the overlay. Under Secure Boot the
stick's certificate is enrolled first, as a user enrolls it, in a copy of
Debian's variable store. try-stick's library (commands/try_stick.py parses
its command line), which the bench's stick boots share."""

import dataclasses
import os
import subprocess
import sys
import tempfile
from typing import Callable, Optional

from quarnel import inputs, temporary
from quarnel.firmware import ovmf, varstore
from quarnel.images import disk
from quarnel.stick import usb_stick
from quarnel.vm import keyboard, machine, qemu
from quarnel.errors import SetupError, VmError

FOLDER_PREFIX = "quarnel-try-"
STICK_DEVICE = "usb-storage,drive={drive},bus=xhci.0,port=1,bootindex=0"


@dataclasses.dataclass(frozen=True)
class Setup:
    """A firmware a PC comes with: OVMF's code image, the variable store it
    starts from, how a certificate is enrolled in that store (None: nothing
    to enroll, Secure Boot is off), and whether the stick boots through
    shim for it (scripts/usb-image --shim)."""

    code: str
    variables: str
    what: str
    enrol: Optional[Callable[[varstore.VariableStore, bytes], None]] = None
    shim: bool = False


SETUPS = {
    "off": Setup("OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", "Secure Boot off"),
    # Keys of the user's own: Debian's test PK and KEK, the certificate in db.
    "own": Setup("OVMF_CODE_4M.secboot.fd", "OVMF_VARS_4M.snakeoil.fd",
                 "Secure Boot on, own keys (the certificate in db)",
                 varstore.VariableStore.add_db_certificate),
    # A stock PC: Microsoft's keys, shim, the certificate as a MOK.
    "shim": Setup("OVMF_CODE_4M.ms.fd", "OVMF_VARS_4M.ms.fd",
                  "Secure Boot on, Microsoft's keys, shim (the certificate as a MOK)",
                  varstore.VariableStore.set_mok_list, shim=True),
}


def variables_for(setup: Setup, certificate: Optional[bytes], folder: str) -> str:
    """The variable store a VM under setup starts from: Debian's, or a copy
    in folder with certificate (DER) enrolled."""
    variables = os.path.join(ovmf.OVMF, setup.variables)
    if setup.enrol is None or certificate is None:
        return variables
    enrolled = os.path.join(folder, "enrolled-vars.fd")
    varstore.write_changed_copy(variables, enrolled, enrolling(setup.enrol, certificate))
    return enrolled


def enrolling(enrol: Callable[[varstore.VariableStore, bytes], None],
              certificate: bytes) -> Callable[[varstore.VariableStore], None]:
    """The change that enrols certificate in a store."""
    return lambda store: enrol(store, certificate)


def stick_file(image: str, name: str) -> Optional[bytes]:
    """The file name on the stick image's EFI System Partition, or None."""
    return disk.read_fat_file(image, name, usb_stick.ESP_START_MIB * disk.MIB)


def stick_certificate(image: str) -> Optional[bytes]:
    """The certificate a signed stick carries (DER), or None."""
    return stick_file(image, usb_stick.CERT_PATH)


def certificate_to_enrol(image: str, setup: Setup) -> bytes:
    """The stick's certificate, which setup enrols; SetupError when the
    stick carries none."""
    certificate = stick_certificate(image)
    if certificate is None:
        raise SetupError(f"{image} holds no certificate ({usb_stick.CERT_PATH}) to enroll: make "
                         "the stick with scripts/usb-image --sign-key KEY --sign-cert CERT" +
                         (" --shim" if setup.shim else ""))
    return certificate


def stick_machine(stick: str, folder: str, setup: Setup, certificate: Optional[bytes],
                  machine_type: str = "q35") -> machine.Machine:
    """The VM that boots the stick image alone, on USB, through an overlay
    in folder, under setup with certificate enrolled."""
    firmware = ovmf.ovmf_flash(code=os.path.join(ovmf.OVMF, setup.code),
                               variables=variables_for(setup, certificate, folder))
    described = machine.describe(machine_type=machine_type, usb=True, firmware=firmware)
    return dataclasses.replace(described, attached=(
        machine.AttachedDisk(path=overlay(stick, folder), device=STICK_DEVICE, format="qcow2"),))


def overlay(image: str, folder: str) -> str:
    """A qcow2 overlay in folder over the raw image, which QEMU then opens
    read-only. The backing path is absolute, so that QEMU takes no part of
    it for a protocol ("nbd:", "json:")."""
    path = os.path.join(folder, "stick.qcow2")
    try:
        result = subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b",
                                 os.path.abspath(image), "-F", "raw", path],
                                capture_output=True, text=True, timeout=60)
    except FileNotFoundError as error:
        raise SetupError("qemu-img not found; install Debian's 'qemu-utils' package") from error
    if result.returncode != 0:
        raise VmError(f"qemu-img could not make an overlay over {image}: "
                      f"{result.stderr.strip()}")
    return path


def saved_file(overlay_path: str, folder: str) -> Optional[bytes]:
    """quarnel.txt as the VM left it on the stick: the overlay read as the
    raw disk it stands for (sparse), then its FAT partition by mtools."""
    raw = os.path.join(folder, "after.img")
    result = subprocess.run(["qemu-img", "convert", "-f", "qcow2", "-O", "raw", overlay_path,
                             raw], capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise VmError(f"qemu-img could not read the VM's stick: {result.stderr.strip()}")
    try:
        return stick_file(raw, usb_stick.OUTPUT_NAME)
    finally:
        os.unlink(raw)


def check_image(path: str) -> None:
    inputs.check_readable_file(path, "stick image", "an image file",
                               missing="make one with scripts/usb-image",
                               other="try-stick takes a stick image file (a real stick can be "
                                     "copied into one with dd)")
    if stick_file(path, usb_stick.README_NAME) is None:
        raise SetupError(f"{path} holds no stick made by scripts/usb-image (no "
                         f"{usb_stick.README_NAME} on a FAT partition at "
                         f"{usb_stick.ESP_START_MIB} MiB)")


def boot(image: str, setup: Setup, certificate: Optional[bytes],
         timeout: float) -> Optional[bytes]:
    """Boots the stick under setup, certificate enrolled, with the caller's
    terminal as its console until QEMU ends or timeout seconds pass;
    returns the quarnel.txt the VM left on the stick, or None."""
    temporary.remove_stale(FOLDER_PREFIX)
    folder = tempfile.mkdtemp(prefix=temporary.owner_prefix(FOLDER_PREFIX))
    try:
        described = stick_machine(image, folder, setup, certificate)
        stick = described.attached[0].path
        with keyboard.raw_terminal():
            with qemu.Vm(described, terminal=True) as vm:
                status = vm.wait_interactive(timeout=timeout)
        if status is None:
            print(f"\r\ntry-stick: stopped the VM after {timeout:g} s (--timeout)",
                  file=sys.stderr)
        elif status != 0:
            raise VmError(f"QEMU ended with status {status}")
        return saved_file(stick, folder)
    finally:
        temporary.remove(folder)
