#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The variable store writer on copies of Debian's OVMF_VARS_4M files: what
it reads from them, a change read back, a replaced variable, db as the
firmware holds it and MokList byte for byte as MokManager writes it, what is
no DER certificate, a full store, damaged stores (a table, then random
damage), and copies written whole or not at all."""

import os
import random
import struct
import sys
import unittest
import uuid

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from quarnel.firmware import varstore  # noqa: E402

PLAIN = "/usr/share/OVMF/OVMF_VARS_4M.fd"
MICROSOFT = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd"
MICROSOFT_OWNER = uuid.UUID("77fa9abd-0359-4d32-bd60-28f4e78f784b")


def der(content):
    """A DER SEQUENCE of content: what the module checks of a certificate."""
    return b"\x30\x82" + len(content).to_bytes(2, "big") + content


CERTIFICATE = der(bytes(range(256)) * 3)
OTHER = der(bytes(500))
STORE_AT = 0x48          # the store header, after Debian's volume header
FIRST = STORE_AT + 28    # the first variable
WORKING_BLOCK = 0x41000  # in Debian's 4 MiB layout


def read(path):
    with open(path, "rb") as file:
        return file.read()


def changed(data, at, new):
    return data[:at] + new + data[at + len(new):]


def with_checksum(data):
    """data with its volume header's checksum made right again."""
    header = bytearray(data[:STORE_AT])
    header[50:52] = b"\0\0"
    total = sum(struct.unpack(f"<{STORE_AT // 2}H", header)) & 0xFFFF
    header[50:52] = struct.pack("<H", (-total) & 0xFFFF)
    return bytes(header) + data[STORE_AT:]


def signature_list(certificate, owner):
    """An EFI_SIGNATURE_LIST of one X.509 certificate, laid out by hand."""
    return (uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072").bytes_le
            + struct.pack("<III", 28 + 16 + len(certificate), 0, 16 + len(certificate))
            + owner.bytes_le + certificate)


class Reading(unittest.TestCase):
    def test_debians_stores(self):
        self.assertEqual(varstore.VariableStore(read(PLAIN)).variables(), [])
        store = varstore.VariableStore(read(MICROSOFT))
        names = [variable.name for variable in store.variables()]
        for name in ("PK", "KEK", "db", "dbx"):
            self.assertEqual(names.count(name), 1, name)
        db = store.get("db", varstore.IMAGE_SECURITY_DATABASE_GUID)
        self.assertEqual(db.attributes, 0x27)
        signatures = list(varstore.SignatureLists.signatures(db.data, "db"))
        self.assertEqual([(kind, owner) for kind, owner, _ in signatures],
                         [(varstore.EFI_CERT_X509_GUID, MICROSOFT_OWNER)] * 2)
        # Replaced copies (deleted) are not listed: one BootOrder.
        self.assertEqual(names.count("BootOrder"), 0)
        self.assertEqual(names.count("ConOut"), 1)


class Changes(unittest.TestCase):
    def test_mok_list_read_back_and_nothing_else_changed(self):
        before = read(PLAIN)
        store = varstore.VariableStore(before)
        store.set_mok_list(CERTIFICATE)
        after = store.to_bytes()
        self.assertEqual(len(after), len(before))
        (mok,) = varstore.VariableStore(after).variables()
        self.assertEqual((mok.name, mok.vendor, mok.attributes, mok.state),
                         ("MokList", uuid.UUID("605dab50-e046-4300-abb6-3dd810dd8b23"), 0x03,
                          0x3F))
        self.assertEqual(mok.data, signature_list(CERTIFICATE, mok.vendor))
        self.assertEqual((mok.timestamp, mok.monotonic_count, mok.pubkey_index),
                         (bytes(16), 0, 0))
        # The header as the firmware writes it, the name right after it.
        end = FIRST + 60 + 16 + len(mok.data)
        self.assertEqual(after[FIRST:FIRST + 4], b"\xaa\x55\x3f\x00")
        self.assertEqual(after[FIRST + 60:FIRST + 76], "MokList\0".encode("utf-16-le"))
        self.assertEqual(after[:FIRST], before[:FIRST])
        self.assertEqual(after[end:], before[end:])

    def test_mok_list_as_mokmanager_writes_it(self):
        # mokmanager-moklist.bin is the MokList record (header, name, data)
        # that Debian's shim 16.1 MokManager wrote into a copy of
        # OVMF_VARS_4M.ms.fd, enrolling a throwaway certificate from disk
        # ("Enroll key from disk", the DER file, "Continue", "Yes") in
        # QEMU; the certificate is the end of its one signature list.
        written = read(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "mokmanager-moklist.bin"))
        certificate = written[60 + 16 + 44:]
        store = varstore.VariableStore(read(MICROSOFT))
        store.set_mok_list(certificate)
        mok = store.get("MokList", varstore.SHIM_LOCK_GUID)
        self.assertEqual(store.to_bytes()[mok.offset:mok.offset + len(written)], written)

    def test_replacing_marks_the_old_copy_deleted(self):
        store = varstore.VariableStore(read(PLAIN))
        store.set_mok_list(CERTIFICATE)
        first = store.get("MokList", varstore.SHIM_LOCK_GUID).offset
        store.set_mok_list(OTHER)
        data = store.to_bytes()
        self.assertEqual(data[first + 2], 0x3D)  # VAR_ADDED & VAR_DELETED
        (mok,) = varstore.VariableStore(data).variables()
        self.assertEqual(mok.data, signature_list(OTHER, varstore.SHIM_LOCK_GUID))
        self.assertEqual(mok.offset % 4, 0)
        self.assertGreater(mok.offset, first)

    def test_db_keeps_what_it_held(self):
        store = varstore.VariableStore(read(MICROSOFT))
        old = store.get("db", varstore.IMAGE_SECURITY_DATABASE_GUID)
        count = len(store.variables())
        store.add_db_certificate(CERTIFICATE)
        once = store.to_bytes()
        store.add_db_certificate(CERTIFICATE)  # already there: no change
        self.assertEqual(store.to_bytes(), once)
        reread = varstore.VariableStore(once)
        db = reread.get("db", varstore.IMAGE_SECURITY_DATABASE_GUID)
        self.assertEqual(db.data, old.data + signature_list(CERTIFICATE,
                                                            varstore.QUARNEL_OWNER_GUID))
        self.assertEqual((db.attributes, db.timestamp), (0x27, bytes(16)))
        self.assertEqual(len(reread.variables()), count)
        self.assertEqual(once[old.offset + 2], 0x3D)

    def test_a_full_store(self):
        store = varstore.VariableStore(read(PLAIN))
        free = 0x40000 - FIRST
        name_size = len("Fill\0") * 2
        # One variable that takes every byte left fits; then none does.
        store.set(varstore.Variable("Fill", varstore.SHIM_LOCK_GUID, 0x3,
                                    bytes(free - 60 - name_size)))
        full = store.to_bytes()
        self.assertEqual(varstore.VariableStore(full).variables()[0].data,
                         bytes(free - 60 - name_size))
        with self.assertRaisesRegex(varstore.StoreError, r"is full: MokList needs \d+ bytes, 0 "):
            store.set_mok_list(CERTIFICATE)
        self.assertEqual(store.to_bytes(), full)
        self.assertEqual(full[0x40000:], read(PLAIN)[0x40000:])

    def test_pending_fault_tolerant_writes(self):
        data = changed(read(PLAIN), WORKING_BLOCK + 32, b"\xfe")
        store = varstore.VariableStore(data)
        self.assertEqual(store.variables(), [])
        with self.assertRaisesRegex(varstore.StoreError, "fault-tolerant writes recorded"):
            store.set_mok_list(CERTIFICATE)
        self.assertEqual(store.to_bytes(), data)


class Certificates(unittest.TestCase):
    def test_what_is_no_der_certificate(self):
        pem = b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
        cases = [
            (b"", "not in DER"),
            (pem, "not in DER \\(a PEM file"),
            (CERTIFICATE[:-1], f"DER says {len(CERTIFICATE)} bytes, but it has "
                               f"{len(CERTIFICATE) - 1}"),
            (CERTIFICATE + b"\0", "but it has"),
            (b"\x30\x80" + bytes(10), "DER length takes 0 bytes"),
            (b"\x30\x85" + bytes(10), "DER length takes 5 bytes"),
        ]
        store = varstore.VariableStore(read(PLAIN))
        for certificate, message in cases:
            with self.subTest(certificate=certificate[:20]):
                for enrol in (store.set_mok_list, store.add_db_certificate):
                    with self.assertRaisesRegex(varstore.StoreError, message):
                        enrol(certificate)
        self.assertEqual(store.to_bytes(), read(PLAIN))
        store.set_mok_list(b"\x30\x03\x02\x01\x00")  # the short length form
        self.assertEqual(len(store.variables()), 1)


class Damaged(unittest.TestCase):
    def test_table(self):
        plain = read(PLAIN)
        mok = varstore.VariableStore(plain)
        mok.set_mok_list(CERTIFICATE)
        with_mok = mok.to_bytes()
        cases = [
            ("empty", b"", "0 bytes are too few"),
            ("cut in the volume header", plain[:40], "40 bytes are too few"),
            ("no _FVH", changed(plain, 40, b"_FVX"), "no firmware volume signature"),
            ("another volume", changed(plain, 16, bytes(16)),
             "its firmware volume is 00000000-0000-0000-0000-000000000000"),
            ("volume longer than the file", plain[:0x80000], "does not fit the file's 524288"),
            ("checksum", changed(plain, 50, b"\0\0"), "checksum is wrong"),
            ("plain variables", changed(plain, STORE_AT,
                                        uuid.UUID("ddcf3616-3275-4164-98b6-fe85707ffe7d").bytes_le),
             "no authentication fields"),
            ("store past the volume", changed(plain, STORE_AT + 16, struct.pack("<I", 0x90000)),
             "a store of 589824 bytes at byte 72 does not fit"),
            ("store not healthy", changed(plain, STORE_AT + 21, b"\xff"),
             "not formatted and healthy"),
            ("name of odd size", changed(with_mok, FIRST + 36, struct.pack("<I", 15)),
             "no terminated UCS-2 name"),
            ("name not terminated", changed(with_mok, FIRST + 74, b"X\0"),
             "no terminated UCS-2 name"),
            ("data past the store", changed(with_mok, FIRST + 40, struct.pack("<I", 0x40000)),
             "runs past the store's end"),
            ("a header cut by the store's end",
             changed(changed(with_mok, FIRST + 40, struct.pack("<I", 0x40000 - 8 - FIRST - 76)),
                     0x40000 - 8, b"\xaa\x55"),
             "cut short by the store's end"),
            ("a stray byte after the last variable", changed(plain, 0x30000, b"\0"),
             "from byte 100\\) are not erased"),
            ("no working block", changed(plain, WORKING_BLOCK, bytes(16)),
             "no fault-tolerant write working block"),
            ("working block not valid", changed(plain, WORKING_BLOCK + 20, b"\xff"),
             "working block is not marked valid"),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(varstore.StoreError,
                                            "is not an OVMF variable store: .*" + message):
                    varstore.VariableStore(data)

    def test_random_damage(self):
        # The headers, the variables and the working block's header, where
        # damage changes what is read; each a clear refusal or a store that
        # takes a change inside its own bytes.
        base = varstore.VariableStore(read(MICROSOFT))
        base.set_mok_list(CERTIFICATE)
        original = base.to_bytes()
        spans = [(0, 0x6000), (WORKING_BLOCK, WORKING_BLOCK + 64)]
        rng = random.Random(24)
        for round_ in range(300):
            data = bytearray(original)
            for _ in range(rng.randint(1, 8)):
                start, end = rng.choice(spans)
                at = rng.randrange(start, end)
                data[at] = rng.choice((0, 0xFF, rng.randrange(256), data[at] ^ 1))
            with self.subTest(round=round_):
                try:
                    store = varstore.VariableStore(bytes(data))
                    store.set_mok_list(OTHER)
                except varstore.StoreError:
                    continue
                self.assertEqual(len(store.to_bytes()), len(original))


class Copies(FolderTest):
    PREFIX = "varstore-test-"

    def test_written_whole_and_never_over_its_source(self):
        source = self.path("vars.fd", read(PLAIN))
        target = self.path("copy.fd")
        varstore.write_changed_copy(source, target, lambda s: s.set_mok_list(CERTIFICATE))
        self.assertEqual(read(source), read(PLAIN))
        self.assertEqual(varstore.VariableStore(read(target)).variables()[0].name, "MokList")
        link = self.path("link.fd")
        os.symlink(source, link)
        for destination in (source, link, PLAIN):
            with self.subTest(destination=destination):
                with self.assertRaisesRegex(varstore.StoreError, "write a copy"):
                    varstore.write_changed_copy(source, destination, lambda s: None)
        self.assertEqual(read(source), read(PLAIN))

    def test_a_refused_change_writes_nothing(self):
        damaged = self.path("damaged.fd", b"x" * 100)
        target = self.path("copy.fd", b"old")

        def fill(store):
            store.set(varstore.Variable("Fill", varstore.SHIM_LOCK_GUID, 3, bytes(0x50000)))

        for source, change, message in [(damaged, lambda s: None, "not an OVMF variable store"),
                                        (self.path("none.fd"), lambda s: None, "cannot read"),
                                        (PLAIN, fill, "is full")]:
            with self.subTest(message):
                with self.assertRaisesRegex(varstore.StoreError, message):
                    varstore.write_changed_copy(source, target, change)
                self.assertEqual(read(target), b"old")
                self.assertEqual(sorted(os.listdir(self.folder)), ["copy.fd", "damaged.fd"])


if __name__ == "__main__":
    unittest.main()
