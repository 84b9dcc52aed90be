# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Built images for the tools' tests, and copies of them made into files the
UEFI Shell of an x86-64 machine would not run as an application."""

import os

from quarnel import paths


def application():
    """The bytes of the built Quarnel.efi, a real EFI application."""
    with open(paths.IMAGE, "rb") as file:
        return file.read()


def launcher():
    """The bytes of the built launcher, QuarnelBoot.efi."""
    with open(paths.LAUNCHER, "rb") as file:
        return file.read()


def _patched(image, offset_in_pe, value):
    """image with the 16-bit field at offset_in_pe from the PE signature set."""
    pe_offset = int.from_bytes(image[0x3C:0x40], "little")
    data = bytearray(image)
    data[pe_offset + offset_in_pe:pe_offset + offset_in_pe + 2] = value.to_bytes(2, "little")
    return bytes(data)


# Offsets from the PE signature: Machine in the COFF file header, and Magic
# and Subsystem in the optional header that follows it.
MACHINE, MAGIC, SUBSYSTEM = 4, 24, 24 + 68


def _section_patched(image, name, offset_in_header, value):
    """image with the 32-bit field at offset_in_header of section name's
    header set."""
    pe_offset = int.from_bytes(image[0x3C:0x40], "little")
    count = int.from_bytes(image[pe_offset + 6:pe_offset + 8], "little")
    optional_size = int.from_bytes(image[pe_offset + 20:pe_offset + 22], "little")
    table = pe_offset + MAGIC + optional_size
    for header in range(table, table + 40 * count, 40):
        if image[header:header + 8].rstrip(b"\0") == name:
            data = bytearray(image)
            data[header + offset_in_header:header + offset_in_header + 4] = \
                value.to_bytes(4, "little")
            return bytes(data)
    raise AssertionError(f"the image has no section {name!r}")


# Offsets in a section header: SizeOfRawData, PointerToRawData.
RAW_SIZE, RAW_POINTER = 16, 20


def not_applications(image):
    """(what it is, its bytes, why the check refuses it) for each kind of
    image that is no x86-64 EFI application, or one laid out as strict
    loaders refuse it, made from the application image."""
    pe_offset = int.from_bytes(image[0x3C:0x40], "little")
    headers_size = int.from_bytes(image[pe_offset + MAGIC + 60:pe_offset + MAGIC + 64], "little")
    no_raw_data = _section_patched(_section_patched(image, b".data", RAW_SIZE, 0),
                                   b".data", RAW_POINTER, 0)
    return [
        ("empty", b"", "no MZ header"),
        ("no MZ", b"XX" + image[2:], "no MZ header"),
        ("MS-DOS stub only", image[:0x40], "no PE signature"),
        ("IA32", _patched(image, MACHINE, 0x014C), "machine 0x014C, not x86-64 (0x8664)"),
        ("ARM64", _patched(image, MACHINE, 0xAA64), "machine 0xAA64, not x86-64 (0x8664)"),
        ("PE32", _patched(image, MAGIC, 0x10B),
         "optional header magic 0x010B, not PE32+ (0x020B)"),
        ("boot service driver", _patched(image, SUBSYSTEM, 11),
         "subsystem 11, not EFI application (10)"),
        ("runtime driver", _patched(image, SUBSYSTEM, 12),
         "subsystem 12, not EFI application (10)"),
        ("cut in the optional header", image[:pe_offset + 60],
         "an optional header of 240 bytes is too short for an EFI image"),
        ("cut in the headers", image[:pe_offset + 300],
         f"its headers end at byte {headers_size}, after the file's {pe_offset + 300}: "
         "the file is cut short"),
        ("initialized data without raw data", no_raw_data,
         "section .data is flagged as holding code or data but has no raw data, which "
         "strict loaders (shim) refuse"),
        ("raw data in the headers", _section_patched(image, b".text", RAW_POINTER, 0x100),
         f"section .text's raw data starts at byte 256, inside the headers ({headers_size} "
         "bytes), which strict loaders (shim) refuse"),
        ("cut in a section", image[:-1],
         f"section .reloc ends at byte {len(image)}, after the file's {len(image) - 1}: "
         "the file is cut short"),
    ]


def debug_twin():
    """The bytes of the built Quarnel.debug.efi, the image's debug twin."""
    with open(os.path.join(paths.BUILD, "Quarnel.debug.efi"), "rb") as file:
        return file.read()
