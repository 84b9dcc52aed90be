#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds a raw disk image for a USB stick: a GPT partition table with one EFI
System Partition (FAT) holding Quarnel.efi, a UEFI Shell to boot and a
startup.nsh that runs it.

  python3 -m quarnel.usb [--image IMAGE] [OUTPUT]    (scripts/usb-image)"""

import argparse
import hashlib
import os
import shlex
import subprocess
import sys
import tempfile

from . import disk, firmware, nsh, pe, stopping, uboot, version
from .disk import MIB
from .errors import DiskError, Error
DISK_MIB = 64
ESP_START_MIB = 1
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"

# The firmware file of the UEFI Shell in Debian's OVMF images, and the
# section type of its PE32 image (UEFI Platform Initialization, volume 3).
SHELL_FILE = "7C04A583-9E3E-4F1C-AD65-E05268D0B4D1"
PE32_SECTION = "10"
COPYRIGHT = "/usr/share/doc/ovmf/copyright"
SHELL_SOURCES = "ShellPkg/Application/Shell/*"
SHELL_PATH = "EFI/BOOT/BOOTX64.EFI"
LICENCE_PATH = "EFI/BOOT/SHELL-LICENSE.txt"
OUTPUT_NAME = "quarnel.txt"
# U-Boot's boot flow runs a boot.scr before it looks for the removable-media
# path, which it would start with its own bootargs (a Linux command line the
# shell runs as a command): the script starts the shell with none, as UEFI
# firmware does. U-Boot sets the variables of the partition it found it on.
UBOOT_SCRIPT_PATH = "boot.scr"
UBOOT_SCRIPT = ("setenv bootargs\n"
                "load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} "
                f"{SHELL_PATH.lower()} && bootefi ${{kernel_addr_r}}\n")
README_NAME = "README.txt"


def readme(version_text):
    """The stick's README.txt, for whoever finds the stick: CR LF line ends,
    so that any system's editor shows it as lines."""
    text = f"""Quarnel {version_text}: a diagnostic for x86-64 UEFI machines

This stick boots a UEFI Shell (\\{SHELL_PATH.replace('/', chr(92))}), whose startup.nsh
runs \\Quarnel.efi. It asks the firmware for a PCI controller and prints
its bus, device and function and the first 256 bytes of its configuration
space. It only reads: nothing is written to the machine.

To use it, boot the machine from this stick: choose it in the firmware's
boot menu (often F12, F11, F10, F8 or Esc right after power-on). Secure
Boot must be off. The output appears on the screen.

The same output is saved on this stick as \\{OUTPUT_NAME}, beside this file at
the root of its partition (ASCII, CR LF line ends). A new run replaces it:
copy it off the stick to keep it.

The UEFI Shell's licence is in \\{LICENCE_PATH.replace('/', chr(92))}.
"""
    return text.replace("\n", "\r\n").encode("ascii")


def startup_script(marker):
    """The stick's startup.nsh. The stick is not always fs0:, and a drive
    ahead of it may hold a shell and a Quarnel.efi too: the script looks for
    the marker file only this stick has and names that file system in every
    path. It runs the image there on the console, then again into a file
    beside it once the old file is gone, and says it saved the file only
    when the run into it succeeded and the file is there."""
    here = "fs%i:\\"
    saved = here + OUTPUT_NAME
    cannot = f'      echo "Could not save {OUTPUT_NAME} on this stick'
    only = 'the output is only on the screen above."'
    return nsh.script([
        "@echo -off",
        "for %i run (0 15)",
        f"  if exist {here}{marker.replace('/', chr(92))} then",
        "    fs%i:",
        f"    {here}Quarnel.efi",
        f"    if exist {saved} then",
        f"      rm -q {saved}",
        "    endif",
        f"    if exist {saved} then",
        f'{cannot}: the old one cannot be removed (is the stick write-protected?); {only}',
        "      goto Done",
        "    endif",
        f"    {here}Quarnel.efi >a {saved}",
        "    if %lasterror% == 0x0 then",
        f"      if exist {saved} then",
        f'        echo "The same output is saved on this stick as {OUTPUT_NAME} ({saved})."',
        '        echo "You can switch the machine off now."',
        "        goto Done",
        "      endif",
        "    endif",
        f'{cannot} (%lasterror%): {only}',
        "    goto Done",
        "  endif",
        "endfor",
        'echo "This stick\'s file system was not found among fs0: to fs15:."',
        ":Done",
    ])


def extract_shell(code=firmware.CODE_4M):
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


def shell_licence(copyright_path=COPYRIGHT):
    """The licence Debian's ovmf package states for its UEFI Shell, taken
    from the package's machine-readable copyright file, with a note of where
    the shell comes from."""
    try:
        with open(copyright_path, encoding="utf-8") as file:
            paragraphs = [p for p in file.read().split("\n\n") if p.strip()]
    except OSError as error:
        raise DiskError(f"{copyright_path}: {error.strerror}; install Debian's 'ovmf' "
                        "package") from error
    files = [p for p in paragraphs if p.startswith("Files:") and SHELL_SOURCES in p.split("\n")[0]]
    if len(files) != 1:
        raise DiskError(f"{copyright_path} states no licence for {SHELL_SOURCES}")
    [name] = [line.split(":", 1)[1].strip() for line in files[0].split("\n")
              if line.startswith("License:")]
    texts = [p for p in paragraphs if p.split("\n")[0] == f"License: {name}"]
    if len(texts) != 1:
        raise DiskError(f"{copyright_path} has no text for the licence {name}")
    # In the copyright format, text lines start with a space and " ." is an
    # empty line.
    text = "\n".join("" if line == " ." else line[1:] for line in texts[0].split("\n")[1:])
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "ovmf"], capture_output=True,
                             text=True, timeout=30).stdout.strip() or "(version unknown)"
    return (f"The UEFI Shell on this stick, \\{SHELL_PATH.replace('/', chr(92))}, is taken "
            f"unchanged from\nDebian's ovmf package {version}. The package's copyright file,\n"
            f"{copyright_path}, states for it:\n\n{files[0]}\n\n{name}:\n\n{text}\n")


def build(image, output, firmware_code=firmware.CODE_4M):
    """Writes the stick image: the image's bytes, a UEFI Shell to boot, its
    licence, a README.txt, and the startup.nsh in both places where shells
    look for it."""
    shell = extract_shell(firmware_code)
    licence = shell_licence().encode()
    # Named after the contents, so sticks of other builds are told apart.
    marker = f"EFI/BOOT/quarnel-{hashlib.sha256(image + shell).hexdigest()[:8]}.id"
    startup = startup_script(marker)
    files = {
        "Quarnel.efi": image,
        "startup.nsh": startup,
        README_NAME: readme(version.version()),
        SHELL_PATH: shell,
        LICENCE_PATH: licence,
        "EFI/BOOT/startup.nsh": startup,
        marker: b"Marks this stick, so that its startup.nsh finds its own file system.\r\n",
        UBOOT_SCRIPT_PATH: uboot.boot_script(UBOOT_SCRIPT),
    }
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


def _mode_for(output):
    """The permission bits a replaced file had, or what a new file gets."""
    try:
        return os.stat(output).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QUARNEL_BUILD", os.path.join(ROOT, "build"))
FAILED = 1  # argparse ends a bad command line with 2, --help with 0
DD_HINT = """To write it to a stick, find the stick's device name first (lsblk): everything
on the device you name is overwritten. Then, with /dev/sdX that device:
  sudo dd if={output} of=/dev/sdX bs=4M conv=fsync status=progress"""


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/usb-image", usage="scripts/usb-image [-h] [--image FILE] [OUTPUT]",
        description="Builds Quarnel.efi and a raw disk image to write to a USB stick: a GPT "
                    "partition table with one EFI System Partition holding the image and a "
                    "startup.nsh that runs it.")
    parser.add_argument("output", nargs="*", metavar="OUTPUT", help="the disk image to write "
                        "(default: build/quarnel-usb.img); a file there is replaced")
    parser.add_argument("--version", action=version.VersionAction)
    parser.add_argument("--image", metavar="FILE",
                        help="put this EFI image on the stick instead of building Quarnel.efi")
    args = parser.parse_args(argv)  # exits 0 after --help, 2 on a usage error
    if len(args.output) > 1:
        parser.error(f"one output path only, not {len(args.output)}: "
                     f"{' '.join(args.output)}")
    args.output = args.output[0] if args.output else os.path.join(BUILD, "quarnel-usb.img")
    if args.output == "":
        parser.error("the output path is empty")
    return args


def check_output(path):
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


def build_default_image():
    """Builds Quarnel.efi as the other commands do; returns its path."""
    lib = os.path.join(ROOT, "scripts", "lib.sh")
    result = subprocess.run(["bash", "-c", 'source "$1" && build_all Quarnel_image',
                             "usb-image", lib], stdout=sys.stderr)
    if result.returncode != 0:
        raise DiskError("the build failed (above)")
    return os.path.join(BUILD, "Quarnel.efi")


def main(argv):
    args = parse(argv)
    try:
        target = check_output(args.output)
        image = args.image if args.image is not None else build_default_image()
        build(pe.read_image(image), target)
    except (Error, OSError) as error:
        print(f"usb-image: {error}", file=sys.stderr)
        return FAILED
    print(f"wrote {args.output}")
    # Quoted, so that the line can be pasted whatever the path holds.
    print(DD_HINT.format(output=shlex.quote(args.output)))
    return 0


if __name__ == "__main__":
    # On a signal, no partial file stays.
    stopping.unwind_on_signals()
    try:
        sys.exit(main(sys.argv[1:]))
    except stopping.Signalled as stop:
        sys.exit(stop.exit_status)
