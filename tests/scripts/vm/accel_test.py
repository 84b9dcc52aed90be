#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The kept result of the KVM probe: --accel auto probes once for what
decides it (the host's boot, QEMU's binary, the firmware files, /dev/kvm,
the machine) and then takes the kept result; a change to any of them
probes again; a damaged or foreign record is replaced; a KVM that fails
after the probe corrects it; --accel kvm always probes."""

import json
import os
import sys
import unittest
import unittest.mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from quarnel.firmware import ovmf  # noqa: E402
from quarnel.vm import accel, machine  # noqa: E402
from quarnel.errors import VmError  # noqa: E402

FAILURE = "KVM cannot run this firmware ('KVM internal error. Suberror: 1')"
QEMU = "#!/bin/sh\nexit 0\n"


class Kept(FolderTest):
    PREFIX = "accel-test-"

    def setUp(self):
        super().setUp()
        self.boot = self.path("boot_id", b"boot-1\n")
        self.kvm = self.path("kvm", b"")
        self.code = self.path("code.fd", b"code")
        self.vars = self.path("vars.fd", b"vars")
        self.patch(accel, "BOOT_ID", new=self.boot)
        self.patch(accel, "KVM_DEVICE", new=self.kvm)
        self.patch(os, "environ", new=dict(os.environ, PATH=self.stand_ins({
            "qemu-system-x86_64": QEMU})))
        self.cache = os.path.join(self.folder, "cache")
        self.probes = []
        self.answer = None  # what the stand-in probe finds
        self.patch(accel, "probe_kvm", new=self.probe)

    def probe(self, _command):
        self.probes.append(1)
        return self.answer

    def machine(self, accel_name="auto", **options):
        return machine.describe(firmware=ovmf.ovmf_flash(code=self.code, variables=self.vars),
                                accel_name=accel_name, **options)

    def resolve(self, asked=None):
        """(the accelerator chosen, whether it probed, what it reported)."""
        before = len(self.probes)
        said = []
        chosen = accel.resolve(asked or self.machine(), said.append, root=self.cache)
        return chosen.accel, len(self.probes) > before, said[0]

    def record(self):
        with open(os.path.join(self.cache, accel.RECORD_NAME), "rb") as file:
            return file.read()

    def test_one_probe_a_boot_for_each_result(self):
        for answer, chosen in ((None, "kvm"), (FAILURE, "tcg")):
            with self.subTest(answer=answer):
                self.answer = answer
                self.cache = self.path(f"cache-{chosen}")
                first = self.resolve()
                self.assertEqual(first[:2], (chosen, True))
                self.answer = "a probe that is not made"
                for _ in range(3):
                    again = self.resolve()
                    self.assertEqual(again[:2], (chosen, False))
                self.assertIn("found earlier in this boot; kept in ", again[2])
                if answer is not None:
                    self.assertIn(FAILURE, again[2])

    def test_what_decides_it_probes_again(self):
        self.answer = FAILURE

        def touch(path):
            status = os.stat(path)
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns + 10**9))
        changes = [
            ("another boot", lambda: self.path("boot_id", b"boot-2\n")),
            ("QEMU updated", lambda: touch(os.path.join(self.folder, "bin",
                                                        "qemu-system-x86_64"))),
            ("firmware code changed", lambda: self.path("code.fd", b"other code")),
            ("variable store changed", lambda: touch(self.vars)),
            ("/dev/kvm's permissions", lambda: os.chmod(self.kvm, 0o660)),
        ]
        self.resolve()
        for name, change in changes:
            with self.subTest(change=name):
                change()
                self.assertTrue(self.resolve()[1])
                self.assertFalse(self.resolve()[1])
        for other in (self.machine(machine_type="pc"), self.machine(qemu_args=["-smp", "2"])):
            self.assertTrue(self.resolve(other)[1])
            self.assertFalse(self.resolve(other)[1])
        # A neutral QEMU argument changes nothing KVM sees.
        self.assertFalse(self.resolve(self.machine(qemu_args=["-s"]))[1])

    def test_a_damaged_or_foreign_record_is_replaced(self):
        self.answer = FAILURE
        self.resolve()
        key = accel.probe_key(self.machine())
        damaged = [b"", b"{", b"\xff\xfe\x00", b"[]", b"null", b'{"version": 99, "results": {}}',
                   b'{"version": 1, "results": []}',
                   json.dumps({"version": 1, "results": {key: {"kvm": "no"}}}).encode(),
                   json.dumps({"version": 1, "results": {key: {"kvm": False}}}).encode(),
                   json.dumps({"version": 1, "results": {key: {"kvm": False,
                                                               "failure": 7}}}).encode()]
        for text in damaged:
            with self.subTest(record=text):
                self.path(os.path.join(self.cache, accel.RECORD_NAME), text)
                self.assertEqual(self.resolve()[:2], ("tcg", True))
                self.assertEqual(json.loads(self.record())["results"][key],
                                 {"kvm": False, "failure": FAILURE})
                self.assertFalse(self.resolve()[1])
        # Written whole: nothing beside it stays behind.
        self.assertEqual(sorted(os.listdir(self.cache)), [accel.RECORD_NAME])

    def test_a_kvm_that_fails_later_corrects_it(self):
        self.answer = None
        self.assertEqual(self.resolve()[:2], ("kvm", True))
        accel.kvm_failed_later(self.machine(), "an earlier run under KVM failed: stuck",
                               root=self.cache)
        chosen, probed, said = self.resolve()
        self.assertEqual((chosen, probed), ("tcg", False))
        self.assertIn("an earlier run under KVM failed: stuck", said)

    def test_no_probe_or_record_without_a_usable_kvm_and_kvm_always_probes(self):
        self.answer = None
        with unittest.mock.patch.object(accel, "KVM_DEVICE", self.path("missing")):
            self.assertEqual(self.resolve()[:2], ("kvm", True))  # the stand-in probe says so
        self.assertFalse(os.path.exists(os.path.join(self.cache, accel.RECORD_NAME)))
        self.answer = FAILURE
        self.resolve()
        for _ in range(2):
            with self.assertRaises(VmError):
                accel.resolve(self.machine("kvm"), root=self.cache)
        self.assertEqual(len(self.probes), 4)

    def test_the_record_is_bounded(self):
        self.answer = FAILURE
        for number in range(accel.RECORD_KEEP + 5):
            self.resolve(self.machine(qemu_args=["-smp", str(number + 1)]))
        self.assertEqual(len(json.loads(self.record())["results"]), accel.RECORD_KEEP)
        # The newest stay.
        self.assertFalse(self.resolve(self.machine(qemu_args=["-smp",
                                                              str(accel.RECORD_KEEP + 5)]))[1])
        self.assertTrue(self.resolve(self.machine(qemu_args=["-smp", "1"]))[1])


if __name__ == "__main__":
    unittest.main()
