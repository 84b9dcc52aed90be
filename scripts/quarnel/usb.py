#!/usr/bin/env python3
"""Builds a raw disk image for a USB stick: a GPT partition table with one EFI
System Partition (FAT) holding Quarnel.efi and a startup.nsh that runs it.

  python3 -m quarnel.usb [--image IMAGE] [OUTPUT]    (scripts/usb-image)"""

import argparse
import os
import signal
import subprocess
import sys

from . import disk, nsh
from .disk import MIB
from .errors import DiskError, Error
DISK_MIB = 64
ESP_START_MIB = 1
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"

# The stick is not always fs0: run the first file system that holds the image.
STARTUP = [
    "@echo -off",
    "for %i run (0 15)",
    "  if exist fs%i:\\Quarnel.efi then",
    "    fs%i:",
    "    Quarnel.efi",
    "    goto Done",
    "  endif",
    "endfor",
    'echo "Quarnel.efi not found on fs0: to fs15:"',
    ":Done",
]


def build(image_path, output):
    with open(image_path, "rb") as file:
        image = file.read()
    partial = output + ".partial"
    with open(partial, "wb") as stick:
        stick.truncate(DISK_MIB * MIB)
    # The partition ends 1 MiB before the disk, leaving room for the backup GPT.
    esp_mib = DISK_MIB - ESP_START_MIB - 1
    table = (f"label: gpt\nstart={ESP_START_MIB * MIB // 512}, size={esp_mib * MIB // 512}, "
             f"type={ESP_TYPE}\n")
    result = subprocess.run(["sfdisk", "--quiet", partial], input=table, text=True,
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        os.unlink(partial)
        raise DiskError(f"sfdisk failed: {result.stderr.strip()}")
    try:
        disk.make_fat_partition(partial, ESP_START_MIB * MIB, esp_mib * MIB,
                              {"Quarnel.efi": image, "startup.nsh": nsh.script(STARTUP)})
    except BaseException:
        os.unlink(partial)
        raise
    os.replace(partial, output)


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


def check_image(path):
    if os.path.isdir(path):
        raise DiskError(f"image {path} is a directory, not an EFI image")
    if not os.path.isfile(path):
        raise DiskError(f"image {path} does not exist")
    return path


def build_default_image():
    """Builds Quarnel.efi as the other commands do; returns its path."""
    lib = os.path.join(ROOT, "scripts", "lib.sh")
    result = subprocess.run(["bash", "-c", 'source "$1" && build_all --target Quarnel_image',
                             "usb-image", lib], stdout=sys.stderr)
    if result.returncode != 0:
        raise DiskError("the build failed (above)")
    return os.path.join(BUILD, "Quarnel.efi")


def write(image, target):
    """build(), leaving nothing behind when it fails or is interrupted."""
    try:
        build(image, target)
    except BaseException:
        try:
            os.unlink(target + ".partial")
        except FileNotFoundError:
            pass
        raise


def main(argv):
    args = parse(argv)
    try:
        target = check_output(args.output)
        image = check_image(args.image if args.image is not None else build_default_image())
        write(image, target)
    except (Error, OSError) as error:
        print(f"usb-image: {error}", file=sys.stderr)
        return FAILED
    print(f"wrote {args.output}")
    print(DD_HINT.format(output=args.output))
    return 0


if __name__ == "__main__":
    # A termination signal unwinds like Ctrl-C, so no partial file stays.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda number, _: sys.exit(128 + number))
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(128 + signal.SIGINT)
