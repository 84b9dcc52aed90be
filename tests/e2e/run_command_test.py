#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of the run command (scripts/run's Python) in real
firmware: the shell's refusal of an image ends a run at once, arguments reach
the image as given, a failing image's status, signals and closed output.

Usage: see harness.py.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from harness import (BOOT_TIMEOUT, COMMAND_TIMEOUT, built, check, described, main, own_cache,
                     reap, run_command_line, run_tool, shape_of_dump, tool_env,
                     without_first_run_note)
from quarnel.firmware import uboot  # harness puts scripts/ on the path
from quarnel.runs import drivefiles, nsh, ovmf_runs
from quarnel.runs.drivefiles import RunDrive
from quarnel.runs.shell import ENDED_EARLY, Watch
from quarnel.errors import CommandRefused

# Arguments the shell would otherwise take as its own: parameters, variables,
# comments, escapes, quotes; and some that are plain but easy to lose.
TRICKY = ["%1", "%9", "%0", "%lasterror%", "#", "a#b", "^", '"', '"quoted"', "a^", "^%1",
          "100%", "%%", "", "two words", "'", ">", "|", "*", "-h", "--", "Grüße", "\U0001F600"]
RUN_LIMIT = BOOT_TIMEOUT + 300
FOLDER = re.compile(r"quarnel-vm-(\d+)-")


def check_no_traceback(error, what):
    check("Traceback" not in error, f"{what}: a traceback: {error}")


def scenario_not_efi(image, machine):
    """A file that is no EFI application, bigger than the usual drive: the
    run command refuses it before any VM starts, with usb-image's words."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "big.bin")
        with open(path, "wb") as file:
            file.write(b"not an image" + os.urandom(12 * 1024 * 1024))
        status, output, error = run_tool(machine=machine, image=path, arguments=["a"],
                                         timeout=RUN_LIMIT)
    check(status == 100, f"exit status {status}, not 100: {error}")
    check(output == b"", f"output {output!r}")
    expected = f"run: image {path} is not a PE32+ x86-64 EFI application: no MZ header\n"
    check(error == expected, f"message {error!r}")


def scenario_arguments_unchanged(image, machine):
    """Quarnel.efi prints the same 17 lines with the tricky arguments, and
    %lasterror% stays 0x0 (exit status 0)."""
    plain_status, plain, error = run_tool(machine=machine, timeout=RUN_LIMIT)
    check(plain_status == 0, f"without arguments: exit status {plain_status}: {error}")
    status, output, error = run_tool(machine=machine, arguments=TRICKY, timeout=RUN_LIMIT)
    check(status == 0 and without_first_run_note(error) == "",
          f"with arguments: exit status {status}: {error}")
    shape_of_dump(output)
    check(output == plain, f"the arguments changed the output: {output!r}")


def arguments_seen(output):
    """The arguments Failing.efi printed, decoded from its hexadecimal."""
    lines = output.decode().split("\r\n")
    check(lines[-1] == "", f"output does not end with CR LF: {output[-40:]!r}")
    seen = []
    for number, line in enumerate(lines[:-1], 1):
        match = re.fullmatch(r"Arg\[(\d+)\] ([0-9A-F]*)", line)
        if check(match is not None and int(match.group(1)) == number, f"line {line[:60]!r}"):
            seen.append(bytes.fromhex(match.group(2)).decode("utf-8", "replace"))
    return seen


def scenario_arguments_reach_image(image, machine):
    """Failing.efi shows each argument byte for byte as given, also on the
    longest command line the shell takes; its EFI_ABORTED is exit status 21."""
    longest = ["x" * 7985]  # 'Quarnel.efi "x..."': 7999 characters
    for arguments in (TRICKY, longest):
        status, output, error = run_tool(machine=machine, image=built("Failing.efi"),
                                         arguments=arguments, timeout=RUN_LIMIT)
        check(status == 21, f"exit status {status}, not 21: {error}")
        seen = arguments_seen(output)
        check(seen == arguments, f"the image saw {[s[:40] for s in seen]!r}, "
                                 f"not {[a[:40] for a in arguments]!r}")


def scenario_failing_image(image, machine):
    """An image whose main fails: the kit's EFI_ABORTED, as the shell's
    %lasterror% 0x15, is exit status 21, the full status on standard error."""
    status, output, error = run_tool(machine=machine, image=built("Failing.efi"), timeout=RUN_LIMIT)
    check(status == 21, f"exit status {status}, not 21")
    check(output == b"", f"output {output!r}")
    check(error == f"run: {built('Failing.efi')} returned EFI status 0x15 (EFI_ABORTED); "
                   "exit status 21\n", f"message {error!r}")


# What Mimic.efi prints: the words of the firmware, the shell and QEMU, and
# an end marker of no run. It is the image's output like any other.
MIMIC_OUTPUT = (b"Security Violation\r\nScript Error Status: Unsupported (line number 4)\r\n"
                b"KVM internal error. Suberror: 1\r\nShell> \r\nFS0:\\> \r\n"
                b"@@END-0000000000000000-0 0x0@@\r\n")


def scenario_output_is_data(image, machine):
    """An image that prints what the firmware and the shell say when a run
    goes wrong gets its bytes through unchanged and its own status, warm
    and cold."""
    mimic = built("Mimic.efi")
    for flags in ((), ("--cold",)):
        with tempfile.TemporaryDirectory() as tmp:
            status, output, error = run_tool(*flags, machine=machine, image=mimic, tmp=tmp,
                                             timeout=RUN_LIMIT)
            check(status == 21, f"{flags}: exit status {status}, not 21: {error}")
            check(output == MIMIC_OUTPUT, f"{flags}: output {output!r}")
            check(without_first_run_note(error) == f"run: {mimic} returned EFI status 0x15 "
                                                   "(EFI_ABORTED); exit status 21\n",
                  f"{flags}: message {error!r}")
            check(os.listdir(tmp) == [], f"{flags}: left {os.listdir(tmp)}")


def scenario_long_line(image, machine):
    """One line of 300,000 characters full of shell prompts comes through
    whole, with the image's status, warm and cold."""
    mimic = built("Mimic.efi")
    line = (b"FS0:\\" + b"a" * 43 + b"> ") * 6000 + b"\r\n"
    for flags in ((), ("--cold",)):
        status, output, error = run_tool(*flags, machine=machine, image=mimic,
                                         arguments=["long"], timeout=RUN_LIMIT)
        check(status == 0, f"{flags}: exit status {status}, not 0: {error}")
        differs = next((at for at, (got, sent) in enumerate(zip(output, line)) if got != sent),
                       min(len(output), len(line)))
        check(output == line, f"{flags}: {len(output)} bytes of {len(line)}, the first "
                              f"difference at byte {differs}")


def scenario_script_ended_early(image, machine):
    """A command line the shell rejects without a Script Error Status line
    (a pipe the old quoting let through): its prompt coming back ends the
    run at once, quoting what it said, warm and cold."""
    line = 'Quarnel.efi "a^^" "b|c"'
    for cold in (False, True):
        started = time.monotonic()
        try:
            ovmf_runs.run_marked(described(machine), nsh.MarkedScript([line]),
                                 RunDrive({"Quarnel.efi": image}),
                                 Watch(run_timeout=COMMAND_TIMEOUT), cold=cold)
        except CommandRefused as refused:
            check(refused.meaning == ENDED_EARLY and refused.line == "Invalid use of pipe (|).",
                  f"cold={cold}: {refused}")
        else:
            check(False, f"cold={cold}: the run did not stop")
        seconds = time.monotonic() - started
        check(seconds < COMMAND_TIMEOUT / 2, f"cold={cold}: it took {seconds:.0f} s")


def scenario_written_dates(image, machine):
    """A file the shell writes on the drive is kept dated when it was
    written, whatever the host's time zone (FAT holds the VM's clock's
    time, UTC), warm and cold."""
    zone = os.environ.get("TZ")
    os.environ["TZ"] = "America/Los_Angeles"
    time.tzset()
    try:
        with tempfile.TemporaryDirectory() as folder:
            for cold in (False, True):
                script = nsh.MarkedScript(["echo written > fs0:\\written.txt"])
                kept = drivefiles.KeptDrive(os.path.join(folder, f"kept-{cold}"))
                started = time.time()
                ovmf_runs.run_marked(described(machine), script,
                                     RunDrive({"Quarnel.efi": image}, kept),
                                     Watch(run_timeout=COMMAND_TIMEOUT), cold=cold)
                check(kept.failure is None, f"cold={cold}: {kept.failure}")
                written = os.path.join(kept.folder, "written.txt")
                dated = os.stat(written).st_mtime if os.path.exists(written) else 0
                check(started - 120 <= dated <= time.time() + 120,
                      f"cold={cold}: written at {time.ctime(started)}, kept dated "
                      f"{time.ctime(dated)}")
    finally:
        if zone is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = zone
        time.tzset()


# The run command with a KVM probe that always passes, as it may on a loaded
# machine whose KVM then fails on the firmware.
PROBE_PASSES = ("import sys; from unittest import mock; from quarnel.commands import run; "
                "from quarnel.vm import accel; "
                "mock.patch.object(accel, 'probe_kvm', lambda *_, **__: None).start(); "
                "sys.exit(run.main(sys.argv[1:]))")


def scenario_accelerators(image, machine):
    """--accel auto never fails because of KVM, also when the probe passed
    and KVM then fails; only --accel kvm may, naming it. (On a machine whose
    KVM runs OVMF every run succeeds under KVM.)"""
    with tempfile.TemporaryDirectory() as tmp:
        plain = subprocess.run(run_command_line(machine=machine), capture_output=True,
                               timeout=RUN_LIMIT, env=tool_env(tmp=tmp))
        shape_of_dump(plain.stdout)
        probe_passing = [sys.executable, "-c", PROBE_PASSES,
                         *run_command_line("--cold", "--verbose", machine=machine)[3:]]
        # The probe's result is kept in the cache folder: the passing probe
        # gets one of its own, so that it is made, and the run after it then
        # takes what the failed KVM left there.
        with own_cache() as probes:
            cases = (("auto", run_command_line("--cold", machine=machine), None),
                     ("auto, the probe passing", probe_passing, probes),
                     ("auto after that", run_command_line("--cold", "--verbose",
                                                          machine=machine), probes))
            for name, command, cache_home in cases:
                result = subprocess.run(command, capture_output=True, timeout=2 * RUN_LIMIT,
                                        env=tool_env(tmp=tmp, cache=cache_home))
                error = result.stderr.decode(errors="replace")
                check(result.returncode == 0, f"{name}: exit status {result.returncode}: {error}")
                check(result.stdout == plain.stdout, f"{name}: output {result.stdout!r}")
                check("--accel kvm" not in error, f"{name}: {error[-300:]!r}")
                note = re.search(r"KVM failed during the run \(.*; full console log: (\S+)\); "
                                 r"running it again under TCG", error)
                failed = "KVM internal error" in error and name != "auto after that"
                if failed and check(note, f"{name}: no note: {error!r}"):
                    # The note names the log, so it stays.
                    check(os.path.isfile(note.group(1)), f"{name}: {note.group(1)} is gone")
                    os.unlink(note.group(1))
                if name == "auto after that" and "accelerator: TCG" in error:
                    # KVM failed after the passing probe: the record says so now.
                    check("an earlier run under KVM failed" in error and note is None,
                          f"{name}: {error!r}")
                check(os.listdir(tmp) == [], f"{name}: left {os.listdir(tmp)}")
        status, output, error = run_tool("--cold", "--accel", "kvm", machine=machine, tmp=tmp,
                                         timeout=RUN_LIMIT)
        if status != 0:
            check(status == 101 and error.startswith("run: --accel kvm: "),
                  f"--accel kvm: exit status {status}: {error!r}")
            check(output == b"", f"--accel kvm: output {output!r}")
        check_no_traceback(error, "--accel kvm")


def files_under(folder):
    """Every file under folder: its '/'-separated path there -> its bytes."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, folder).replace(os.sep, "/")] = file.read()
    return found


def scenario_drive_files(image, machine):
    """--add-file puts files where asked on the drive, --keep-drive gives back
    everything on it byte for byte after the run, warm, cold and under
    U-Boot (whose drive holds the UEFI Shell too); another image is there
    under its own name, and its status is still the exit status."""
    with tempfile.TemporaryDirectory() as folder:
        added = {"sub/deep/data.bin": os.urandom(70000), "notes.txt": b"notes\r\n"}
        host_data = os.path.join(folder, "data:1.bin")  # a ':' in the host path
        notes = os.path.join(folder, "notes.txt")
        for path, data in ((host_data, added["sub/deep/data.bin"]), (notes, added["notes.txt"])):
            with open(path, "wb") as file:
                file.write(data)
        with open(built("Failing.efi"), "rb") as file:
            expected = dict(added, **{"Failing.efi": file.read()})
        modes = {"warm": [], "cold": ["--cold"], "u-boot": ["--firmware", "u-boot"]}
        for mode, mode_options in modes.items():
            kept = os.path.join(folder, f"kept-{mode}")
            flags = ["--add-file", f"{host_data}:\\sub\\deep/data.bin", "--add-file", notes,
                     "--keep-drive", kept, *mode_options]
            status, output, error = run_tool(*flags, machine=machine, image=built("Failing.efi"),
                                             timeout=RUN_LIMIT)
            check(status == 21, f"{mode}: exit status {status}, not 21: {error}")
            found = files_under(kept) if os.path.isdir(kept) else {}
            if mode == "u-boot":
                shell = found.pop(uboot.SHELL_PATH, b"")
                check(shell.startswith(b"MZ"), f"{mode}: the UEFI Shell was not kept")
            script = found.pop(nsh.STARTUP, None)
            check(script is not None and script.startswith(b"\xff\xfe"),
                  f"{mode}: the run's script was not kept: {sorted(found)}")
            check(found == expected, f"{mode}: kept {sorted(found)}, not {sorted(expected)} "
                                     "as they were given")


def scenario_drive_names(image, machine):
    """Names FAT holds land under their own names whatever the host's locale
    and time zone, a root of 300 long names among them; the kept folder is
    dated now; warm and cold."""
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "data.bin")
        with open(data, "wb") as file:
            file.write(b"data")
        added = {"Grüße.txt": b"data", "é" * 120: b"data", "日本語/名前.txt": b"data",
                 "LONGFI~1.TXT": b"data", "longfilename.txt": b"data",
                 **{f"Data{n}.Bin": b"data" for n in range(300)}}
        flags = [a for path in added for a in ("--add-file", f"{data}:{path}")]
        with open(built("Failing.efi"), "rb") as file:
            expected = dict(added, **{"Failing.efi": file.read()})
        for mode in ("warm", "cold"):
            kept = os.path.join(folder, f"kept-{mode}")
            started = time.time()
            status, _, error = run_tool(*flags, "--keep-drive", kept,
                                        *(["--cold"] if mode == "cold" else []),
                                        machine=machine, image=built("Failing.efi"),
                                        timeout=RUN_LIMIT,
                                        environment={"LC_ALL": "C", "TZ": "America/Los_Angeles"})
            check(status == 21, f"{mode}: exit status {status}, not 21: {error}")
            found = files_under(kept) if os.path.isdir(kept) else {}
            found.pop(nsh.STARTUP, None)
            check(found == expected, f"{mode}: kept {sorted(set(found) ^ set(expected))[:5]} "
                                     "differ from what was given")
            if os.path.isdir(kept):
                dated = os.stat(kept).st_mtime
                check(started - 5 <= dated <= time.time() + 5,
                      f"{mode}: the kept folder is dated {time.ctime(dated)}")


def wait_for_vm(process, tmp, limit=120):
    """Waits until the run's VM folder and QEMU are there; returns QEMU's pid."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        folders = [n for n in os.listdir(tmp) if FOLDER.match(n)]
        try:
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as children:
                qemu = [int(p) for p in children.read().split()]
        except OSError:
            qemu = []
        if folders and qemu:
            time.sleep(1)  # well into the firmware's start
            return qemu[0]
        time.sleep(0.1)
    check(False, "the run did not start its VM")
    return None


def gone(pid, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.1)
    return False


def start(machine, tmp):
    """A run in progress: cold, so that it lasts long enough to be caught."""
    return subprocess.Popen(run_command_line("--cold", machine=machine), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=tool_env(tmp=tmp))


def scenario_signals(image, machine):
    """SIGINT, SIGTERM and SIGHUP end a run with 128 + the signal's number,
    QEMU gone and the run's folder removed."""
    for number, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
        with tempfile.TemporaryDirectory() as tmp:
            process = start(machine, tmp)
            qemu = wait_for_vm(process, tmp)
            process.send_signal(number)
            output, error = process.communicate(timeout=60)
            name = signal.Signals(number).name
            check(process.returncode == code, f"{name}: exit status {process.returncode}")
            check(error.decode() == f"run: stopped by {name}\n", f"{name}: {error!r}")
            check(qemu is None or gone(qemu), f"{name}: QEMU {qemu} still runs")
            check(os.listdir(tmp) == [], f"{name}: left {os.listdir(tmp)}")


def scenario_killed_run(image, machine):
    """A run killed with SIGKILL leaves its folder (QEMU goes with it); the
    next run removes it, and only it."""
    with tempfile.TemporaryDirectory() as tmp:
        killed = start(machine, tmp)
        qemu = wait_for_vm(killed, tmp)
        killed.kill()
        killed.communicate(timeout=60)
        left = os.listdir(tmp)
        check(len(left) == 1, f"the killed run left {left}")
        check(qemu is None or gone(qemu), f"QEMU {qemu} outlived the killed run")
        other = os.path.join(tmp, "quarnel-vm-unrelated")
        os.mkdir(other)
        status, output, error = run_tool(machine=machine, tmp=tmp, timeout=RUN_LIMIT)
        check(status == 0, f"the next run: exit status {status}: {error}")
        check(sorted(os.listdir(tmp)) == ["quarnel-vm-unrelated"],
              f"after the next run: {os.listdir(tmp)}")


def scenario_closed_output(image, machine):
    """Standard output closed, or its reader gone: the usual status, no
    traceback."""
    closed = subprocess.run(
        ["bash", "-c", 'exec "$@" >&-', "bash", *run_command_line(machine=machine)],
        capture_output=True, timeout=RUN_LIMIT, env=tool_env())
    check(closed.returncode == 0 and without_first_run_note(closed.stderr.decode()) == "",
          f">&-: exit status {closed.returncode}: {closed.stderr!r}")
    # The reader goes before anything is written: every write fails.
    process = subprocess.Popen(run_command_line(machine=machine), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=tool_env())
    process.stdout.close()
    error = without_first_run_note(process.stderr.read().decode())
    process.wait(RUN_LIMIT)
    check(process.returncode == 0 and error == "",
          f"reader gone: exit status {process.returncode}: {error!r}")
    head = subprocess.run(
        ["bash", "-c", '"$@" | head -1; exit "${PIPESTATUS[0]}"', "bash",
         *run_command_line(machine=machine)],
        capture_output=True, timeout=RUN_LIMIT, env=tool_env())
    check(head.returncode == 0 and without_first_run_note(head.stderr.decode()) == "",
          f"| head -1: exit status {head.returncode}: {head.stderr!r}")
    check(head.stdout.startswith(b"Found PCI controller") and head.stdout.count(b"\n") == 1,
          f"| head -1 printed {head.stdout!r}")
    check_no_traceback(error, "reader gone")


class Terminal:
    """A pseudo-terminal for an interactive run: what the run writes to it
    is drained into console as it comes, so that the run never waits on it."""

    def __init__(self):
        import pty
        import threading
        self.master, self.terminal = pty.openpty()
        self.console = bytearray()
        self._drainer = threading.Thread(target=self._drain, daemon=True)

    def start(self, *flags, machine):
        """The run command with flags, on this terminal."""
        process = subprocess.Popen(run_command_line(*flags, machine=machine),
                                   stdin=self.terminal, stdout=self.terminal,
                                   stderr=self.terminal, env=tool_env())
        self._drainer.start()
        return process

    def _drain(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.console.extend(chunk)

    def wait_for(self, pattern, start, process):
        """Whether pattern came after start before the boot's limit or the run's end."""
        deadline = time.monotonic() + BOOT_TIMEOUT
        while pattern not in self.console[start:] and time.monotonic() < deadline \
                and process.poll() is None:
            time.sleep(0.1)
        return check(pattern in self.console[start:],
                     f"no {pattern!r}: {bytes(self.console[start:])[-300:]!r}")

    def close(self):
        os.close(self.terminal)
        os.close(self.master)


def scenario_interactive_terminal(image, machine):
    """QEMU puts the terminal into raw mode; however the run ends (a signal,
    QEMU killed, so that it cannot put it back itself), the terminal is as it
    was before."""
    import termios
    for ending in ("SIGTERM", "QEMU killed"):
        tty = Terminal()
        before = termios.tcgetattr(tty.terminal)
        process = tty.start("--interactive", machine=machine)
        check(tty.wait_for(b"Quarnel.efi is on fs0:", 0, process), f"{ending}: no banner")
        check(termios.tcgetattr(tty.terminal) != before,
              f"{ending}: QEMU left the terminal as it was")
        if ending == "SIGTERM":
            process.send_signal(signal.SIGTERM)
            expected = 143
        else:
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as children:
                for pid in children.read().split():
                    os.kill(int(pid), signal.SIGKILL)
            expected = 101
        process.wait(60)
        check(process.returncode == expected, f"{ending}: exit status {process.returncode}")
        check(termios.tcgetattr(tty.terminal) == before,
              f"{ending}: the terminal was not restored")
        tty.close()


def scenario_interactive_typed(image, machine):
    """What is typed at a UTF-8 terminal reaches the shell as the characters
    typed (those of Latin-1; others as '?'), which the shell writes to a file
    as UCS-2; its PC-ANSI terminal shows them as '?'. After the shell's last
    line the terminal is on a new line."""
    tty = Terminal()
    with tempfile.TemporaryDirectory() as kept:
        drive = os.path.join(kept, "drive")
        process = tty.start("--interactive", "--keep-drive", drive, machine=machine)
        try:
            if tty.wait_for(b"FS0:\\>", 0, process):
                for line in ("echo Grüße € > fs0:\\typed.txt", "echo Grüße", "reset -s"):
                    start = len(tty.console)
                    os.write(tty.master, line.encode() + b"\r")
                    if line != "reset -s":
                        tty.wait_for(b"FS0:\\>", start, process)
                    elif tty.wait_for(b"Reset with <null string> (0 bytes)", start, process):
                        process.wait(60)
                        time.sleep(0.5)  # the pty's last bytes
            shown = bytes(tty.console)
            check(b"\r\nGr??e\r\n" in shown, f"echo showed {shown[-400:]!r}")
            check(shown.endswith(b"Reset with <null string> (0 bytes)\r\n"),
                  f"the terminal is left at {shown[-80:]!r}")
            check(process.returncode == 0, f"exit status {process.returncode}")
            with open(os.path.join(drive, "typed.txt"), "rb") as file:
                typed = file.read()
            check(typed == "\ufeffGrüße ?\r\n".encode("utf-16-le"), f"typed.txt holds {typed!r}")
        finally:
            reap(process)
            tty.close()


# Spaces, '=', QEMU's doubled comma, bytes that are not UTF-8, quotes and
# the shell's marks, in one argument.
ODD = b'a b=c,,d \xff\xfe "q" %1 $(x) \\'


def vm_entries(cache_home):
    """The saved VMs in a cache folder: name -> their state's status."""
    root = os.path.join(cache_home, "quarnel")
    return {name: os.stat(os.path.join(root, name, "state")).st_mtime_ns
            for name in os.listdir(root) if name.startswith("vm-")}


def scenario_qemu_args(image, machine):
    """--qemu-arg=-m --qemu-arg=1G: the host bridge's registers of a warm run
    are a cold boot's with 1 GiB, not the saved VM's of 256 MiB (pc's host
    bridge shows the RAM size; q35's does not). A QEMU that refuses an
    argument says so in its own words, and the saved VMs stay as they were."""
    memory = ("--qemu-arg=-m", "--qemu-arg=1G")
    with own_cache(machine) as cache_home:
        status, plain, error = run_tool(machine=machine, cache=cache_home)
        check(status == 0, f"default: exit status {status}: {error}")
        outputs = {}
        for name, flags in (("first", memory), ("warm", memory), ("cold", ("--cold", *memory))):
            status, outputs[name], error = run_tool(*flags, machine=machine, cache=cache_home)
            check(status == 0, f"{name} with -m 1G: exit status {status}: {error}")
            shape_of_dump(outputs[name])
        check(outputs["warm"] == outputs["cold"] == outputs["first"],
              f"-m 1G: warm {outputs['warm']!r}, cold {outputs['cold']!r}")
        check(outputs["warm"] != plain, "-m 1G shows the default's registers")
        check(len(vm_entries(cache_home)) == 2, f"entries: {vm_entries(cache_home)}")
        before = vm_entries(cache_home)
        for flags, words in ((("--qemu-arg=-device", "--qemu-arg=nonesuch"),
                              "'nonesuch' is not a valid device model name"),
                             (("--qemu-arg=-gdb", "--qemu-arg=nonesuch:x"), "nonesuch"),
                             (("--qemu-arg=-smp", "--qemu-arg=0x"), "'smp.cpus' expects integer"),
                             # Clashes with the run command's own QMP.
                             (("--qemu-arg=-chardev", "--qemu-arg=null,id=qmp"),
                              "Duplicate ID 'qmp' for chardev"),
                             # QEMU quotes the argument: it got every byte as given.
                             (("--qemu-arg=-name", "--qemu-arg=" + os.fsdecode(ODD)),
                              f"-name {ODD.decode(errors='replace')}: Invalid parameter")):
            status, output, error = run_tool(*flags, machine=machine, cache=cache_home)
            check(status == 101 and "qemu-system-x86_64: " in error and words in error,
                  f"{flags}: exit status {status}: {error!r}")
            check(output == b"", f"{flags}: output {output!r}")
            check(vm_entries(cache_home) == before, f"{flags}: entries {vm_entries(cache_home)}")


SCENARIOS = {
    "run_qemu_args": (scenario_qemu_args, ("pc",)),
    "run_interactive_terminal": (scenario_interactive_terminal, ("q35",)),
    "run_interactive_typed": (scenario_interactive_typed, ("q35",)),
    "run_not_efi": (scenario_not_efi, ("q35",)),
    "run_arguments_unchanged": (scenario_arguments_unchanged, ("q35",)),
    "run_arguments_reach_image": (scenario_arguments_reach_image, ("q35",)),
    "run_failing_image": (scenario_failing_image, ("q35",)),
    "run_drive_names": (scenario_drive_names, ("q35",)),
    "run_long_line": (scenario_long_line, ("q35",)),
    "run_written_dates": (scenario_written_dates, ("q35",)),
    "run_output_is_data": (scenario_output_is_data, ("q35",)),
    "run_accelerators": (scenario_accelerators, ("q35",)),
    "run_script_ended_early": (scenario_script_ended_early, ("q35",)),
    "run_drive_files": (scenario_drive_files, ("q35",)),
    "run_signals": (scenario_signals, ("q35",)),
    "run_killed_run": (scenario_killed_run, ("q35",)),
    "run_closed_output": (scenario_closed_output, ("q35",)),
}

if __name__ == "__main__":
    main(SCENARIOS, warm=True)
