# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks on PE/COFF images (PE/COFF specification: the MS-DOS stub's
pointer, the COFF file header, the optional header): what machine an image is
for and what kind of EFI image it is; and the fields of a checked image that
a run under --gdb reads (sections, entry point, base, headers)."""

import struct
from typing import Callable, Dict, NoReturn, Optional, Tuple, cast

from quarnel import inputs
from quarnel.errors import SetupError

MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEM_EFI_APPLICATION = 10


SECTION_HEADER_SIZE = 40
# Section flags: what the raw data holds.
SCN_CNT_CODE = 0x20
SCN_CNT_INITIALIZED_DATA = 0x40


def check_efi_application(data: bytes, what: str = "the image") -> None:
    """Raises SetupError unless data is a whole PE32+ x86-64 EFI application:
    what the UEFI Shell of an x86-64 machine runs as an application, laid
    out as strict loaders (shim) take it."""
    def fail(why: str) -> NoReturn:
        raise SetupError(f"{what} is not a PE32+ x86-64 EFI application: {why}")

    if len(data) < 0x40 or data[:2] != b"MZ":
        fail("no MZ header")
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    # Signature (4), COFF file header (20), then the optional header, whose
    # Magic is at 0, SizeOfHeaders at 60 and Subsystem at 68 in PE32 and
    # PE32+ alike.
    if pe_offset + 24 > len(data) or data[pe_offset:pe_offset + 4] != b"PE\0\0":
        fail("no PE signature")
    (machine, sections) = struct.unpack_from("<HH", data, pe_offset + 4)
    (optional_size,) = struct.unpack_from("<H", data, pe_offset + 20)
    optional = pe_offset + 24
    if optional_size < 70 or optional + 70 > len(data):
        fail(f"an optional header of {optional_size} bytes is too short for an EFI image")
    (magic,) = struct.unpack_from("<H", data, optional)
    (headers_size,) = struct.unpack_from("<I", data, optional + 60)
    (subsystem,) = struct.unpack_from("<H", data, optional + 68)
    if machine != MACHINE_AMD64:
        fail(f"machine 0x{machine:04X}, not x86-64 (0x{MACHINE_AMD64:04X})")
    if magic != PE32_PLUS:
        fail(f"optional header magic 0x{magic:04X}, not PE32+ (0x{PE32_PLUS:04X})")
    if subsystem != SUBSYSTEM_EFI_APPLICATION:
        fail(f"subsystem {subsystem}, not EFI application ({SUBSYSTEM_EFI_APPLICATION})")
    _check_sections(data, optional + optional_size, sections, headers_size, fail)


def _check_sections(data: bytes, table: int, sections: int, headers_size: int,
                    fail: Callable[[str], NoReturn]) -> None:
    """Calls fail unless the section table at offset table, and the raw data
    of its sections, lie within data and outside the headers where strict
    loaders (shim) want them."""
    table_end = table + sections * SECTION_HEADER_SIZE
    if max(headers_size, table_end) > len(data):
        fail(f"its headers end at byte {max(headers_size, table_end)}, after the file's "
             f"{len(data)}: the file is cut short")
    for number in range(sections):
        header = table + number * SECTION_HEADER_SIZE
        (raw_size, raw_offset) = struct.unpack_from("<II", data, header + 16)
        (flags,) = struct.unpack_from("<I", data, header + 36)
        name = data[header:header + 8].rstrip(b"\0").decode("ascii", "replace")
        if raw_offset + raw_size > len(data):
            fail(f"section {name} ends at byte {raw_offset + raw_size}, after the file's "
                 f"{len(data)}: the file is cut short")
        # shim refuses these while it hashes the image, before any signature
        # (EFI_UNSUPPORTED); a section of uninitialized data alone has no raw
        # data, as PE/COFF wants.
        if flags & (SCN_CNT_CODE | SCN_CNT_INITIALIZED_DATA):
            if raw_size == 0:
                fail(f"section {name} is flagged as holding code or data but has no raw "
                     "data, which strict loaders (shim) refuse")
            if raw_offset < headers_size:
                fail(f"section {name}'s raw data starts at byte {raw_offset}, inside the "
                     f"headers ({headers_size} bytes), which strict loaders (shim) refuse")


def sections(data: bytes) -> Dict[str, Tuple[int, bytes]]:
    """The PE/COFF image's sections as {name: (virtual address, bytes in
    memory)}, the bytes past the raw data zeros, and its headers' facts."""
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    (count,) = struct.unpack_from("<H", data, pe_offset + 6)
    (optional_size,) = struct.unpack_from("<H", data, pe_offset + 20)
    table = pe_offset + 24 + optional_size
    found: Dict[str, Tuple[int, bytes]] = {}
    for number in range(count):
        header = table + number * 40
        name = data[header:header + 8].rstrip(b"\0").decode("ascii", "replace")
        if name.startswith("/") and name[1:].isdigit():
            # A long name: its offset in the string table, after the symbols.
            symbols, symbol_count = struct.unpack_from("<II", data, pe_offset + 12)
            at = symbols + 18 * symbol_count + int(name[1:])
            name = data[at:data.index(b"\0", at)].decode("ascii", "replace")
        size, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, header + 8)
        raw = data[raw_offset:raw_offset + min(size, raw_size)]
        found[name] = (address, raw + bytes(size - len(raw)))
    return found


def debug_directory(data: bytes) -> Tuple[int, int]:
    """The debug directory's (RVA, size): data directory 6 of a PE32+."""
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    return cast(Tuple[int, int], struct.unpack_from("<II", data, pe_offset + 24 + 112 + 6 * 8))


def image_base(data: bytes) -> int:
    """The preferred base of a PE32+ image (its optional header's ImageBase)."""
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    return struct.unpack_from("<Q", data, pe_offset + 24 + 24)[0]


def entry_point(data: bytes) -> int:
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    return struct.unpack_from("<I", data, pe_offset + 24 + 16)[0]


def headers(data: bytes) -> Tuple[int, Callable[[bytes], bytes]]:
    """The headers as the loader copies them, but for ImageBase, which it
    may set to where it put the image: a function of bytes like data's."""
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    (size,) = struct.unpack_from("<I", data, pe_offset + 24 + 60)
    base = pe_offset + 24 + 24

    def without_base(copied: bytes) -> bytes:
        return copied[:base] + bytes(8) + copied[base + 8:size]
    return size, without_base


def read_image(path: str, hint: Optional[str] = None, what: str = "image") -> bytes:
    """The bytes of the EFI application at path; SetupError, with hint on
    what to do, when there is none to read or it is no such application.
    The messages call it what (an image, the stick's launcher)."""
    inputs.check_readable_file(path, what, "an EFI image", missing=hint)
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise SetupError(f"cannot read {what} {path}: {error.strerror}") from error
    check_efi_application(data, f"{what} {path}")
    return data
