# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The raw disk image for a USB stick: a GPT partition table with one EFI
System Partition (FAT) holding Quarnel.efi and the launcher that boots it."""

import os
import secrets
import subprocess
from typing import Dict, Optional

from quarnel import temporary, version
from quarnel.errors import DiskError, SetupError
from quarnel.firmware import uboot
from quarnel.images import disk, pe, signing
from quarnel.images.disk import MIB

DISK_MIB = 64
ESP_START_MIB = 1
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"

# The removable-media boot path: the launcher.
LAUNCHER_PATH = disk.REMOVABLE_MEDIA_PATH
APPLICATION_PATH = "Quarnel.efi"
OUTPUT_NAME = "quarnel.txt"
# U-Boot's boot flow runs a boot.scr before it looks for the removable-media
# path, which it would start with its own bootargs as load options: the
# script starts the launcher with none, as UEFI firmware does. U-Boot sets
# the variables of the partition it found it on.
UBOOT_SCRIPT_PATH = "boot.scr"
UBOOT_SCRIPT = ("setenv bootargs\n"
                "load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} "
                f"{LAUNCHER_PATH.lower()} && bootefi ${{kernel_addr_r}}\n")
README_NAME = "README.txt"
# A signed stick carries its certificate (DER), for the firmware's key menus
# and MokManager's "Enroll key from disk"; never the key.
CERT_PATH = "quarnel-key.cer"
# Debian's shim-signed: shim, signed by Microsoft's third-party UEFI CA,
# starts \EFI\BOOT\grubx64.efi beside it, or MokManager when that is
# refused. Without fbx64.efi beside it, shim starts no fallback.
SHIM = "/usr/lib/shim/shimx64.efi.signed"
MOK_MANAGER = "/usr/lib/shim/mmx64.efi.signed"
MOK_MANAGER_PATH = "EFI/BOOT/mmx64.efi"
SHIM_SECOND_STAGE_PATH = "EFI/BOOT/grubx64.efi"


def readme(version_text: str, signed: bool = False, shim: bool = False) -> bytes:
    """The stick's README.txt, for whoever finds the stick: CR LF line ends,
    so that any system's editor shows it as lines. signed: its images are
    signed and its certificate is on it; shim: it boots through shim."""
    launcher = "\\" + (SHIM_SECOND_STAGE_PATH if shim else LAUNCHER_PATH).replace("/", "\\")
    text = f"""Quarnel {version_text}: a diagnostic for x86-64 UEFI machines

This stick boots a small launcher ({launcher}{", through shim" if shim else ""}), which runs
\\{APPLICATION_PATH}. Quarnel asks the firmware for a PCI controller and prints
its bus, device and function and the first 256 bytes of its configuration
space. It only reads: nothing is written to the machine.

To use it, boot the machine from this stick: choose it in the firmware's
boot menu (often F12, F11, F10, F8 or Esc right after power-on). The output
appears on the screen. The launcher then says whether it saved it, and
returns to the firmware when a key is pressed, or by itself after 30
seconds.

The same output is saved on this stick as \\{OUTPUT_NAME}, beside this file at
the root of its partition (ASCII, CR LF line ends). The old one is removed
before each run, so a quarnel.txt on the stick is always the last run's:
copy it off the stick to keep it.

Secure Boot
-----------

Secure Boot off: nothing else to do.

Secure Boot on, with keys of your own in the firmware's db: the stick must
be signed with one of them. If the launcher or Quarnel.efi is not, the
firmware refuses it ("Access Denied" or "Security Violation", and the
launcher says it is not signed by a key this machine trusts). Sign the stick
with your key, or switch Secure Boot off.{{signed}}

Secure Boot on, on a PC with the stock (Microsoft) keys: the stick must
start shim, with the certificate the stick is signed with enrolled as a MOK.{{shim}}
"""
    cert = "\\" + CERT_PATH
    text = text.replace("{signed}", f"""
This stick is signed: its certificate is {cert} (DER), which the
firmware's key menus take to add it to db.""" if signed else "")
    text = text.replace("{shim}", f"""
This stick starts shim. On its first boot shim says "Verification
failed": press Enter, then any key to perform MOK management; choose
"Enroll key from disk", this stick, {cert}, then "Continue", "Yes" and
"Reboot". Later boots go straight through. Whatever this key signs is
then trusted by shim: delete the MOK (mokutil --delete) when done.""" if shim else """
This stick does not start shim: make one with scripts/usb-image --shim.""")
    return text.replace("\n", "\r\n").encode("ascii")


def read_shim_file(path: str) -> bytes:
    """One of shim-signed's images, checked to be an EFI application."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise DiskError(f"{path}: {error.strerror}; install Debian's 'shim-signed' "
                        "package") from error
    pe.check_efi_application(data, path)
    return data


def build(image: bytes, launcher: bytes, output: str,
          signer: Optional[signing.Signer] = None, shim: bool = False) -> None:
    """Writes the stick image: the launcher on the removable-media path,
    the image beside it at the root, a README.txt, and U-Boot's boot.scr.
    With signer (a signing.Signer) both images are signed and its
    certificate is on the stick; with shim, shim boots first, with
    MokManager beside it, and starts the launcher as its second stage."""
    if shim and signer is None:
        raise SetupError("shim starts only images signed by a key in its MokList or the "
                         "firmware's db: a shim stick needs a signing key")
    shim_files: Dict[str, bytes] = {}
    if shim:
        shim_files = {LAUNCHER_PATH: read_shim_file(SHIM),
                      MOK_MANAGER_PATH: read_shim_file(MOK_MANAGER)}
    if signer is not None:
        image = signer.sign(image, APPLICATION_PATH)
        launcher = signer.sign(launcher, "the launcher")
    files = {
        SHIM_SECOND_STAGE_PATH if shim else LAUNCHER_PATH: launcher,
        APPLICATION_PATH: image,
        README_NAME: readme(version.version(), signer is not None, shim),
        UBOOT_SCRIPT_PATH: uboot.boot_script(UBOOT_SCRIPT),
        **shim_files,
    }
    if signer is not None:
        files[CERT_PATH] = signer.der
    # A file of its own beside the output, replaced over it when whole, so
    # that neither a failure nor another run leaves a half-written stick; a
    # hidden name of the output's, which a user who sees one can place.
    partial = os.path.join(os.path.dirname(os.path.abspath(output)),
                           f".{os.path.basename(output)}.{secrets.token_hex(8)}.partial")
    with temporary.replacing(output, partial):
        with open(partial, "xb") as stick:
            stick.truncate(DISK_MIB * MIB)
        os.chmod(partial, _mode_for(output))
        # The partition ends 1 MiB before the disk, leaving room for the backup GPT.
        esp_mib = DISK_MIB - ESP_START_MIB - 1
        table = (f"label: gpt\nstart={ESP_START_MIB * MIB // 512}, "
                 f"size={esp_mib * MIB // 512}, type={ESP_TYPE}\n")
        result = subprocess.run(["sfdisk", "--quiet", partial], input=table, text=True,
                                capture_output=True, timeout=60)
        if result.returncode != 0:
            raise DiskError(f"sfdisk failed: {result.stderr.strip()}")
        disk.make_fat_partition(partial, ESP_START_MIB * MIB, esp_mib * MIB, files)


def _mode_for(output: str) -> int:
    """The permission bits a replaced file had, or what a new file gets."""
    try:
        return os.stat(output).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask
