#!/usr/bin/env python3
"""Builds a raw disk image for a USB stick: a GPT partition table with one EFI
System Partition (FAT) holding Quarnel.efi and a startup.nsh that runs it.

  python3 -m quarnel.usb IMAGE OUTPUT"""

import os
import subprocess
import sys

from . import disk, nsh
from .disk import MIB
from .errors import DiskError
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


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: python3 -m quarnel.usb IMAGE OUTPUT")
    try:
        build(sys.argv[1], sys.argv[2])
    except (DiskError, OSError) as error:
        sys.exit(f"usb-image: {error}")
    print(f"wrote {sys.argv[2]}")
