# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks on PE/COFF images (PE/COFF specification: the MS-DOS stub's
pointer, the COFF file header, the optional header): what machine an image is
for and what kind of EFI image it is."""

import os
import struct

from .errors import DiskError, SetupError

MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEM_EFI_APPLICATION = 10


def check_efi_application(data, what="the image"):
    """Raises DiskError unless data is a PE32+ x86-64 EFI application."""
    def fail(why):
        raise DiskError(f"{what} is not a PE32+ x86-64 EFI application: {why}")

    if len(data) < 0x40 or data[:2] != b"MZ":
        fail("no MZ header")
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    # Signature (4), COFF file header (20), then the optional header, whose
    # Magic is at 0 and Subsystem at 68 in PE32 and PE32+ alike.
    if pe_offset + 24 > len(data) or data[pe_offset:pe_offset + 4] != b"PE\0\0":
        fail("no PE signature")
    (machine,) = struct.unpack_from("<H", data, pe_offset + 4)
    (optional_size,) = struct.unpack_from("<H", data, pe_offset + 20)
    optional = pe_offset + 24
    if optional_size < 70 or optional + 70 > len(data):
        fail(f"an optional header of {optional_size} bytes is too short for an EFI image")
    (magic,) = struct.unpack_from("<H", data, optional)
    (subsystem,) = struct.unpack_from("<H", data, optional + 68)
    if machine != MACHINE_AMD64:
        fail(f"machine 0x{machine:04X}, not x86-64 (0x{MACHINE_AMD64:04X})")
    if magic != PE32_PLUS:
        fail(f"optional header magic 0x{magic:04X}, not PE32+ (0x{PE32_PLUS:04X})")
    if subsystem != SUBSYSTEM_EFI_APPLICATION:
        fail(f"subsystem {subsystem}, not EFI application ({SUBSYSTEM_EFI_APPLICATION})")
    # A file cut short inside its sections makes U-Boot's loader reset the
    # machine instead of failing: the section table and each section's raw
    # data must lie in the file.
    (sections,) = struct.unpack_from("<H", data, pe_offset + 6)
    table = optional + optional_size
    if table + 40 * sections > len(data):
        fail(f"its section table ends at byte {table + 40 * sections}, but the file has "
             f"{len(data)} bytes")
    for index in range(sections):
        name, raw_size, raw_offset = struct.unpack_from("<8s8xII", data, table + 40 * index)
        if raw_size and raw_offset + raw_size > len(data):
            fail(f"section {name.rstrip(bytes(1)).decode('ascii', 'replace')} ends at byte "
                 f"{raw_offset + raw_size}, but the file has {len(data)} bytes")


def read_image(path, hint=None):
    """The bytes of the image file at path; SetupError, with hint on what to
    do, when there is none to read."""
    if os.path.isdir(path):
        raise SetupError(f"image {path} is a directory, not an EFI image")
    if not os.path.isfile(path):
        raise SetupError(f"image {path} does not exist" + (f"; {hint}" if hint else ""))
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise SetupError(f"cannot read image {path}: {error.strerror}") from error
