#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The run command's answers to bad input: each class of it with its exact
message and status, refused before any VM starts; the files its options put
on the drive; and what it makes of a run's outcome, the exit status of an
application's EFI status among them."""

import contextlib
import io
import os
import re
import sys
import tempfile
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from images import application, not_applications  # noqa: E402
from run_fixture import Fixture  # noqa: E402
from quarnel.commands import run  # noqa: E402
from quarnel.images import disk  # noqa: E402
from quarnel.runs import (drivefiles, firmware_table, image_run, nsh, ovmf_runs,  # noqa: E402
                         shell, uboot_runs)
from quarnel.vm import accel  # noqa: E402
from quarnel.errors import CommandRefused, KvmFailed  # noqa: E402


@contextlib.contextmanager
def marked_runs(run_marked):
    """run.main's runs, OVMF's and U-Boot's alike, answered by run_marked
    on the machine asked for; yields what the run writes to standard
    output."""
    out = io.BytesIO()
    with mock.patch.object(accel, "resolve", lambda asked, _report: asked), \
            mock.patch.object(ovmf_runs, "run_marked", run_marked), \
            mock.patch.object(uboot_runs, "run_marked", run_marked), \
            mock.patch.object(sys, "stdout", mock.Mock(buffer=out)):
        yield out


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
            # A device is there, but it is no file to read a firmware or an image from.
            (["--firmware-vars", "/dev/null"],
             "run: OVMF variable store /dev/null is not a regular file\n"),
            (["--image", "/dev/null"], "run: image /dev/null is not a regular file\n"),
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

    def test_options_u_boot_cannot_take(self):
        ovmf_files = ("run: --firmware-code and --firmware-vars name OVMF's files; --firmware "
                      "u-boot runs Debian's U-Boot ROM\n")
        cases = [(["--firmware-code", self.code], ovmf_files),
                 (["--firmware-vars", self.vars], ovmf_files),
                 (["--interactive"], "run: --interactive runs on OVMF only\n"),
                 (["--firmware", "bios"], "run: argument --firmware: invalid choice: 'bios' "
                                          "(choose from 'ovmf', 'u-boot'); see "
                                          "'scripts/run --help'\n")]
        for argv, message in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.main(["--image", self.image, "--firmware", "u-boot", *argv],
                                           tty=True), (run.USAGE_ERROR, message))
        self.assertEqual(self.main(["--image", self.image, "--firmware", "u-boot"]), ("VM", ""))
        # U-Boot's shell is at the default boot file, which no added file takes.
        data = self.path("data.bin", b"data")
        for path in ("Shell.efi", "shell.efi"):
            self.assertEqual(self.main(["--image", self.image, "--firmware", "u-boot",
                                        "--add-file", f"{data}:{path}"]), ("VM", ""))
        self.assertEqual(self.main(["--image", self.image, "--firmware", "u-boot", "--add-file",
                                    f"{data}:EFI"]),
                         (run.USAGE_ERROR, f"run: --add-file {data}: the drive path EFI clashes "
                                           "with the run's own EFI/BOOT/BOOTX64.EFI; name "
                                           f"another with {data}:PATH\n"))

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
                mock.patch.dict(os.environ, XDG_CACHE_HOME=self.folder), \
                contextlib.redirect_stderr(io.StringIO()) as error:
            # Cold: the cache is left alone, and its first-run note is not said.
            status = run.main(["--image", self.image, "--device", "nosuch", "--cold"])
        self.assertEqual(status, run.VM_ERROR)
        logs = os.path.join(self.folder, "quarnel", "logs")
        self.assertRegex(error.getvalue(),
                         r"^run: QEMU ended \(status 1\) at '[^']+': qemu-system-x86_64: -device "
                         r"nosuch: 'nosuch' is not a valid device model name; full console log: "
                         + re.escape(logs) + r"/console-[^/\s]+\.log\n$")


class DriveOptions(Fixture):
    """--add-file, --keep-drive and the image's name on the drive."""

    def setUp(self):
        super().setUp()
        self.data = self.path("data.bin", b"data")
        self.base = ["--firmware-code", self.code, "--firmware-vars", self.vars,
                     "--image", self.image]

    def drive_of(self, argv):
        """The files the run would put on its drive, and its KeptDrive."""
        seen = {}

        def fake_run_marked(_machine, script, drive, *_, **__):
            seen.update(files={**drive.files, nsh.STARTUP: script.file()}, kept=drive.kept)
            return [(b"", 0)]
        with marked_runs(fake_run_marked):
            self.assertEqual(run.main(self.base + argv), 0)
        return seen["files"], seen["kept"]

    def test_refused_before_any_vm(self):
        folder, data, missing = self.folder, self.data, self.path("missing.bin")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        full = self.path("full")
        os.mkdir(full)
        self.path("full/old.txt", b"mine")
        script = nsh.STARTUP
        # Names at FAT's limits, in UTF-16 units.
        long_path, not_utf8 = "a" * 200 + "/" + "é" * 59, os.fsdecode(b"caf\xe9.txt")
        cases = [
            (["--add-file", missing], f"--add-file: {missing} does not exist"),
            (["--add-file", f"{missing}:x.bin"], f"--add-file: {missing} does not exist"),
            (["--add-file", folder], f"--add-file: {folder} is a directory; add its files one "
                                     "by one"),
            (["--add-file", fifo], f"--add-file: {fifo} is not a regular file"),
            (["--add-file", f"{data}:"], f"--add-file {data}:: the drive path after the last "
                                         "':' is empty; leave out the ':' to put the file at "
                                         "the drive's root"),
            (["--add-file", ":x.bin"], "--add-file :x.bin: no host file before the ':'"),
            (["--add-file", f"{data}:a/../../x"], "drive path 'a/../../x': every part must be "
                                                  "a name, not '..'; paths are relative to the "
                                                  "drive's root"),
            (["--add-file", f"{data}:a\\.\\x"], "drive path 'a\\.\\x': every part must be a "
             "name, not '.'; paths are relative to the "
             "drive's root"),
            (["--add-file", f"{data}:a//x"], "drive path 'a//x': every part must be a name, "
                                             "not ''; paths are relative to the drive's root"),
            (["--add-file", f"{data}:a?*.bin"], "drive path 'a?*.bin': FAT names cannot hold "
                                                "'*?'"),
            (["--add-file", f"{data}:x."], "drive path 'x.': FAT names cannot end in '.' or ' '"),
            # FAT does not tell case apart; the run's own files keep their places.
            (["--add-file", f"{data}:QUARNEL.EFI"],
             f"--add-file {data}: the drive path QUARNEL.EFI clashes with the run's own "
             f"Quarnel.efi; name another with {data}:PATH"),
            (["--add-file", f"{data}:/{script}"],
             f"--add-file {data}: the drive path {script} clashes with the run's own "
             f"{script}; name another with {data}:PATH"),
            (["--add-file", f"{data}:Quarnel.efi/x"],
             f"--add-file {data}: the drive path Quarnel.efi/x clashes with the run's own "
             f"Quarnel.efi; name another with {data}:PATH"),
            (["--add-file", f"{data}:a/b", "--add-file", f"{data}:A"],
             f"--add-file {data}: the drive path A clashes with {data} (at a/b); name another "
             f"with {data}:PATH"),
            (["--add-file", data, "--add-file", f"{self.image}:data.bin"],
             f"--add-file {self.image}: the drive path data.bin clashes with {data} (at "
             f"data.bin); name another with {self.image}:PATH"),
            # The firmware's and the shell's own files, in any case, warm or cold.
            (["--add-file", f"{data}:efi\\boot\\bootx64.efi"],
             f"--add-file {data}: the drive path efi/boot/bootx64.efi is the firmware's default "
             "boot file \\EFI\\BOOT\\BOOTX64.EFI, which it would start instead of the shell; "
             f"name another with {data}:PATH"),
            (["--cold", "--add-file", f"{data}:/EFI/Boot/STARTUP.NSH"],
             f"--add-file {data}: the drive path EFI/Boot/STARTUP.NSH is the UEFI Shell's "
             "\\EFI\\BOOT\\startup.nsh, which it would run instead of the run's script; "
             f"name another with {data}:PATH"),
            # What FAT names hold.
            (["--add-file", f"{data}:{'é' * 256}"],
             f"drive path '{'é' * 256}': a name of 256 UTF-16 units; FAT names hold at most "
             "255"),
            (["--add-file", f"{data}:{long_path}"],
             f"drive path '{long_path}': 260 UTF-16 units long; FAT paths "
             "hold at most 258 (260 with the leading '\\' and the terminating NUL)"),
            (["--add-file", f"{data}:x\U0001F600.txt"],
             "drive path 'x\U0001F600.txt': mtools cannot write characters beyond U+FFFF (such "
             "as \U0001F600) into FAT's long names"),
            (["--add-file", f"{data}:grüße.txt"],
             "drive path 'grüße.txt': FAT would hold 'grüße.txt' as an 8.3 name in a DOS code "
             "page, without a long name, and firmware reads those its own way; mix upper- and "
             "lower-case letters in it or make it longer than 8.3 characters"),
            (["--add-file", f"{data}:abcdefg~1hij"],
             "drive path 'abcdefg~1hij': mtools would put 'abcdefg~1hij' on FAT as 'ABCDEFG~'; "
             "name it otherwise"),
            (["--add-file", f"{data}:tools[1]/x.bin"],
             "drive path 'tools[1]/x.bin': mtools takes '[' and ']' in a folder's name for a "
             "wildcard; name the folder without them"),
            (["--add-file", f"{data}:{not_utf8}"],
             f"drive path '{not_utf8}': the name {not_utf8!r} is not valid UTF-8"),
            (["--keep-drive", ""], "--keep-drive: the folder's name is empty; name a new or "
                                   "empty folder"),
            (["--keep-drive", self.path("kept"), "--add-file", f"{data}:{'é' * 200}"],
             f"--keep-drive: the drive path {'é' * 200} has a name longer than 255 bytes, the "
             f"longest file name {self.path('kept')} can hold; name it shorter"),
            (["--keep-drive", full], f"--keep-drive: {full} is not empty; name a new or empty "
                                     "folder, so that nothing in it is overwritten"),
            (["--keep-drive", data], f"--keep-drive: {data} exists and is not a folder"),
            (["--keep-drive", f"{missing}/kept"], f"--keep-drive: cannot make {missing}/kept: "
                                                  f"{missing} is not a folder"),
        ]
        for name in ("aux/x.txt", "CON", "nul.tar.gz", "Com1", "lpt9.txt", "con .txt"):
            cases.append((["--add-file", f"{data}:{name}"],
                          f"drive path '{name}': '{name.split('/')[0]}' is a DOS device name "
                          "(CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9, with any extension), "
                          "which DOS, Windows and mtools do not take for a file"))
        crowded = [a for n in range(3200) for a in ("--add-file", f"{data}:{n:04}{'x' * 250}")]
        cases.append((crowded, "--add-file: the drive's root holds at most 65520 directory "
                               "entries, and its 3202 names would take 67205; put some in "
                               "folders"))
        for name in ("two words.efi", "image.bin", "a%1.efi", "-x.efi"):
            image = self.path(name, application())
            cases.append((["--image", image], f"image {image}: the shell cannot run it under "
                                              f"the name '{name}'; name it with letters, "
                                              "digits, '_', '-', '+' and '.', ending in '.efi'"))
        before = sorted(os.listdir(folder))
        for argv, message in cases:
            with self.subTest(argv=[a[:40] for a in argv[:4]]):
                self.assertEqual(self.main(self.base + argv), (run.USAGE_ERROR,
                                                               f"run: {message}\n"))
                self.assertEqual(sorted(os.listdir(folder)), before)
        with open(self.path("full/old.txt"), "rb") as file:
            self.assertEqual(file.read(), b"mine")

    def test_where_added_files_go(self):
        colon = self.path("a:b.bin", b"colon")
        cases = [
            ([self.data], {"data.bin": b"data"}),
            ([f"{self.data}:x.bin"], {"x.bin": b"data"}),
            ([f"{self.data}:\\tools\\x.bin"], {"tools/x.bin": b"data"}),
            ([f"{self.data}:tools/"], {"tools/data.bin": b"data"}),
            # The last ':' starts the drive path, so this one is given with it.
            ([f"{colon}:ab.bin"], {"ab.bin": b"colon"}),
            ([f"{self.data}:a/one", f"{self.data}:a/two"], {"a/one": b"data", "a/two": b"data"}),
            # The longest names FAT holds, and other files in the firmware's folder.
            ([f"{self.data}:{'é' * 200}"], {"é" * 200: b"data"}),
            ([f"{self.data}:{'a' * 255}"], {"a" * 255: b"data"}),
            ([f"{self.data}:EFI/BOOT/other.efi"], {"EFI/BOOT/other.efi": b"data"}),
            ([f"{self.data}:tools/x[1].bin"], {"tools/x[1].bin": b"data"}),
            ([f"{self.data}:LONGFI~1.TXT", f"{self.data}:ab~1cdefghij.txt"],
             {"LONGFI~1.TXT": b"data", "ab~1cdefghij.txt": b"data"}),
        ]
        for added, expected in cases:
            with self.subTest(added=added):
                argv = [a for one in added for a in ("--add-file", one)]
                files, kept = self.drive_of(argv)
                self.assertEqual(set(files) - set(expected), {"Quarnel.efi", nsh.STARTUP})
                self.assertEqual({n: files[n] for n in expected}, expected)
                self.assertIsNone(kept)

    def test_another_image_goes_under_its_own_name(self):
        other = self.path("Other-1.2.efi", application())
        self.base[self.base.index(self.image)] = other
        files, _ = self.drive_of(["--", "a"])
        self.assertEqual(sorted(files), sorted(["Other-1.2.efi", nsh.STARTUP]))
        self.assertIn('\r\nOther-1.2.efi "a"\r\n', files[nsh.STARTUP].decode("utf-16"))

    def test_kept_drive_is_a_new_or_empty_folder(self):
        empty = self.path("empty")
        os.mkdir(empty)
        for folder in (empty, self.path("new")):
            with self.subTest(folder=folder):
                _, kept = self.drive_of(["--keep-drive", folder])
                self.assertEqual(kept.folder, folder)
        self.assertFalse(os.path.exists(self.path("new")), "made before the run")

    def test_kept_drive_holds_every_file_as_it_was(self):
        files = {"Quarnel.efi": os.urandom(9000), "startup.nsh": b"\xff\xfe", "a/b/c.bin": b"c",
                 "Mixed Case.TXT": b"m", "empty": b""}
        drive = self.path("drive.img")
        disk.make_fat_image(drive, files, disk.drive_size_mib(files))
        kept = drivefiles.KeptDrive(self.path("kept"))
        kept.fill(drive)
        found = {}
        for root, _, names in os.walk(kept.folder):
            for name in names:
                with open(os.path.join(root, name), "rb") as file:
                    found[os.path.relpath(os.path.join(root, name), kept.folder)] = file.read()
        self.assertEqual(found, files)

    def test_a_kept_drive_that_cannot_be_filled_keeps_what_is_there(self):
        files = {"Quarnel.efi": b"image"}
        drive = self.path("drive.img")
        disk.make_fat_image(drive, files)
        kept = drivefiles.KeptDrive(self.path("kept"))
        os.mkdir(kept.folder)  # someone else's, between the check and the run's end
        self.path("kept/Quarnel.efi", b"theirs")
        kept.fill(drive)
        self.assertEqual(kept.failure, f"the drive's files were not copied into {kept.folder}: "
                                       f"{kept.folder} is no longer empty")
        with open(self.path("kept/Quarnel.efi"), "rb") as file:
            self.assertEqual(file.read(), b"theirs")

    def test_output_is_shown_when_the_drive_cannot_be_kept(self):
        kept = self.path("kept")

        def fake_run_marked(_machine, _script, drive, *_, **__):
            drive.kept.failure = "disk full"
            return [(b"lines\r\n", 0)]
        with marked_runs(fake_run_marked) as out, \
                contextlib.redirect_stderr(io.StringIO()) as error:
            status = run.main(self.base + ["--keep-drive", kept])
        self.assertEqual((status, out.getvalue(), error.getvalue()),
                         (run.VM_ERROR, b"lines\r\n", "run: --keep-drive: disk full\n"))


class Outcome(Fixture):
    """What main makes of a run's outcome (the run itself stubbed)."""

    def outcome(self, result):
        error, out = io.StringIO(), io.BytesIO()

        def fake_run(*_, **__):
            if isinstance(result, BaseException):
                raise result
            return result
        stdout = mock.Mock(buffer=out)
        with mock.patch.object(image_run, "run", fake_run), \
                mock.patch.object(sys, "stdout", stdout), \
                contextlib.redirect_stderr(error):
            status = run.main(["--image", self.image, "--firmware-code", self.code,
                               "--firmware-vars", self.vars, "--", "a"])
        return status, out.getvalue(), error.getvalue()

    def test_outcomes(self):
        refused = CommandRefused("Script Error Status: Unsupported (line number 4)",
                                 "the UEFI Shell could not run the command", "stage")
        ended = CommandRefused("Invalid use of pipe (|).", shell.ENDED_EARLY, "stage")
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
        # A KVM device of the test's own, whatever the host has.
        self.patch(accel, "KVM_DEVICE", new=self.path("kvm", b""))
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
                # A cache of the case's own: the probe's result is kept there.
                cache_home = tempfile.mkdtemp(dir=self.folder)
                with mock.patch.object(accel, "probe_kvm", lambda *_, **__: None), \
                        mock.patch.dict(os.environ, XDG_CACHE_HOME=cache_home), \
                        mock.patch.object(image_run, "run_on", run_on), \
                        mock.patch.object(sys, "stdout", mock.Mock(buffer=io.BytesIO())), \
                        contextlib.redirect_stderr(error):
                    code = run.main(["--image", self.image, "--accel", accel_name, *verbose])
                self.assertEqual((code, error.getvalue()), (status, message))
                self.assertEqual(tried, ["kvm", "tcg"] if status == 0 else ["kvm"])
                self.assertEqual(os.path.exists(log), kept)
                # auto corrects the probe's kept "KVM works"; kvm keeps nothing.
                record = accel.ProbeRecord(os.path.join(cache_home, "quarnel"))
                options = run.parse(["--accel", accel_name])
                key = accel.probe_key(image_run.asked_machine(
                    options, firmware_table.FIRMWARES[options.firmware]))
                self.assertEqual(record.get(key), (True, "an earlier run under KVM failed: KVM "
                                                         "cannot run this firmware")
                                 if accel_name == "auto" else (False, None))

    def test_each_run_marks_its_output_with_a_token_of_its_own(self):
        """An image cannot print a run's markers ahead of time: each run's
        script has a token no other run had, OVMF's and U-Boot's alike."""
        seen = []

        def run_marked(_machine, script, *_, **__):
            seen.append((script.token, script.file()))
            return [(b"out", 0)]
        with marked_runs(run_marked):
            for firmware_options in ([], [], ["--firmware", "u-boot"], ["--firmware", "u-boot"]):
                self.assertEqual(run.main(["--image", self.image, "--accel", "tcg",
                                           *firmware_options]), 0)
        tokens = [token for token, _ in seen]
        self.assertEqual(len(set(tokens)), 4, tokens)
        for token, script in seen:
            self.assertIn(token.encode("utf-16-le"), script)

    def test_exit_status_never_reads_as_the_commands_own(self):
        cases = [(0, 0), (0x1, 1), (0x15, 21), (0x8000000000000015, 21), (98, 98),
                 (99, 99), (100, 99), (101, 99), (102, 99), (129, 99), (130, 99), (143, 99),
                 (0xFF, 99), (0x100, 99), (0x8000000000000000, 99)]
        for status, code in cases:
            with self.subTest(status=hex(status)):
                self.assertEqual(run.exit_status(status), code)


if __name__ == "__main__":
    unittest.main()
