#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The user's QEMU arguments (--qemu-arg): each class (refused, cold,
neutral, keyed) as QEMU reads the options, their edges (empty, '=' and
commas in values, odd and non-UTF-8 characters, huge, many), where they go
on QEMU's command line, and what of them the saved VM's key holds."""

import os
import sys
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from run_fixture import Fixture  # noqa: E402
from quarnel.firmware import ovmf  # noqa: E402
from quarnel.runs import cache_key  # noqa: E402
from quarnel.vm import machine, qemu, qemu_args  # noqa: E402
from quarnel.errors import SetupError  # noqa: E402
from quarnel.vm.qemu_args import COLD, KEYED, NEUTRAL, REFUSED, QemuArguments  # noqa: E402

# Debian's OVMF, which the machines here are described with.
OVMF = ovmf.ovmf_flash()


class Classes(unittest.TestCase):
    def test_each_option_is_read_as_qemu_reads_it(self):
        odd = os.fsdecode(b"caf\xe9 ,=\t\"'$(x)")
        cases = [
            # (arguments, [(name, value, class)])
            ([], []),
            (["-m", "1G"], [("m", "1G", KEYED)]),
            (["--m", "1G"], [("m", "1G", KEYED)]),  # QEMU takes two dashes too
            (["-smp", "2", "-cpu", "max"], [("smp", "2", KEYED), ("cpu", "max", KEYED)]),
            # A value is the next argument, whatever it looks like.
            (["-name", "-S"], [("name", "-S", NEUTRAL)]),
            (["-device", ""], [("device", "", KEYED)]),
            (["-device", odd], [("device", odd, KEYED)]),
            (["-global", "a.b=c=d"], [("global", "a.b=c=d", KEYED)]),
            (["-s", "-gdb", "tcp::1235"], [("s", None, NEUTRAL), ("gdb", "tcp::1235", NEUTRAL)]),
            (["-d", "int", "-D", "/tmp/log"], [("d", "int", NEUTRAL), ("D", "/tmp/log", NEUTRAL)]),
            # No option: a disk image, as -hda; an empty one too.
            (["disk.img"], [(None, "disk.img", COLD)]),
            ([""], [(None, "", COLD)]),
            (["-drive", "file=x.img,if=virtio"], [("drive", "file=x.img,if=virtio", COLD)]),
            # if=pflash inside a value is the firmware's: ",," is a comma in a value.
            (["-drive", "file=a,,if=pflash"], [("drive", "file=a,,if=pflash", COLD)]),
            (["-drive", "format=raw,if=pflash"],
             [("drive if=pflash", "format=raw,if=pflash", REFUSED)]),
            (["-kernel", "vmlinuz", "-readconfig", "q.cfg"],
             [("kernel", "vmlinuz", COLD), ("readconfig", "q.cfg", COLD)]),
            # Options QEMU does not know take no value: QEMU refuses them itself.
            (["-bogus", "x"], [("bogus", None, KEYED), (None, "x", COLD)]),
            (["-"], [("", None, KEYED)]),
        ] + [([f"-{name}", *([] if name not in qemu_args.WITH_VALUE else ["v"])],
              [(name, None if name not in qemu_args.WITH_VALUE else "v", REFUSED)])
             for name in ("serial", "monitor", "qmp", "qmp-pretty", "mon", "nographic", "display",
                          "daemonize", "machine", "M", "accel", "enable-kvm", "bios", "pflash",
                          "incoming", "loadvm", "snapshot", "S", "version", "h", "preconfig")]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                found = [(o.name, o.value, o.kind) for o in qemu_args.options(arguments)]
                self.assertEqual(found, expected)

    def test_refused_and_incomplete_arguments_say_why(self):
        cases = [
            (["-serial", "stdio"], "--qemu-arg: -serial cannot be used: the serial console is "
                                   "the run command's"),
            (["--machine", "pc"], "--qemu-arg: -machine cannot be used: --machine picks"),
            (["-S"], "--qemu-arg: -S cannot be used: it holds the VM"),
            (["-drive", "if=pflash,file=f.fd"],
             "--qemu-arg: -drive if=pflash cannot be used: --firmware, --firmware-code"),
            # A refused option after one that is fine is refused the same.
            (["-smp", "2", "-incoming", "defer"], "--qemu-arg: -incoming cannot be used"),
            (["-m"], "--qemu-arg: -m takes a value: give it as the next --qemu-arg "
                     "(--qemu-arg=-m --qemu-arg=VALUE)"),
            (["-smp", "2", "-device"], "--qemu-arg: -device takes a value"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                with self.assertRaises(SetupError) as raised:
                    QemuArguments.parse(arguments)
                self.assertTrue(str(raised.exception).startswith(message), raised.exception)

    def test_memory(self):
        cases = [
            # (-m's value, MiB or None for a refusal)
            ("1024", 1024), ("1G", 1024), ("1g", 1024), ("512M", 512), ("2097152K", 2048),
            ("size=3G", 3072), ("1G,slots=2,maxmem=4G", 1024), ("maxmem=8G,size=2G", 2048),
            ("1T", 1024 * 1024), ("0", None), ("", None), ("1.5G", None), ("1000K", None),
            ("0x400", None), ("-1", None), ("1 G", None), ("1GB", None), ("slots=2", None),
            ("9" * 400, int("9" * 400)),
        ]
        for value, mib in cases:
            with self.subTest(value=value):
                if mib is None:
                    with self.assertRaises(SetupError):
                        qemu_args.memory_mib(value)
                else:
                    self.assertEqual(qemu_args.memory_mib(value), mib)
        # The last -m counts, as in QEMU.
        self.assertEqual(QemuArguments.parse(["-m", "1G", "-m", "512"]).memory_mib, 512)


class OnTheMachine(FolderTest):
    PREFIX = "qemu-args-test-"

    def test_after_ours_as_given_and_keyed_by_class(self):
        huge = "x" * 100000
        odd = os.fsdecode(b"a b\xff\xfe=,,\"'*?")
        many = [item for number in range(300) for item in ("-global", f"d{number}.p=1")]
        base = machine.describe(firmware=OVMF, accel_name="tcg")
        base_key, _ = cache_key.key_of(base, self.folder)
        keys = set()
        for arguments in (["-m", "1G"], ["-device", huge], ["-device", odd], many,
                          ["-device", "e1000"], ["-device", "e1000", "-smp", "2"],
                          ["-smp", "2", "-device", "e1000"]):
            with self.subTest(arguments=arguments[:4]):
                described = machine.describe(firmware=OVMF, accel_name="tcg", qemu_args=arguments)
                vm = qemu.Vm(described, control=True)
                vm.folder = self.folder
                started = []
                with mock.patch.object(qemu.subprocess, "Popen",
                                       lambda command, **_: started.append(command) or
                                       (_ for _ in ()).throw(FileNotFoundError())):
                    with self.assertRaises(SetupError):
                        vm._start()
                vm._listener.close()
                # Last, as given: nothing escaped, split or joined.
                self.assertEqual(started[0][-len(arguments):], arguments)
                key, inputs = cache_key.key_of(described, self.folder)
                self.assertNotIn(key, keys | {base_key})
                keys.add(key)
        # -m sets the RAM that the saved VM's RAM file holds.
        self.assertEqual(machine.describe(firmware=OVMF, qemu_args=["-m", "1G"]).memory_mib, 1024)
        # Neutral ones leave the key as it is; the plain key has no entry for them.
        for neutral in (["-s"], ["-gdb", "tcp::9", "-d", "int", "-D", "log", "-name", "q"]):
            described = machine.describe(firmware=OVMF, accel_name="tcg", qemu_args=neutral)
            self.assertEqual(cache_key.key_of(described, self.folder),
                             cache_key.key_of(base, self.folder))
        self.assertNotIn("qemu arguments", cache_key.key_of(base, self.folder)[1])


class Command(Fixture):
    PREFIX = "qemu-args-test-"

    def main(self, argv):
        """run.main up to the VM: (status, standard error, the machine asked)."""
        return self.up_to_the_vm(["--image", self.image, *argv])

    def test_the_options_edges(self):
        cases = [
            # (argv, exit status before the VM or None when it got there, standard error)
            (["--qemu-arg", "-m"], 100, "run: argument --qemu-arg: expected one argument (one "
                                        "that starts with '-' goes after '=': --qemu-arg=-m); "
                                        "see 'scripts/run --help'\n"),
            (["--qemu-arg=-serial", "--qemu-arg=stdio"], 100, "run: --qemu-arg: -serial cannot "),
            (["--qemu-arg=-m", "--qemu-arg=1.5G"], 100, "run: --qemu-arg: -m '1.5G': give the "),
            (["--qemu-arg=-m", "--qemu-arg=1G"], None, ""),
            (["--qemu-arg="], None,
             "run: --qemu-arg '': an argument that is no option names a disk image"),
            (["--qemu-arg=-device", "--qemu-arg=a=b=c,d"], None, ""),
            # The image's arguments are after '--': never QEMU's.
            (["--", "--qemu-arg=-S"], None, ""),
            # A forced cold run says why; --cold needs no note.
            (["--qemu-arg=-drive", "--qemu-arg=file=x.img"], None,
             "run: --qemu-arg -drive: it attaches a file that the firmware reads at power-on: "
             "booting cold, as a saved VM cannot take it in\n"),
            (["--cold", "--qemu-arg=-drive", "--qemu-arg=file=x.img"], None, ""),
        ]
        for argv, status, message in cases:
            with self.subTest(argv=argv):
                got, error, asked = self.main(argv)
                self.assertEqual(got, "VM" if status is None else status)
                if status is None:  # got as far as the VM
                    self.assertIsNotNone(asked)
                    self.assertTrue(error.startswith(message), error)
                else:
                    self.assertIsNone(asked)
                    self.assertTrue(error.startswith(message), error)
        _, _, asked = self.main(["--qemu-arg=-m", "--qemu-arg=1G", "--", "-m"])
        self.assertEqual(asked.qemu_args.arguments, ("-m", "1G"))
        self.assertEqual(asked.memory_mib, 1024)


if __name__ == "__main__":
    unittest.main()
