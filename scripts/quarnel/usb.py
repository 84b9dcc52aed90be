#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds a raw disk image for a USB stick: a GPT partition table with one EFI
System Partition (FAT) holding Quarnel.efi and the launcher that boots it.
Also takes the UEFI Shell out of Debian's OVMF, for the run command.

  python3 -m quarnel.usb [--image IMAGE] [--launcher FILE]
                         [--sign-key KEY --sign-cert CERT [--shim]] [OUTPUT]
                                                       (scripts/usb-image)"""

import os
import argparse
import shlex
import subprocess
import sys
import tempfile
from typing import Dict, List, Optional

from . import disk, firmware, pe, signing, stopping, uboot, usage, version
from .disk import MIB
from .errors import DiskError, Error, SetupError
DISK_MIB = 64
ESP_START_MIB = 1
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"

# The firmware file of the UEFI Shell in Debian's OVMF images, and the
# section type of its PE32 image (UEFI Platform Initialization, volume 3).
SHELL_FILE = "7C04A583-9E3E-4F1C-AD65-E05268D0B4D1"
PE32_SECTION = "10"
# The removable-media boot path (UEFI Specification 3.5.1.1): the launcher.
LAUNCHER_PATH = "EFI/BOOT/BOOTX64.EFI"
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


def extract_shell(code: str = firmware.CODE_4M) -> bytes:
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
    # that neither a failure nor another run leaves a half-written stick.
    handle, partial = tempfile.mkstemp(prefix=f".{os.path.basename(output)}.", suffix=".partial",
                                       dir=os.path.dirname(os.path.abspath(output)))
    try:
        with os.fdopen(handle, "wb") as stick:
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
        os.replace(partial, output)
    except BaseException:
        try:
            os.unlink(partial)
        except FileNotFoundError:
            pass
        raise


def _mode_for(output: str) -> int:
    """The permission bits a replaced file had, or what a new file gets."""
    try:
        return os.stat(output).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QUARNEL_BUILD", os.path.join(ROOT, "build"))
FAILED = 1  # a bad command line is usage.USAGE_ERROR, --help 0
DD_HINT = """To write it to a stick, find the stick's device name first (lsblk): everything
on the device you name is overwritten. Then, with /dev/sdX that device:
  sudo dd if={output} of=/dev/sdX bs=4M conv=fsync status=progress"""


def parse(argv: List[str]) -> argparse.Namespace:
    parser = usage.Parser(
        prog="scripts/usb-image",
        usage="scripts/usb-image [-h] [--image FILE] [--launcher FILE] "
              "[--sign-key KEY --sign-cert CERT [--shim]] [OUTPUT]",
        description="Builds Quarnel.efi and its launcher and a raw disk image to write to a "
                    "USB stick: a GPT partition table with one EFI System Partition holding "
                    "the launcher, which the firmware boots, and the image, which it runs.")
    parser.add_argument("output", nargs="*", metavar="OUTPUT", help="the disk image to write "
                        "(default: build/quarnel-usb.img); a file there is replaced")
    parser.add_argument("--version", action=version.VersionAction)
    parser.add_argument("--image", metavar="FILE",
                        help="put this EFI image on the stick instead of building Quarnel.efi")
    parser.add_argument("--launcher", metavar="FILE",
                        help="boot this EFI image instead of building the launcher "
                             "(QuarnelBoot.efi)")
    parser.add_argument("--sign-key", metavar="KEY",
                        help="sign the images with this private key (PEM, unencrypted); "
                             "it never goes on the stick")
    parser.add_argument("--sign-cert", metavar="CERT",
                        help="the certificate (PEM or DER) that goes with --sign-key; it goes on "
                             f"the stick as \\{CERT_PATH} (DER) for enrolment")
    parser.add_argument("--shim", action="store_true",
                        help="boot through Debian's shim-signed, for machines with Microsoft's "
                             "keys, and MokManager to enroll the certificate; needs --sign-key")
    args = parser.parse_args(argv)
    if (args.sign_key is None) != (args.sign_cert is None):
        given, missing = ("--sign-key", "--sign-cert") if args.sign_cert is None else \
            ("--sign-cert", "--sign-key")
        parser.error(f"{given} needs {missing}: the key and its certificate go together")
    if args.shim and args.sign_key is None:
        parser.error("--shim needs --sign-key and --sign-cert: shim starts only images "
                     "signed by a key it trusts (make a key pair as the README says)")
    if len(args.output) > 1:
        parser.error(f"one output path only, not {len(args.output)}: "
                     f"{' '.join(args.output)}")
    args.output = args.output[0] if args.output else os.path.join(BUILD, "quarnel-usb.img")
    if args.output == "":
        parser.error("the output path is empty")
    return args


def check_output(path: str) -> str:
    """Where the disk image goes (a link's target): a file that can be
    replaced whole, in a folder that exists. Checked before anything is
    written."""
    if os.path.isdir(path):
        raise DiskError(f"{path} is a directory; name the file to write, e.g. "
                        f"{os.path.join(path, 'quarnel-usb.img')}")
    target = os.path.realpath(path)
    if os.path.lexists(target) and not os.path.isfile(target):
        raise DiskError(f"{path} exists and is not a regular file; write the image to a file "
                        "and copy that to the stick with dd")
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        what = "is not a folder" if os.path.exists(folder) else "does not exist"
        raise DiskError(f"cannot write {path}: {folder} {what}")
    if not os.access(folder, os.W_OK):
        raise DiskError(f"cannot write {path}: folder {folder} is not writable")
    return target


# The build's targets, by the file each writes into the build folder.
TARGETS = {"Quarnel.efi": "Quarnel_image", "QuarnelBoot.efi": "QuarnelBoot_image"}


def build_images(names: List[str]) -> List[str]:
    """Builds the images named (keys of TARGETS) as the other commands do;
    returns their paths, in order."""
    lib = os.path.join(ROOT, "scripts", "lib.sh")
    result = subprocess.run(["bash", "-c", 'source "$1" && shift && build_all "$@"',
                             "usb-image", lib] + [TARGETS[name] for name in names],
                            stdout=sys.stderr)
    if result.returncode != 0:
        raise DiskError("the build failed (above)")
    return [os.path.join(BUILD, name) for name in names]


def main(argv: List[str]) -> int:
    args = parse(argv)
    try:
        target = check_output(args.output)
        # What is given, the key pair too, is checked before anything is built.
        signer: Optional[signing.Signer] = None
        if args.sign_key is not None:
            signer = signing.Signer(args.sign_key, args.sign_cert)
        given = {"Quarnel.efi": (args.image, "image"), "QuarnelBoot.efi": (args.launcher,
                                                                            "launcher")}
        images = {name: pe.read_image(path, what=what)
                  for name, (path, what) in given.items() if path is not None}
        missing = [name for name in given if name not in images]
        if missing:
            images.update((name, pe.read_image(path))
                          for name, path in zip(missing, build_images(missing)))
        build(images["Quarnel.efi"], images["QuarnelBoot.efi"], target, signer=signer,
              shim=args.shim)
    except (Error, OSError) as error:
        print(f"usb-image: {error}", file=sys.stderr)
        return FAILED
    print(f"wrote {args.output}")
    # Quoted, so that the line can be pasted whatever the path holds.
    print(DD_HINT.format(output=shlex.quote(args.output)))
    return 0


if __name__ == "__main__":
    # On a signal, no partial file stays.
    stopping.run_command(main)
