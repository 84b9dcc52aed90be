#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The decode command at its edges: what it reads, the values it takes, what
it leaves at --output's path and in $TMPDIR, and its exit statuses.

  decode_test.py DECODE [unittest options]
"""

import os
import re
import resource
import select
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

DECODE = None  # the binary under test, from the command line
IS_ROOT = os.geteuid() == 0
USAGE_STATUS = 100  # one status for a usage error across the project's commands
USAGE_FIRST_LINE = ("usage: decode [--dump N] [--location BB:DD.F] [--decode] "
                    "[--output FILE] [--] [FILE|-]")
INF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "AppPkg",
                   "Applications", "Quarnel", "Quarnel.inf")
UNKNOWN = "Bus[-1] Dev[-1] Fun[-1]"


def captured_run(location="Bus[0] Dev[31] Fun[2]", seed=0x11223344):
    """A run as the application prints it: values that differ, CR LF."""
    text = f"Found PCI controller {location}\r\n"
    for i in range(64):
        text += "%08X " % ((seed * (i + 1)) & 0xFFFFFFFF)
        if i % 4 == 3:
            text += "\r\n"
    return text.encode()


def lspci_dump_bytes(seed=0x11223344):
    """The 256 bytes of captured_run()."""
    return b"".join(((seed * (i + 1)) & 0xFFFFFFFF).to_bytes(4, "little") for i in range(64))


def lspci_dump(name="00:1f.2", seed=0x11223344):
    """The dump decode must write for captured_run(), built independently."""
    return dump_of(name, lspci_dump_bytes(seed))


def dump_of(name, data):
    """256 bytes in lspci's dump format."""
    rows = [f"{name} Quarnel capture"]
    for row in range(16):
        rows.append(f"{row * 16:02x}: "
                    + " ".join(f"{b:02x}" for b in data[row * 16:row * 16 + 16]))
    return ("\n".join(rows) + "\n").encode()


DUMP = lspci_dump()


def run(args, stdin=subprocess.DEVNULL, env=None, preexec_fn=None, stdout=subprocess.PIPE,
        timeout=60):
    """decode ARGS: (status, standard output, standard error)."""
    result = subprocess.run([DECODE, *args], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                            env=env, preexec_fn=preexec_fn, timeout=timeout)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


class Folder(unittest.TestCase):
    """Each test in a fresh folder holding run.txt (one run) and two.txt
    (two runs)."""

    def setUp(self):
        self.folder_object = tempfile.TemporaryDirectory(prefix="decode-test-")
        self.folder = self.folder_object.name
        self.addCleanup(self.folder_object.cleanup)
        self.run_file = self.write("run.txt", captured_run())
        self.two_file = self.write("two.txt", captured_run() + captured_run("Bus[0] Dev[0] Fun[0]"))

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def write(self, name, data, mode=None):
        path = self.path(name)
        with open(path, "wb") as file:
            file.write(data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def listing(self, folder=None):
        return sorted(os.listdir(folder or self.folder))

    def enter(self) -> None:
        """Runs the rest of the test in the folder, for relative names; back
        to / before the folder is removed."""
        os.chdir(self.folder)
        self.addCleanup(os.chdir, "/")


class InputTest(Folder):
    def test_unreadable_inputs_are_errors_naming_the_input(self):
        os.mkdir(self.path("folder"))
        self.enter()
        self.write("over.txt", self.at_the_limit() + b" ")
        cases = [
            # (name, arguments, standard input, message)
            ("directory", [self.path("folder")], None,
             f"cannot read {self.path('folder')}: Is a directory"),
            ("missing", [self.path("missing.txt")], None,
             f"cannot read {self.path('missing.txt')}: No such file or directory"),
            ("read error after opening", ["/proc/self/mem"], None,
             "cannot read /proc/self/mem: Input/output error"),
            ("endless", ["/dev/zero"], None,
             "cannot read /dev/zero: it is larger than 16 MiB, which no capture is"),
            ("one byte over 16 MiB", ["over.txt"], None,
             "cannot read over.txt: it is larger than 16 MiB, which no capture is"),
            ("standard input a directory", [], "folder",
             "cannot read standard input: Is a directory"),
            ("standard input closed", ["-"], "closed",
             "cannot read standard input: Bad file descriptor"),
        ]
        for name, args, stdin, message in cases:
            with self.subTest(name):
                descriptor = None
                if stdin == "folder":
                    descriptor = os.open(self.path("folder"), os.O_RDONLY)
                    status, out, err = run(args, stdin=descriptor)
                    os.close(descriptor)
                elif stdin == "closed":
                    status, out, err = run(args, preexec_fn=lambda: os.close(0))
                else:
                    status, out, err = run(args)
                self.assertEqual((status, out, err), (1, b"", f"decode: {message}\n"))

    @staticmethod
    def at_the_limit():
        """A capture of exactly 16 MiB: the run after a line of spaces."""
        return b" " * (16 * 1024 * 1024 - len(captured_run()) - 2) + b"\r\n" + captured_run()

    def test_an_input_of_exactly_16_mib_is_read(self):
        data = self.at_the_limit()
        self.assertEqual(len(data), 16 << 20)
        self.assertEqual(run([self.write("limit.txt", data)]), (0, DUMP, ""))

    @unittest.skipIf(IS_ROOT, "root reads a file whatever its permission bits")
    def test_a_file_without_read_permission(self):
        path = self.write("secret.txt", captured_run(), 0)
        self.assertEqual(run([path]), (1, b"", f"decode: cannot read {path}: Permission denied\n"))

    def test_broken_captures_name_the_line(self):
        cases = [
            ("cut short at a line end", captured_run()[:43 + 6 * 38],
             "line 1: the dump ends after 6 of 16 data lines"),
            ("token of 300000 bytes",
             captured_run().replace(b"66CD3398", b"7" * 300000),
             "line 3: '" + "7" * 40 + "...' (300000 bytes) is not an 8-digit hexadecimal value"),
            ("location of 100000 digits, no line end",
             b"Found PCI controller Bus[" + b"1" * 100000 + b"] Dev[0] Fun[0]",
             "line 1: the location Bus[" + "1" * 40 + "...] Dev[0] Fun[0] is not a PCI location"),
            ("binary", bytes(range(256)) * 4, "no 'Found PCI controller' line in the input"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                self.assertEqual(run([self.write("bad.txt", data)]),
                                 (1, b"", f"decode: {message}\n"))

    def test_reads_a_file_standard_input_and_a_name_after_double_dash(self):
        dash_named = self.write("-x.txt", captured_run())
        self.enter()
        with open(self.run_file, "rb") as file:
            self.assertEqual(run(["-"], stdin=file), (0, DUMP, ""))
        self.assertEqual(run([self.run_file]), (0, DUMP, ""))
        self.assertEqual(run(["--", os.path.basename(dash_named)]), (0, DUMP, ""))


class OptionTest(Folder):
    def test_dump_takes_a_plain_positive_decimal_number(self):
        for value in [" 5", "5 ", "+5", "-1", "0", "00", "0x2", "2a", "", "1e3", "1.0", "\u0662"]:
            with self.subTest(value=value):
                status, out, err = run(["--dump", value, self.two_file])
                self.assertEqual((status, out), (USAGE_STATUS, b""))
                self.assertEqual(err.splitlines()[:2],
                                 [f"decode: --dump takes a dump number from 1, not '{value}'",
                                  USAGE_FIRST_LINE])
        two = lspci_dump("00:00.0")
        for args, expected in [
            (["--dump", "2"], (0, two, "")),
            (["--dump=2"], (0, two, "")),
            (["--dump", "02"], (0, two, "")),
            (["--dump", "3"], (1, b"", "decode: --dump 3: the input has 2 dumps\n")),
            (["--dump", "99999999999999999999999"],
             (1, b"", "decode: --dump 99999999999999999999999: the input has 2 dumps\n")),
        ]:
            with self.subTest(args=args):
                self.assertEqual(run([*args, self.two_file]), expected)

    def test_usage_errors(self):
        cases = [
            (["--bogus", self.run_file], "unknown option --bogus"),
            (["-x"], "unknown option -x"),
            ([self.run_file, self.two_file], "several input files go together only with --all"),
            (["--dump"], "--dump needs a value"),
            (["--output"], "--output needs a value"),
            (["--output", "", self.run_file], "--output needs a file name, not ''"),
            (["--decode=yes", self.run_file], "--decode takes no value, not 'yes'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual((status, out), (USAGE_STATUS, b""))
                self.assertEqual(err.splitlines()[:2], [f"decode: {message}", USAGE_FIRST_LINE])

    def test_help(self):
        status, out, err = run(["--help"])
        self.assertEqual((status, out.decode().splitlines()[0], err), (0, USAGE_FIRST_LINE, ""))

    def test_the_usage_lists_the_options_as_decode_takes_them(self):
        # scripts/decode reads from the usage which options take a value.
        listed = re.findall(r"^  (--[a-z]+)( [^ ])?", run(["--help"])[1].decode(), re.M)
        self.assertEqual(sorted(name for name, _ in listed),
                         ["--all", "--decode", "--dump", "--location", "--output"])
        for name, value in listed:
            with self.subTest(name):
                message = f"{name} needs a value" if value else f"{name} takes no value, not 'x'"
                status, _, err = run([name if value else name + "=x"])
                self.assertEqual((status, err.splitlines()[0]),
                                 (USAGE_STATUS, f"decode: {message}"))

    def test_version_is_the_applications(self):
        with open(INF) as file:
            version = next(line.split("=", 1)[1].strip() for line in file
                           if line.strip().startswith("VERSION_STRING"))
        self.assertEqual(run(["--version"]), (0, f"decode (Quarnel) {version}\n".encode(), ""))


class LocationTest(Folder):
    """A run that could not get its location keeps its bytes: --location
    names it, and may not contradict a location the run did get."""

    def setUp(self):
        super().setUp()
        # As the application prints a failed GetLocation and a failed read.
        self.unknown = self.write("unknown.txt",
                                  captured_run(UNKNOWN).replace(b"22446688", b"FFFFFFFF"))
        data = bytearray(lspci_dump_bytes())
        data[4:8] = b"\xff" * 4
        self.placed = dump_of("02:00.1", bytes(data))

    def test_a_run_without_its_location(self):
        asked = ("decode: line 1: the run could not get its location (Bus[-1] Dev[-1] Fun[-1]); "
                 "name it with --location BB:DD.F\n")
        for args, expected in [
            ([], (1, b"", asked)),
            (["--location", "02:00.1"], (0, self.placed, "")),
            (["--location=02:00.1"], (0, self.placed, "")),
            (["--location", "02:00.1", "--dump", "1"], (0, self.placed, "")),
        ]:
            with self.subTest(args=args):
                self.assertEqual(run([*args, self.unknown]), expected)

    def test_a_location_that_the_run_has_must_agree(self):
        for args, expected in [
            (["--location", "00:1F.2", self.run_file], (0, DUMP, "")),
            (["--location", "00:1f.3", self.run_file],
             (1, b"", "decode: line 1: the run found 00:1f.2, not --location 00:1f.3\n")),
            (["--location", "00:00.0", "--dump", "2", self.two_file],
             (0, lspci_dump("00:00.0"), "")),
        ]:
            with self.subTest(args=args):
                self.assertEqual(run(args), expected)

    def test_location_takes_lspcis_form(self):
        for value in ["", "0:1f.2", "00:1f", "00:20.0", "00:1f.8", "0000:00:1f.2", "1f.2",
                      " 00:1f.2", "00:1f.2 ", "00:1f.2x"]:
            with self.subTest(value=value):
                status, out, err = run(["--location", value, self.unknown])
                self.assertEqual((status, out), (USAGE_STATUS, b""))
                self.assertEqual(err.splitlines()[0], "decode: --location takes BB:DD.F in "
                                 f"hexadecimal, as lspci shows it, not '{value}'")

    def test_a_refused_run_leaves_the_output_file(self):
        out = self.write("out.txt", b"kept")
        self.assertEqual(run(["--output", out, self.unknown])[0], 1)
        self.assertEqual(run(["--output", out, "--location", "00:1f.3", self.run_file])[0], 1)
        with open(out, "rb") as file:
            self.assertEqual(file.read(), b"kept")


class AllTest(Folder):
    """--all writes every dump into one file, for lspci -F and setpci -A dump."""

    def test_every_dump_in_order(self):
        self.assertEqual(run(["--all", self.two_file]),
                         (0, DUMP + lspci_dump("00:00.0"), ""))
        self.assertEqual(run(["--all", self.run_file]), (0, DUMP, ""))

    def test_refused_logs_and_combinations(self):
        unknown = self.write("unknown.txt", captured_run() + captured_run(UNKNOWN))
        out = self.write("out.txt", b"kept")
        for args, status, message in [
            ([unknown], 1, "line 18: the run could not get its location (Bus[-1] Dev[-1] "
                           "Fun[-1]); decode it alone with --dump 2 --location BB:DD.F"),
            ([self.run_file, unknown], 1, f"{unknown}: line 18: the run could not get its "
                                          f"location (Bus[-1] Dev[-1] Fun[-1]); decode {unknown} "
                                          "alone with --dump 2 --location BB:DD.F"),
            ([self.run_file, self.path("missing.txt")], 1,
             f"cannot read {self.path('missing.txt')}: No such file or directory"),
            (["--dump", "1", self.two_file], USAGE_STATUS,
             "--all and --dump choose differently; give one"),
            (["--location", "00:02.0", self.run_file], USAGE_STATUS,
             "--location names one dump; with --all each dump needs its own"),
            (["--all=yes", self.two_file], USAGE_STATUS, "--all takes no value, not 'yes'"),
        ]:
            with self.subTest(args=args):
                result = run(["--output", out, "--all", *args])
                self.assertEqual((result[0], result[1]), (status, b""))
                self.assertEqual(result[2].splitlines()[0], f"decode: {message}")
        with open(out, "rb") as file:
            self.assertEqual(file.read(), b"kept")


class FleetTest(Folder):
    """Captures whose locations repeat (the stick's quarnel.txt of each PC
    holds 00:00.0) each get a PCI domain of their own."""

    Q35, PC = 0x29C08086, 0x12378086  # the host bridges' vendor and device

    def setUp(self):
        super().setUp()
        self.q35 = self.write("q35.txt", captured_run("Bus[0] Dev[0] Fun[0]", seed=self.Q35))
        self.pc = self.write("pc.txt", b"FS0:\\> Quarnel.efi\r\n" +
                             captured_run("Bus[0] Dev[0] Fun[0]", seed=self.PC))
        self.note = ("decode: locations repeat, so each run is in a PCI domain of its own:\n"
                     f"  0000:00:00.0  {self.q35}, line 1\n"
                     f"  0001:00:00.0  {self.pc}, line 2\n")
        self.dumps = (dump_of("0000:00:00.0", lspci_dump_bytes(self.Q35)) +
                      dump_of("0001:00:00.0", lspci_dump_bytes(self.PC)))

    def test_each_capture_in_a_domain_and_the_note_says_which(self):
        self.assertEqual(run(["--all", self.q35, self.pc]), (0, self.dumps, self.note))
        out = self.path("fleet.dump")
        self.assertEqual(run(["--all", "--output", out, self.q35, self.pc]), (0, b"", self.note))
        with open(out, "rb") as file:
            self.assertEqual(file.read(), self.dumps)
        # Locations that do not repeat keep domain 0 unwritten, as before.
        self.assertEqual(run(["--all", self.run_file, self.pc]),
                         (0, DUMP + lspci_dump("00:00.0", self.PC), ""))

    def test_inputs_with_odd_names(self):
        names = ["-dash.txt", "a b.txt", "Grüße.txt", "--all"]
        for name in names:
            self.write(name, captured_run("Bus[0] Dev[0] Fun[0]"))
        self.enter()
        status, out, err = run(["--all", "--", *names], env=dict(os.environ, LC_ALL="C"))
        self.assertEqual((status, out.count(b" Quarnel capture\n")), (0, 4), err)
        self.assertEqual(err.splitlines()[1:],
                         [f"  {domain:04x}:00:00.0  {name}, line 1"
                          for domain, name in enumerate(names)])

    def test_a_joined_log_of_both_encodings_gives_both(self):
        shell_output = "echo\r\n" + captured_run("Bus[0] Dev[0] Fun[0]", seed=self.Q35).decode()
        ucs2 = b"\xff\xfe" + shell_output.encode("utf-16-le")
        with open(self.pc, "rb") as file:
            ascii_capture = file.read()
        for name, data, lines in [("ucs2 then ascii", ucs2 + ascii_capture, (2, 20)),
                                  ("ascii then ucs2", ascii_capture + ucs2, (2, 20))]:
            with self.subTest(name):
                log = self.write("log.txt", data)
                status, out, err = run(["--all", log])
                self.assertEqual(status, 0, err)
                self.assertEqual(err.splitlines()[1:], [f"  0000:00:00.0  {log}, line {lines[0]}",
                                                        f"  0001:00:00.0  {log}, line {lines[1]}"])
                first, second = ((self.Q35, self.PC) if name.startswith("ucs2")
                                 else (self.PC, self.Q35))
                self.assertEqual(out, dump_of("0000:00:00.0", lspci_dump_bytes(first)) +
                                 dump_of("0001:00:00.0", lspci_dump_bytes(second)))

    @unittest.skipIf(not os.path.exists("/usr/bin/lspci"), "pciutils is not installed")
    def test_the_real_lspci_shows_every_machine(self):
        out = self.path("fleet.dump")
        self.assertEqual(run(["--all", "--output", out, self.q35, self.pc])[0], 0)
        listed = subprocess.run(["/usr/bin/lspci", "-F", out, "-n"], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        self.assertEqual((listed.returncode, [line.split()[0] + " " + line.split()[2] for line
                                              in listed.stdout.decode().splitlines()]),
                         (0, ["0000:00:00.0 8086:29c0", "0001:00:00.0 8086:1237"]), listed.stderr)
        # The second machine's 256 bytes, exactly.
        shown = subprocess.run(["/usr/bin/lspci", "-F", out, "-s", "0001:00:00.0", "-xxx"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        rows = shown.stdout.decode().splitlines()[1:17]
        self.assertEqual("\n".join(rows) + "\n",
                         dump_of("x", lspci_dump_bytes(self.PC)).decode().split("\n", 1)[1])


class InputKeptTest(Folder):
    """decode never writes over its input, under whatever name it is given."""

    def test_an_output_that_is_an_input_is_refused(self):
        os.mkdir(self.path("sub"))
        os.symlink(self.run_file, self.path("link.txt"))
        os.link(self.run_file, self.path("hard.txt"))
        self.enter()
        cases = [
            # (arguments, standard input, the output's name, the input's name)
            (["--output", "run.txt", "run.txt"], None, "--output run.txt", "run.txt"),
            (["--output", "sub/../run.txt", "run.txt"], None, "--output sub/../run.txt", "run.txt"),
            (["--output", "link.txt", "run.txt"], None, "--output link.txt", "run.txt"),
            (["--output", "run.txt", "link.txt"], None, "--output run.txt", "link.txt"),
            (["--output", "hard.txt", "run.txt"], None, "--output hard.txt", "run.txt"),
            (["--output", "run.txt", "-"], "run.txt", "--output run.txt", "standard input"),
            (["--output", "run.txt", "--decode", "run.txt"], None, "--output run.txt", "run.txt"),
            (["--all", "--output", "two.txt", "run.txt", "two.txt"], None, "--output two.txt",
             "two.txt"),
        ]
        for args, stdin, output, source in cases:
            with self.subTest(args=args):
                if stdin:
                    with open(stdin, "rb") as file:
                        result = run(args, stdin=file)
                else:
                    result = run(args)
                self.assertEqual(result, (1, b"", f"decode: {output} is the input {source}; "
                                                  "write the dump to another file\n"))
                self.assertEqual(self.listing(),
                                 ["hard.txt", "link.txt", "run.txt", "sub", "two.txt"])
                with open(self.run_file, "rb") as file:
                    self.assertEqual(file.read(), captured_run())

    def test_standard_output_onto_an_input_is_refused(self):
        # As `decode log.txt >>log.txt` would leave it: the shell opened it.
        for args in [[self.run_file], ["--decode", self.run_file],
                     ["--decode", "--output", self.path("out.txt"), self.run_file]]:
            with self.subTest(args=args):
                with open(self.run_file, "ab") as file:
                    result = run(args, stdout=file)
                self.assertEqual(result, (1, None,
                                          f"decode: standard output is the input "
                                          f"{self.run_file}; redirect it to another file\n"))
                with open(self.run_file, "rb") as file:
                    self.assertEqual(file.read(), captured_run())

    def test_a_terminal_for_both_is_no_clash(self):
        # A capture pasted at the terminal: standard input and output are one.
        master, terminal = os.openpty()
        process = subprocess.Popen([DECODE], stdin=terminal, stdout=terminal,
                                   stderr=subprocess.PIPE)
        shown = b""
        try:
            os.close(terminal)
            os.write(master, captured_run().replace(b"\r\n", b"\n") + b"\x04")  # ^D ends it
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if select.select([master], [], [], 1)[0]:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # EIO: decode has closed the terminal
                        break
                    shown += chunk
                elif process.poll() is not None:
                    break
            self.assertEqual((process.wait(60), process.stderr.read()), (0, b""))
        finally:
            os.close(master)
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stderr.close()
        self.assertIn(DUMP.replace(b"\n", b"\r\n"), shown)

    def test_devices_and_other_files_are_no_clash(self):
        self.assertEqual(run(["--output", "/dev/null", self.run_file]), (0, b"", ""))
        with open(self.run_file, "rb") as file:
            self.assertEqual(run(["--output", self.path("out.txt"), "-"], stdin=file), (0, b"", ""))


class OutputTest(Folder):
    """--output never destroys what stands at its path."""

    def decode_to(self, target, *more, **options):
        return run(["--output", target, *more, self.run_file], **options)

    def assertNoTemporaryFiles(self, folder=None):
        self.assertEqual([n for n in self.listing(folder) if n.startswith(".decode-")], [])

    def assertFile(self, path, data, mode):
        with open(path, "rb") as file:
            self.assertEqual(file.read(), data)
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), mode)

    def test_a_regular_file_is_replaced_keeping_its_mode_and_owner(self):
        out = self.write("out.txt", b"old", 0o640)
        if IS_ROOT:
            os.chown(out, 1234, 2345)
        self.assertEqual(self.decode_to(out), (0, b"", ""))
        self.assertFile(out, DUMP, 0o640)
        if IS_ROOT:
            self.assertEqual((os.stat(out).st_uid, os.stat(out).st_gid), (1234, 2345))
        self.assertNoTemporaryFiles()

    @unittest.skipIf(IS_ROOT, "root writes a file whatever its permission bits")
    def test_a_read_only_file_is_not_replaced(self):
        out = self.write("out.txt", b"old", 0o444)
        self.assertEqual(self.decode_to(out),
                         (1, b"", f"decode: cannot write {out}: Permission denied\n"))
        self.assertFile(out, b"old", 0o444)

    def test_a_new_file_gets_the_usual_mode(self):
        out = self.path("new.txt")
        self.assertEqual(self.decode_to(out, preexec_fn=lambda: os.umask(0o027)), (0, b"", ""))
        self.assertFile(out, DUMP, 0o640)
        self.assertNoTemporaryFiles()

    def test_a_regular_file_stays_whole_when_decode_fails(self):
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

        out = self.write("out.txt", b"old", 0o640)
        self.assertEqual(self.decode_to(out, preexec_fn=small_files),
                         (1, b"", f"decode: cannot write {out}: File too large\n"))
        self.assertFile(out, b"old", 0o640)
        self.assertNoTemporaryFiles()
        bad = self.write("bad.txt", b"Found PCI controller Bus[0] Dev[0] Fun[0]\r\n")
        self.assertEqual(run(["--output", out, bad]),
                         (1, b"", "decode: line 1: the dump ends after 0 of 16 data lines\n"))
        self.assertFile(out, b"old", 0o640)

    def test_symbolic_links_stay_and_their_target_is_written(self):
        os.mkdir(self.path("sub"))
        target = self.write(os.path.join("sub", "target.txt"), b"old", 0o640)
        os.symlink(os.path.join("sub", "target.txt"), self.path("link"))
        os.symlink("link", self.path("link2"))
        self.assertEqual(self.decode_to(self.path("link2")), (0, b"", ""))
        self.assertEqual(os.readlink(self.path("link")), os.path.join("sub", "target.txt"))
        self.assertEqual(os.readlink(self.path("link2")), "link")
        self.assertFile(target, DUMP, 0o640)
        self.assertNoTemporaryFiles()
        self.assertNoTemporaryFiles(self.path("sub"))

    def test_a_link_to_nothing_makes_its_target(self):
        os.mkdir(self.path("sub"))
        os.symlink(os.path.join("sub", "new.txt"), self.path("dangling"))
        self.assertEqual(self.decode_to(self.path("dangling")), (0, b"", ""))
        self.assertTrue(os.path.islink(self.path("dangling")))
        with open(self.path("sub", "new.txt"), "rb") as file:
            self.assertEqual(file.read(), DUMP)

    def test_paths_that_cannot_be_written(self):
        os.mkdir(self.path("folder"))
        os.symlink("loop", self.path("loop"))
        cases = [
            ("directory", self.path("folder"), "Is a directory"),
            ("missing folder", self.path("missing", "out.txt"), "No such file or directory"),
            ("below a file", self.path("run.txt", "out.txt"), "Not a directory"),
            ("link loop", self.path("loop"), "Too many levels of symbolic links"),
        ]
        before = self.listing()
        for name, path, reason in cases:
            with self.subTest(name):
                self.assertEqual(self.decode_to(path),
                                 (1, b"", f"decode: cannot write {path}: {reason}\n"))
                self.assertEqual(self.listing(), before)
        self.assertEqual(self.listing(self.path("folder")), [])

    def devices(self):
        """A null and a full device that a faulty decode could not destroy:
        as root, copies made here (root could rename over /dev/null)."""
        if not IS_ROOT:
            return "/dev/null", "/dev/full"
        for name in ("null", "full"):
            os.mknod(self.path(name), 0o666 | stat.S_IFCHR, os.stat(f"/dev/{name}").st_rdev)
        return self.path("null"), self.path("full")

    def test_devices_are_written_into(self):
        null, full = self.devices()
        self.assertEqual(self.decode_to(null), (0, b"", ""))
        self.assertEqual(self.decode_to(full),
                         (1, b"", f"decode: cannot write {full}: No space left on device\n"))
        for device in (null, full):
            self.assertTrue(stat.S_ISCHR(os.lstat(device).st_mode), device)
        self.assertNoTemporaryFiles()

    def test_standard_output_by_name(self):
        # Descriptor paths only: a faulty decode could rename over no file
        # outside this test's folder.
        for name in ["-", "/dev/fd/1", "/proc/self/fd/1"]:
            with self.subTest(name):
                self.assertEqual(self.decode_to(name), (0, DUMP, ""))
        # The descriptor itself is written: an appending log keeps what it had.
        for name in ["-", "/dev/fd/1"]:
            with self.subTest(name, appending=True):
                log = self.write("log.txt", b"before\n")
                with open(log, "ab") as file:
                    self.assertEqual(self.decode_to(name, stdout=file), (0, None, ""))
                self.assertFile(log, b"before\n" + DUMP, 0o666 & ~self.umask())
        self.assertEqual(self.decode_to("/dev/fd/9"),
                         (1, b"", "decode: cannot write /dev/fd/9: Bad file descriptor\n"))

    def test_dev_stdout_by_name_into_an_appending_log(self):
        # As root, /dev/stdout is the one of a private /dev in a mount
        # namespace of its own, so that a faulty decode cannot replace the
        # machine's; others may not replace it anyway.
        log = self.write("log.txt", b"before\n")
        command = [DECODE, "--output", "/dev/stdout", self.run_file]
        if IS_ROOT:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -t tmpfs tmpfs /dev && ln -s /proc/self/fd/1 /dev/stdout || exit 77; '
                       '"$@"; status=$?; [ -L /dev/stdout ] || echo "/dev/stdout replaced" >&2; '
                       'exit $status', "sh", *command]
        with open(log, "ab") as file:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=file,
                                    stderr=subprocess.PIPE, timeout=60)
        if IS_ROOT and result.returncode == 77:
            self.skipTest("no private mount namespace here: " + result.stderr.decode())
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertFile(log, b"before\n" + DUMP, 0o666 & ~self.umask())

    def umask(self):
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_a_fifo_is_written_into(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        received = []

        def read():
            with open(fifo, "rb") as file:
                received.append(file.read())

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.assertEqual(self.decode_to(fifo), (0, b"", ""))
        reader.join(60)
        self.assertEqual(received, [DUMP])
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertNoTemporaryFiles()


class DecodeOptionTest(Folder):
    """--decode hands lspci a temporary file under $TMPDIR and removes it."""

    def setUp(self):
        super().setUp()
        self.bin = self.path("bin")
        os.mkdir(self.bin)
        self.tmp = self.path("tmp")
        os.mkdir(self.tmp)

    def fake_lspci(self, body):
        path = os.path.join(self.bin, "lspci")
        with open(path, "w") as file:
            file.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)

    def env(self, **changes):
        env = {"PATH": self.bin + ":/usr/bin:/bin", "TMPDIR": self.tmp}
        env.update(changes)
        return {k: v for k, v in env.items() if v is not None}

    def test_the_temporary_file_is_under_tmpdir_and_removed(self):
        # The fake prints its arguments and the file, and fails with 3.
        self.fake_lspci('printf "%s\\n" "$@"; cat "$2"; exit 3')
        for tmpdir, folder in [(self.tmp, self.tmp), ("", "/tmp"), (None, "/tmp")]:
            with self.subTest(TMPDIR=tmpdir):
                status, out, err = run(["--decode", self.run_file], env=self.env(TMPDIR=tmpdir))
                self.assertEqual((status, err), (3, ""))
                lines = out.split(b"\n", 4)
                self.assertEqual([lines[0], lines[2], lines[3]], [b"-F", b"-vv", b"-nn"])
                used = lines[1].decode()
                self.assertEqual(os.path.dirname(used), folder)
                self.assertTrue(os.path.basename(used).startswith("quarnel-decode-"))
                self.assertFalse(os.path.exists(used))
                self.assertEqual(lines[4], DUMP)
        self.assertEqual(self.listing(self.tmp), [])

    def test_a_missing_tmpdir_or_lspci(self):
        self.fake_lspci("exit 0")
        missing = self.path("missing")
        self.assertEqual(
            run(["--decode", self.run_file], env=self.env(TMPDIR=missing)),
            (1, b"", f"decode: cannot make a temporary file in {missing}: "
                     "No such file or directory\n"))
        os.remove(os.path.join(self.bin, "lspci"))
        self.assertEqual(run(["--decode", self.run_file], env=self.env(PATH=self.bin)),
                         (1, b"", "decode: lspci not found: "
                                  "install pciutils (apt-get install pciutils)\n"))
        self.assertEqual(self.listing(self.tmp), [])

    def test_an_interrupt_while_lspci_runs_removes_the_file(self):
        self.fake_lspci('echo "$2" >"$TMPDIR/../started"; exec sleep 30')
        process = subprocess.Popen([DECODE, "--decode", self.run_file], env=self.env(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   start_new_session=True)
        try:
            started = self.path("started")
            deadline = time.monotonic() + 30
            while not os.path.exists(started) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(started), "lspci did not start")
            # As a terminal's ^C does: the whole process group.
            os.killpg(process.pid, signal.SIGINT)
            self.assertEqual(process.wait(60), -signal.SIGINT)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        self.assertEqual(self.listing(self.tmp), [])

    @unittest.skipIf(not os.path.exists("/usr/bin/lspci"), "pciutils is not installed")
    def test_the_real_lspci(self):
        status, out, err = run(["--decode", self.run_file], env=self.env(PATH="/usr/bin:/bin"))
        self.assertEqual(status, 0, err)
        self.assertTrue(out.startswith(b"00:1f.2 "), out[:80])
        self.assertEqual(self.listing(self.tmp), [])

    @unittest.skipIf(not os.path.exists("/usr/bin/setpci"), "pciutils is not installed")
    def test_the_real_lspci_and_setpci_read_every_dump(self):
        log = self.write("log.txt", captured_run(seed=0x10008086) +
                         captured_run("Bus[0] Dev[0] Fun[0]", seed=0x29C08086))
        unknown = self.write("unknown.txt", captured_run(UNKNOWN, seed=0x11112222))
        dumps = {"all": (["--all", log], {"00:1f.2": "8086:1000", "00:00.0": "8086:29c0"}),
                 "placed": (["--location", "03:00.0", unknown], {"03:00.0": "2222:1111"})}
        for name, (args, devices) in dumps.items():
            with self.subTest(name):
                dump = self.path(f"{name}.dump")
                self.assertEqual(run(["--output", dump, *args]), (0, b"", ""))
                listed = subprocess.run(["/usr/bin/lspci", "-F", dump, "-n"],
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                # lspci sorts its listing.
                self.assertEqual([line.split()[0] + " " + line.split()[2]
                                  for line in listed.stdout.decode().splitlines()],
                                 sorted(f"{where} {ids}" for where, ids in devices.items()))
                for where, ids in devices.items():
                    read = subprocess.run(["/usr/bin/setpci", "-A", "dump",
                                           "-O", f"dump.name={dump}",
                                           "-s", where, "VENDOR_ID", "DEVICE_ID"],
                                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                    self.assertEqual((read.returncode, read.stdout.decode().split()),
                                     (0, ids.split(":")), read.stderr)


if __name__ == "__main__":
    DECODE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
