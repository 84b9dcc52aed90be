# SPDX-License-Identifier: BSD-2-Clause-Patent
"""OVMF's variable store, read and written without a firmware: the
firmware volume of the NV variables (PI: EFI_FIRMWARE_VOLUME_HEADER), the
authenticated variable store in it (VARIABLE_STORE_HEADER,
AUTHENTICATED_VARIABLE_HEADER), and the variables that enrol a certificate
(UEFI Specification: db with an EFI_SIGNATURE_LIST of EFI_CERT_X509_GUID;
shim's MokList). A change is made as the firmware makes one: the old copy
of a variable is marked deleted where it is and the new one goes after the
last, so every other byte stays; a copy of the store is written whole or not
at all, never the file it was read from."""

from __future__ import annotations

import dataclasses
import os
import struct
import uuid
from typing import Callable, Iterator, List, Optional

from quarnel import temporary
from quarnel.errors import SetupError

# PI: the firmware volume that holds the NV variables.
NV_DATA_FV_GUID = uuid.UUID("fff12b8d-7696-4c8b-a985-2747075b4f50")
FV_SIGNATURE = b"_FVH"
FV_HEADER = struct.Struct("<16s16sQ4sIHHHBB")  # up to the block map
BLOCK_MAP_ENTRY = struct.Struct("<II")

# The store's header: its GUID names the variables' header format.
AUTHENTICATED_VARIABLE_GUID = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
PLAIN_VARIABLE_GUID = uuid.UUID("ddcf3616-3275-4164-98b6-fe85707ffe7d")
STORE_HEADER = struct.Struct("<16sIBBHI")
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE

# AUTHENTICATED_VARIABLE_HEADER: StartId, State, Reserved, Attributes,
# MonotonicCount, TimeStamp (EFI_TIME), PubKeyIndex, NameSize, DataSize,
# VendorGuid; the name (UCS-2, terminated) and the data follow at once, and
# the next header starts on 4 bytes.
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
START_ID = 0x55AA
VAR_ADDED = 0x3F
VAR_IN_DELETED_TRANSITION = 0xFE
VAR_DELETED = 0xFD
HEADER_ALIGNMENT = 4
ERASED = 0xFF
ZERO_TIME = bytes(16)

# The fault-tolerant write's working block, after the store.
WORKING_BLOCK_GUID = uuid.UUID("9e58292b-7c68-497d-a0ce-6500fd9f1b95")
WORKING_BLOCK_HEADER = struct.Struct("<16sIB3sQ")
WORKING_BLOCK_VALID = 0xFE  # WorkingBlockValid set (0), WorkingBlockInvalid clear (1)

# Variable attributes (UEFI Specification, SetVariable).
NON_VOLATILE = 0x01
BOOTSERVICE_ACCESS = 0x02
RUNTIME_ACCESS = 0x04
TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20

# The image security database, its variable's vendor and its attributes.
IMAGE_SECURITY_DATABASE_GUID = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
DB_ATTRIBUTES = (NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS
                 | TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
# shim's vendor GUID, which MokManager also writes as the owner of a MOK.
SHIM_LOCK_GUID = uuid.UUID("605dab50-e046-4300-abb6-3dd810dd8b23")
MOK_ATTRIBUTES = NON_VOLATILE | BOOTSERVICE_ACCESS
# The owner this project's tools write into db's signatures.
QUARNEL_OWNER_GUID = uuid.UUID("3b8c0a4e-5d0f-4e86-9b5a-8f7e2c61d4a9")

EFI_CERT_X509_GUID = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
SIGNATURE_LIST_HEADER = struct.Struct("<16sIII")
SIGNATURE_OWNER_SIZE = 16


class StoreError(SetupError):
    """A file that is no variable store this module can change, or a change
    that does not fit."""


def _aligned(offset: int) -> int:
    return (offset + HEADER_ALIGNMENT - 1) // HEADER_ALIGNMENT * HEADER_ALIGNMENT


@dataclasses.dataclass
class Variable:
    """One variable as the store keeps it; offset is its header's in the
    file (-1 for one not yet written)."""
    name: str
    vendor: uuid.UUID
    attributes: int
    data: bytes
    timestamp: bytes = ZERO_TIME
    monotonic_count: int = 0
    pubkey_index: int = 0
    state: int = VAR_ADDED
    offset: int = -1

    @property
    def live(self) -> bool:
        """Whether the firmware reads it: added, and not yet deleted (a
        copy in deletion whose new one was never written still counts)."""
        return self.state in (VAR_ADDED, VAR_ADDED & VAR_IN_DELETED_TRANSITION)

    def encoded(self) -> bytes:
        name = (self.name + "\0").encode("utf-16-le")
        header = VARIABLE_HEADER.pack(START_ID, self.state, 0, self.attributes,
                                      self.monotonic_count, self.timestamp, self.pubkey_index,
                                      len(name), len(self.data), self.vendor.bytes_le)
        return header + name + self.data


class SignatureLists:
    """EFI_SIGNATURE_LISTs (UEFI Specification, the image security
    database): made for an X.509 certificate, and read back."""

    @staticmethod
    def x509(certificate: bytes, owner: uuid.UUID) -> bytes:
        """One list of type EFI_CERT_X509_GUID holding the DER certificate,
        owned by owner."""
        SignatureLists.check_der(certificate)
        size = SIGNATURE_OWNER_SIZE + len(certificate)
        header = SIGNATURE_LIST_HEADER.pack(EFI_CERT_X509_GUID.bytes_le,
                                            SIGNATURE_LIST_HEADER.size + size, 0, size)
        return header + owner.bytes_le + certificate

    @staticmethod
    def check_der(certificate: bytes) -> None:
        """Refuses what is not one DER SEQUENCE of its own length, as a
        certificate is: a PEM file, say, which the firmware would never
        match."""
        if len(certificate) < 2 or certificate[0] != 0x30:
            raise StoreError("the certificate is not in DER (a PEM file? "
                             "openssl x509 -outform DER converts it)")
        length, header = certificate[1], 2
        if length & 0x80:
            count = length & 0x7F
            if not 1 <= count <= 4:
                raise StoreError(f"the certificate's DER length takes {count} bytes")
            length = int.from_bytes(certificate[2:2 + count], "big")
            header += count
        if header + length != len(certificate):
            raise StoreError(f"the certificate's DER says {header + length} bytes, but it has "
                             f"{len(certificate)}")

    @staticmethod
    def signatures(data: bytes, what: str) -> Iterator[tuple[uuid.UUID, uuid.UUID, bytes]]:
        """(type, owner, signature data) of each signature in the lists."""
        at = 0
        while at < len(data):
            if at + SIGNATURE_LIST_HEADER.size > len(data):
                raise StoreError(f"{what}: a signature list is cut short at byte {at}")
            (kind, list_size, header_size,
             size) = SIGNATURE_LIST_HEADER.unpack_from(data, at)
            body = SIGNATURE_LIST_HEADER.size + header_size
            if (list_size > len(data) - at or size <= SIGNATURE_OWNER_SIZE
                    or list_size < body or (list_size - body) % size):
                raise StoreError(f"{what}: the signature list at byte {at} has sizes that do "
                                 f"not add up (list {list_size}, signature {size})")
            for start in range(at + body, at + list_size, size):
                yield (uuid.UUID(bytes_le=kind), uuid.UUID(bytes_le=data[start:start + 16]),
                       data[start + SIGNATURE_OWNER_SIZE:start + size])
            at += list_size


class VariableStore:
    """The variables of an OVMF variable store file, read from its bytes,
    changed in memory, and given back as the whole file's bytes."""

    def __init__(self, data: bytes, what: str = "the variable store"):
        self.what = what
        self._data = bytearray(data)
        self._start, self._end = self._store_bounds()
        self._variables = list(self._read_variables())
        self._free = self._first_free()
        self._check_working_block()

    def _fail(self, why: str) -> StoreError:
        return StoreError(f"{self.what} is not an OVMF variable store: {why}")

    def _store_bounds(self) -> tuple[int, int]:
        data = self._data
        if len(data) < FV_HEADER.size:
            raise self._fail(f"{len(data)} bytes are too few for a firmware volume header")
        (_, fs_guid, fv_length, signature, _, header_length, _, _, _,
         revision) = FV_HEADER.unpack_from(data)
        if signature != FV_SIGNATURE:
            raise self._fail("no firmware volume signature (_FVH)")
        if uuid.UUID(bytes_le=fs_guid) != NV_DATA_FV_GUID:
            raise self._fail(f"its firmware volume is {uuid.UUID(bytes_le=fs_guid)}, not the "
                             f"NV variables' ({NV_DATA_FV_GUID})")
        if revision != 2:
            raise self._fail(f"firmware volume revision {revision}, not 2")
        if fv_length > len(data) or header_length > fv_length or header_length % 2 \
                or header_length < FV_HEADER.size + 2 * BLOCK_MAP_ENTRY.size:
            raise self._fail(f"a firmware volume of {fv_length} bytes with a header of "
                             f"{header_length} does not fit the file's {len(data)}")
        if sum(struct.unpack_from(f"<{header_length // 2}H", data)) & 0xFFFF:
            raise self._fail("the firmware volume header's checksum is wrong")
        at = FV_HEADER.size
        while BLOCK_MAP_ENTRY.unpack_from(data, at) != (0, 0):
            at += BLOCK_MAP_ENTRY.size
            if at + BLOCK_MAP_ENTRY.size > header_length:
                raise self._fail("the firmware volume's block map has no end")
        (_, self._block_size) = BLOCK_MAP_ENTRY.unpack_from(data, FV_HEADER.size)
        self._fv_length = fv_length
        store = header_length
        if store + STORE_HEADER.size > fv_length:
            raise self._fail("no room for a variable store header")
        (kind, size, store_format, state, _, _) = STORE_HEADER.unpack_from(data, store)
        kind_guid = uuid.UUID(bytes_le=kind)
        if kind_guid == PLAIN_VARIABLE_GUID:
            raise self._fail("its variables have no authentication fields (a store of "
                             "gEfiVariableGuid): Secure Boot needs an authenticated store")
        if kind_guid != AUTHENTICATED_VARIABLE_GUID:
            raise self._fail(f"its store is {kind_guid}, not an authenticated variable store")
        if size < STORE_HEADER.size or store + size > fv_length:
            raise self._fail(f"a store of {size} bytes at byte {store} does not fit the "
                             f"firmware volume's {fv_length}")
        if store_format != STORE_FORMATTED or state != STORE_HEALTHY:
            raise self._fail(f"the store is not formatted and healthy (format 0x{store_format:02X},"
                             f" state 0x{state:02X})")
        return _aligned(store + STORE_HEADER.size), store + size

    def _read_variables(self) -> Iterator[Variable]:
        data = self._data
        at = self._start
        while at + 2 <= self._end and struct.unpack_from("<H", data, at)[0] == START_ID:
            if at + VARIABLE_HEADER.size > self._end:
                raise self._fail(f"the variable at byte {at} is cut short by the store's end")
            (_, state, _, attributes, count, timestamp, pubkey, name_size, data_size,
             vendor) = VARIABLE_HEADER.unpack_from(data, at)
            name_at = at + VARIABLE_HEADER.size
            end = name_at + name_size + data_size
            if end > self._end:
                raise self._fail(f"the variable at byte {at} ({name_size} bytes of name, "
                                 f"{data_size} of data) runs past the store's end")
            raw_name = bytes(data[name_at:name_at + name_size])
            if name_size < 2 or name_size % 2 or raw_name[-2:] != b"\0\0":
                raise self._fail(f"the variable at byte {at} has no terminated UCS-2 name")
            try:
                name = raw_name[:-2].decode("utf-16-le")
            except UnicodeDecodeError:
                raise self._fail(f"the variable at byte {at} has a name that is not UCS-2") \
                    from None
            if "\0" in name:
                raise self._fail(f"the variable at byte {at} has a NUL inside its name")
            yield Variable(name, uuid.UUID(bytes_le=vendor), attributes,
                           bytes(data[name_at + name_size:end]), bytes(timestamp), count,
                           pubkey, state, at)
            at = _aligned(end)

    def _first_free(self) -> int:
        free = self._start
        if self._variables:
            last = self._variables[-1]
            free = _aligned(last.offset + len(last.encoded()))
        if any(byte != ERASED for byte in self._data[free:self._end]):
            raise self._fail(f"the bytes after its last variable (from byte {free}) are not "
                             "erased")
        return free

    def _check_working_block(self) -> None:
        # The working block starts a block of its own after the store.
        block = self._block_size or 1
        at = (self._end + block - 1) // block * block
        while at + WORKING_BLOCK_HEADER.size <= self._fv_length:
            (signature, _, valid, _, queue) = WORKING_BLOCK_HEADER.unpack_from(self._data, at)
            if uuid.UUID(bytes_le=signature) == WORKING_BLOCK_GUID:
                break
            at += block
        else:
            raise self._fail("no fault-tolerant write working block after the store")
        if valid != WORKING_BLOCK_VALID:
            raise self._fail("its fault-tolerant write working block is not marked valid")
        records = at + WORKING_BLOCK_HEADER.size
        if queue > self._fv_length - records:
            raise self._fail("its fault-tolerant write queue runs past the firmware volume")
        # A write the firmware left unfinished would be finished over ours.
        self._writes_pending = any(byte != ERASED for byte in self._data[records:records + queue])

    def variables(self) -> List[Variable]:
        """The variables the firmware reads, in the store's order."""
        return [variable for variable in self._variables if variable.live]

    def get(self, name: str, vendor: uuid.UUID) -> Optional[Variable]:
        for variable in self.variables():
            if (variable.name, variable.vendor) == (name, vendor):
                return variable
        return None

    def set(self, variable: Variable) -> None:
        """Adds variable, or replaces the one of its name and vendor: that
        one is marked deleted, the new one written after the last."""
        if self._writes_pending:
            raise StoreError(f"{self.what} has fault-tolerant writes recorded that the firmware "
                             "may finish over a change: change a fresh copy of Debian's file")
        written = dataclasses.replace(variable, state=VAR_ADDED, offset=self._free)
        encoded = written.encoded()
        if self._free + len(encoded) > self._end:
            raise StoreError(f"{self.what} is full: {variable.name} needs {len(encoded)} bytes, "
                             f"{max(self._end - self._free, 0)} are free")
        old = self.get(variable.name, variable.vendor)
        self._data[self._free:self._free + len(encoded)] = encoded
        if old is not None:
            old.state &= VAR_DELETED
            self._data[old.offset + 2] = old.state
        self._variables.append(written)
        self._free = _aligned(self._free + len(encoded))

    def add_db_certificate(self, certificate: bytes) -> None:
        """Puts the DER certificate into db (after what db holds, if it is
        not there yet), with a zero time stamp, as a provisioning before the
        first boot writes it."""
        old = self.get("db", IMAGE_SECURITY_DATABASE_GUID)
        lists = old.data if old is not None else b""
        for kind, _, data in SignatureLists.signatures(lists, f"{self.what}'s db"):
            if kind == EFI_CERT_X509_GUID and data == certificate:
                return
        self.set(Variable("db", IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES,
                          lists + SignatureLists.x509(certificate, QUARNEL_OWNER_GUID)))

    def set_mok_list(self, certificate: bytes) -> None:
        """MokList holding the DER certificate alone, as MokManager writes
        it when that certificate is enrolled."""
        self.set(Variable("MokList", SHIM_LOCK_GUID, MOK_ATTRIBUTES,
                          SignatureLists.x509(certificate, SHIM_LOCK_GUID)))

    def to_bytes(self) -> bytes:
        return bytes(self._data)


def installed(path: str) -> bool:
    """Whether path is a file of the installed firmware, which is read and
    never written."""
    return os.path.realpath(path).startswith("/usr/")


def write_changed_copy(source: str, destination: str,
                       change: Callable[[VariableStore], None]) -> None:
    """Reads the store at source, makes change to it, and writes the result
    to destination whole or not at all; source is never written."""
    try:
        with open(source, "rb") as file:
            data = file.read()
            read = os.fstat(file.fileno())
    except OSError as error:
        raise StoreError(f"cannot read {source}: {error.strerror}") from error
    try:
        written = os.stat(destination)
        same = (written.st_dev, written.st_ino) == (read.st_dev, read.st_ino)
    except FileNotFoundError:
        same = False
    if same or installed(destination):
        raise StoreError(f"{destination} is the store read or an installed file: write a copy")
    store = VariableStore(data, source)
    change(store)
    if not temporary.write_whole(os.path.abspath(destination), store.to_bytes(),
                                 what="varstore"):
        raise StoreError(f"cannot write {destination}")
