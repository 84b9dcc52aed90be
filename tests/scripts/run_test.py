#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The run command's answers to bad input: each class of it with its exact
message and status, refused before any VM starts; the quoting of arguments
for the shell; the exit status of an application's EFI status; and the VM
driver's cleanup of folders left by killed runs and sizing of its drive."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from folder import FolderTest  # puts scripts/ on the path
from images import application, not_applications
from quarnel import accel, console, disk, nsh, qemu, run  # noqa: E402
from quarnel.errors import CommandRefused, KvmFailed  # noqa: E402


class VmStarted(Exception):
    """What the stand-in for accel.resolve raises: the input got as far as
    the machine's first VM (the KVM probe, or the run's own)."""


def no_vm(*_arguments, **_options):
    raise VmStarted()


class Fixture(FolderTest):
    PREFIX = "run-test-"

    def setUp(self):
        super().setUp()
        self.image = self.path("image.efi", application())
        self.code = self.path("code.fd", b"code")
        self.vars = self.path("vars.fd", b"vars")

    def main(self, argv, tty=False):
        """run.main with a VM that cannot start: (status, standard error)."""
        error = io.StringIO()
        with mock.patch.object(accel, "resolve", no_vm), mock.patch.object(os, "isatty",
                                                                      lambda fd: tty), \
                contextlib.redirect_stderr(error):
            try:
                status = run.main(argv)
            except SystemExit as exit:
                status = exit.code
            except VmStarted:
                status = "VM"
        return status, error.getvalue()


class BadInput(Fixture):
    def test_each_class_of_bad_input(self):
        directory, missing = self.folder, self.path("missing.efi")
        see = "; see 'scripts/run --help'\n"
        too_long = "x" * 7986
        cases = [
            (["--bogus"], "run: unrecognized arguments: --bogus" + see),
            (["--machine", "vax"],
             "run: argument --machine: invalid choice: 'vax' (choose from 'q35', 'pc')" + see),
            (["--image"], "run: argument --image: expected one argument" + see),
            (["--image", directory],
             f"run: image {directory} is a directory, not an EFI image\n"),
            (["--image", missing], f"run: image {missing} does not exist; build it with "
                                   "scripts/test or name one with --image\n"),
            (["--firmware-code", directory],
             f"run: OVMF code image {directory} is a directory, not a firmware file\n"),
            (["--firmware-vars", directory],
             f"run: OVMF variable store {directory} is a directory, not a firmware file\n"),
            (["--firmware-code", missing], f"run: OVMF code image {missing} does not exist; "
                                           "install Debian's 'ovmf' package or name another "
                                           "file\n"),
            (["--", "ok", os.fsdecode(b"caf\xe9")],
             "run: argument b'caf\\xe9' is not valid UTF-8\n"),
            (["--", "a\tb"],
             "run: argument 'a\\tb' has a control character; the shell cannot take it\n"),
            (["--", "line\nend"],
             "run: argument 'line\\nend' has a control character; the shell cannot take it\n"),
            (["--", too_long], "run: the command line is 8000 characters long once quoted for "
                               "the shell, but the UEFI Shell takes at most 7999\n"),
            (["--", "%1" * 1997], "run: the command line is 8002 characters long once quoted "
                                  "for the shell, but the UEFI Shell takes at most 7999\n"),
            (["--interactive"], "run: --interactive needs a terminal on standard input\n"),
            (["--interactive", "--", "a"], "run: --interactive takes no arguments for the "
                                           "image; type them at the shell's prompt\n"),
        ]
        for option in ("--run-timeout", "--boot-timeout"):
            for value in ("0", "-1", "nan", "inf", "-inf", "1e999", "ten", ""):
                cases.append(([f"{option}={value}"], f"run: argument {option}: '{value}' is not a "
                                               "positive finite number of seconds" + see))
        for argv, message in cases:
            with self.subTest(argv=str(argv)[:60]):
                full = ["--firmware-code", self.code, "--firmware-vars", self.vars,
                        "--image", self.image] + argv
                self.assertEqual(self.main(full), (run.USAGE_ERROR, message))

    def test_images_that_are_not_x86_64_applications(self):
        # The shell would refuse them (or run them as something else) and
        # print its words as if the image had: they never reach a VM.
        for name, data, why in not_applications(application()):
            with self.subTest(image=name):
                image = self.path("other.efi", data)
                argv = ["--firmware-code", self.code, "--firmware-vars", self.vars,
                        "--image", image]
                self.assertEqual(self.main(argv), (run.USAGE_ERROR, f"run: image {image} is not "
                                                   f"a PE32+ x86-64 EFI application: {why}\n"))

    def test_edges_that_are_accepted(self):
        cases = [
            ["--run-timeout", "0.001", "--boot-timeout", "1e6"],
            ["--", "x" * 7985],                   # 7999 characters, the longest line
            ["--", "x" * 7983 + "\U0001F600"],  # the same in UTF-16 code units
            ["--", "%1", "#", "a#b", "^", '"', "%lasterror%", "", "--", "a^", "b|c"],
        ]
        for argv in cases:
            with self.subTest(argv=[a[:20] for a in argv]):
                full = ["--firmware-code", self.code, "--firmware-vars", self.vars,
                        "--image", self.image] + argv
                self.assertEqual(self.main(full), ("VM", ""))

    def test_help_exits_zero(self):
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertEqual(self.main(["--help"]), (0, ""))
        self.assertIn("102", out.getvalue())

    def test_qemu_that_refuses_to_start_is_quoted(self):
        # A real QEMU, which stops before the firmware runs.
        with mock.patch.object(tempfile, "tempdir", self.folder), \
                contextlib.redirect_stderr(io.StringIO()) as error:
            status = run.main(["--image", self.image, "--device", "nosuch"])
        self.assertEqual(status, run.VM_ERROR)
        self.assertRegex(error.getvalue(),
                         r"^run: QEMU ended \(status 1\) at '[^']+': qemu-system-x86_64: -device nosuch: 'nosuch' is not a valid "
                         r"device model name; full console log: \S+\n$")


class Outcome(Fixture):
    """What main makes of a run's outcome (the run itself stubbed)."""

    def outcome(self, result):
        error, out = io.StringIO(), io.BytesIO()

        def fake_run(*_, **__):
            if isinstance(result, BaseException):
                raise result
            return result
        stdout = mock.Mock(buffer=out)
        with mock.patch.object(run, "run", fake_run), mock.patch.object(sys, "stdout", stdout), \
                contextlib.redirect_stderr(error):
            status = run.main(["--image", self.image, "--firmware-code", self.code,
                               "--firmware-vars", self.vars, "--", "a"])
        return status, out.getvalue(), error.getvalue()

    def test_outcomes(self):
        refused = CommandRefused("Script Error Status: Unsupported (line number 4)",
                                 "the UEFI Shell could not run the command", "stage")
        ended = CommandRefused("Invalid use of pipe (|).", console.ENDED_EARLY, "stage")
        cases = [
            ((b"text\r\n", 0), (0, b"text\r\n", "")),
            ((b"", 0x15), (21, b"", f"run: {self.image} returned EFI status 0x15 "
                                    "(EFI_ABORTED); exit status 21\n")),
            ((b"x", 0x8000000000000003), (3, b"x", f"run: {self.image} returned EFI status "
                                                   "0x8000000000000003 (EFI_UNSUPPORTED); "
                                                   "exit status 3\n")),
            ((b"", 0x64), (99, b"", f"run: {self.image} returned EFI status 0x64; "
                                    "exit status 99\n")),
            # Without the top bit 0x1..0x7 may be a warning or an error.
            ((b"", 0x1), (1, b"", f"run: {self.image} returned EFI status 0x1 (EFI_LOAD_ERROR, "
                                   "or the warning EFI_WARN_UNKNOWN_GLYPH: the shell's "
                                   "%lasterror% cannot tell them apart); exit status 1\n")),
            ((b"", 0x7), (7, b"", f"run: {self.image} returned EFI status 0x7 "
                                   "(EFI_DEVICE_ERROR, or the warning EFI_WARN_RESET_REQUIRED: "
                                   "the shell's %lasterror% cannot tell them apart); "
                                   "exit status 7\n")),
            ((b"", 0x8000000000000001), (1, b"", f"run: {self.image} returned EFI status "
                                                  "0x8000000000000001 (EFI_LOAD_ERROR); "
                                                  "exit status 1\n")),
            (ended, (102, b"", "run: the image could not be run: the UEFI Shell ended the "
                               "startup script before the command's end; the shell says "
                               "'Invalid use of pipe (|).' for the command line: "
                               'Quarnel.efi "a"\n')),
            (refused, (102, b"", "run: the image could not be run: the UEFI Shell could not "
                                 "run the command; the shell says 'Script Error Status: "
                                 "Unsupported (line number 4)' for the command line: "
                                 'Quarnel.efi "a"\n')),
        ]
        for result, expected in cases:
            with self.subTest(result=result):
                self.assertEqual(self.outcome(result), expected)

    def test_a_kvm_failure_after_the_probe(self):
        """The probe passed and the run's VM then failed on KVM: --accel auto
        runs it again under TCG, --accel kvm fails naming itself."""
        log = self.path("console.log", b"")
        cases = [
            # (accel, verbose, exit status, standard error, log kept)
            ("auto", [], 0, "", False),
            ("auto", ["--verbose"], 0,
             "run: accelerator: KVM (it started this firmware)\n"
             f"run: KVM failed during the run (KVM cannot run this firmware; full console "
             f"log: {log}); running it again under TCG\n", True),
            ("kvm", [], 101, f"run: --accel kvm: KVM cannot run this firmware; full console "
                            f"log: {log}; use --accel tcg (or auto, which falls back to TCG)\n",
             True),
        ]
        for accel_name, verbose, status, message, kept in cases:
            with self.subTest(accel=accel_name, verbose=verbose):
                self.path("console.log", b"")
                tried = []

                def run_on(_args, chosen, **_):
                    tried.append(chosen.accel)
                    if chosen.accel == "kvm":
                        raise KvmFailed("KVM cannot run this firmware", log)
                    return b"out", 0
                error = io.StringIO()
                with mock.patch.object(accel, "probe_kvm", lambda *_, **__: None), \
                        mock.patch.object(run, "run_on", run_on), \
                        mock.patch.object(sys, "stdout", mock.Mock(buffer=io.BytesIO())), \
                        contextlib.redirect_stderr(error):
                    code = run.main(["--image", self.image, "--accel", accel_name, *verbose])
                self.assertEqual((code, error.getvalue()), (status, message))
                self.assertEqual(tried, ["kvm", "tcg"] if status == 0 else ["kvm"])
                self.assertEqual(os.path.exists(log), kept)

    def test_exit_status_never_reads_as_the_commands_own(self):
        cases = [(0, 0), (0x1, 1), (0x15, 21), (0x8000000000000015, 21), (98, 98),
                 (99, 99), (100, 99), (101, 99), (102, 99), (129, 99), (130, 99), (143, 99),
                 (0xFF, 99), (0x100, 99), (0x8000000000000000, 99)]
        for status, code in cases:
            with self.subTest(status=hex(status)):
                self.assertEqual(run.exit_status(status), code)


class Quoting(unittest.TestCase):
    def test_arguments_as_the_shell_takes_them_literally(self):
        # Checked against the real shell by run_command_test.py.
        cases = [
            ("a", '"a"'), ("", '""'), ("a b", '"a b"'), ("Grüße", '"Grüße"'), ("x9", '"x9"'),
            # ^ escapes, " quotes, # comments
            ("^", '"^^"'), ('"', '"^""'), ("#", '"^#"'), ("a#b", '"a^#b"'), ("a^", '"a^^"'),
            # % variables and %0..%9 parameters, replaced before ^ is seen
            ("100%", '"100^%"'), ("%%", '"^%^%"'), ("%1", '"^%^1"'), ("%%9", '"^%^%^9"'),
            ("9%", '"9^%"'), ("%lasterror%", '"^%lasterror^%"'),
            # pipes and redirections, also after an argument ending in ^
            ("|", '"^|"'), ("||", '"^|^|"'), ("b|c", '"b^|c"'), ("^|", '"^^^|"'),
            (">a", '"^>a"'), ("x >> y", '"x ^>^> y"'), ("<", '"^<"'), ("&", '"^&"'),
            ("*.efi", '"^*^.efi"'), ("[a]?", '"^[a^]^?"'), ("fs0:\\", '"fs0^:^\\"'),
        ]
        for argument, quoted in cases:
            with self.subTest(argument=argument):
                self.assertEqual(nsh.quote(argument), quoted)


class StaleFolders(unittest.TestCase):
    def test_only_folders_of_dead_owners_go(self):
        with tempfile.TemporaryDirectory() as folder:
            dead = subprocess.Popen(["true"])
            dead.wait()
            me, started = os.getpid(), qemu.process_start(os.getpid())
            cases = {
                f"quarnel-vm-{dead.pid}-1234-abc": False,      # its owner is gone
                f"quarnel-vm-{me}-{started + 1}-abc": False,  # the pid is another's now
                f"quarnel-vm-{me}-{started}-abc": True,       # a live run's
                "quarnel-vm-abc": True,                        # no owner recorded: not ours to judge
                "other": True,
            }
            for name in cases:
                os.mkdir(os.path.join(folder, name))
            qemu.remove_stale_folders(folder)
            for name, kept in cases.items():
                with self.subTest(name=name):
                    self.assertEqual(os.path.isdir(os.path.join(folder, name)), kept)


class DriveSize(unittest.TestCase):
    def test_the_drive_holds_what_it_is_given(self):
        with tempfile.TemporaryDirectory() as folder:
            for size in (0, 6656, 9 * disk.MIB, 40 * disk.MIB + 1):
                with self.subTest(size=size):
                    files = {"Quarnel.efi": os.urandom(size), "startup.nsh": b"x" * 100}
                    path = os.path.join(folder, "drive.img")
                    disk.make_fat_image(path, files, disk.drive_size_mib(files))
                    self.assertEqual(disk.read_fat_file(path, "Quarnel.efi"), files["Quarnel.efi"])


if __name__ == "__main__":
    unittest.main()
