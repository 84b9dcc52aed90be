# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the end-to-end tests share: the paths, the checks that collect
failures instead of stopping at the first, the shape of a run's output, the
shell's own pci command, and the command line every test file takes:

  TEST.py IMAGE SCENARIO [--machine q35|pc] [--decode DECODE]
  TEST.py --list       (the scenarios, their machine types and the VMs each
                        runs at once, for CTest)
"""

import argparse
import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)
from quarnel.firmware import ovmf  # noqa: E402
from quarnel.images import disk  # noqa: E402
from quarnel.runs import cache_key, ovmf_runs  # noqa: E402
from quarnel.store import cache  # noqa: E402
from quarnel.vm import accel  # noqa: E402
from quarnel.vm.machine import MACHINE_TYPES, describe  # noqa: E402
from quarnel.errors import Error  # noqa: E402

BOOT_TIMEOUT = 300
COMMAND_TIMEOUT = 120
LOCATION = re.compile(rb"^Found PCI controller Bus\[(\d+)\] Dev\[(\d+)\] Fun\[(\d+)\]$")
DATA_LINE = re.compile(rb"^(?:[0-9A-F]{8} ){4}$")
SHELL_LIST = re.compile(
    rb"^\s+([0-9A-F]{2})\s+([0-9A-F]{2})\s+([0-9A-F]{2})\s+([0-9A-F]{2}) ==>.*\r\n"
    rb"\s+Vendor ([0-9A-F]{4}) Device ([0-9A-F]{4})", re.M)
# A row of the shell's hex dumps (pci's, dmpstore's): its offset and up to 16 bytes.
HEX_ROW = re.compile(rb"^\s*([0-9A-F]{8}): ((?:[0-9A-F]{2}[ -]){0,15}[0-9A-F]{2})", re.M)

# The tools run as the README's commands run them, without bytecode.
TOOL_ENV = dict(os.environ, PYTHONPATH=SCRIPTS, PYTHONDONTWRITEBYTECODE="1")
# The build's cache folder of saved VMs (CTest sets XDG_CACHE_HOME), taken
# before a scenario points the variable at a cache of its own.
BUILD_CACHE = cache.cache_folder()

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}")
    return condition


def at_once(function, cases):
    """function(case) for each case, side by side; returns the results in order."""
    results = [None] * len(cases)

    def one(number):
        results[number] = function(cases[number])
    threads = [threading.Thread(target=one, args=(n,)) for n in range(len(cases))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def reap(process):
    """Kills process if it still runs, and waits for it: a scenario's
    process never outlives it, however the scenario ends."""
    if process.poll() is None:
        process.kill()
        process.wait()


def shape_of_dump(output):
    """Checks the exact bytes of one run; returns (location, 64 values)."""
    check(output.endswith(b"\r\n"), "output does not end with CR LF")
    lines = output.split(b"\r\n")[:-1]
    check(all(b"\r" not in line and b"\n" not in line for line in lines),
          "a line end other than CR LF")
    if not check(len(lines) == 17, f"{len(lines)} lines instead of 17: {output!r}"):
        return None, []
    location = LOCATION.match(lines[0])
    check(location is not None, f"location line {lines[0]!r}")
    values = []
    for number, line in enumerate(lines[1:], 1):
        check(len(line) == 36 and line.endswith(b" "), f"line {number} is {line!r}")
        check(DATA_LINE.match(line) is not None, f"line {number} is not four dwords: {line!r}")
        values += [int(v, 16) for v in line.split()]
    return tuple(int(g) for g in location.groups()) if location else None, values


def hex_dump(text):
    """The bytes of the first hex dump the shell printed in text: its rows
    from offset 0 on, one after another (the last may be short)."""
    data = bytearray()
    for match in HEX_ROW.finditer(text):
        if int(match.group(1), 16) == len(data):
            data += bytes.fromhex(match.group(2).replace(b"-", b" ").decode())
    return bytes(data)


def parse_shell_dump(text):
    """The 256 bytes of configuration space in the pci command's dump."""
    return hex_dump(text)[:256]


def described(machine_type, *, usb=False, files=None, image=None, firmware=None, **options):
    """The machine of machine_type with Debian's OVMF (or the firmware
    given), the drive holding files, or a copy of the disk image."""
    drive = disk.FatDrive(files=files) if files is not None else \
        disk.ImageDrive(image=image) if image is not None else None
    return describe(machine_type=machine_type, usb=usb, drive=drive,
                    firmware=firmware or ovmf.ovmf_flash(), **options)


@contextlib.contextmanager
def shell_at_prompt(machine_type, files):
    """The shell at fs0:'s prompt of the run command's VM, with files on its
    USB disk: restored when there is a saved VM, else booted."""
    with ovmf_runs.at_prompt(described(machine_type), files=files,
                             boot_timeout=BOOT_TIMEOUT) as (vm, shell):
        shell.timeout = COMMAND_TIMEOUT
        yield vm, shell


def shell_dump(shell, bus, device, function):
    """The 256 bytes the shell's own pci command shows for one function."""
    return parse_shell_dump(shell.run(f"pci {bus:02X} {device:02X} {function:02X}"))


def run_command_line(*flags, machine=None, image=None, arguments=None):
    """The run command (scripts/run without its build) with flags, on
    machine when given, for the image under test or another, with the
    arguments for the image after '--' when given."""
    command = [sys.executable, "-m", "quarnel.commands.run", "--image", image or options.image]
    if machine is not None:
        command += ["--machine", machine]
    command += flags
    return command + (["--", *arguments] if arguments is not None else [])


def tool_env(*, tmp=None, cache=None):
    """The run command's environment, with its temporary files in tmp and
    its saved VMs in cache when given."""
    env = dict(TOOL_ENV)
    if tmp is not None:
        env["TMPDIR"] = tmp
    if cache is not None:
        env["XDG_CACHE_HOME"] = cache
    return env


def without_first_run_note(error):
    """A run's standard error without the note a run says when it finds no
    saved VM: any test may be the first on the build's cache."""
    return error.removeprefix(f"run: {ovmf_runs.FIRST_RUN_NOTE}\n")


def run_tool(*flags, machine=None, image=None, arguments=None, tmp=None, cache=None,
             timeout=BOOT_TIMEOUT + 200, environment=None, **popen):
    """One run command to its end (see run_command_line and tool_env, which
    environment changes); returns (status, output, standard error as text)."""
    result = subprocess.run(run_command_line(*flags, machine=machine, image=image,
                                             arguments=arguments),
                            capture_output=True, timeout=timeout,
                            env=dict(tool_env(tmp=tmp, cache=cache), **(environment or {})),
                            **popen)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


def saved_vm(machine_type):
    """The cache entry of the build's saved VM of machine_type (Debian's OVMF,
    no other devices), made by a first run of the run command when there is
    none yet; scenarios at once wait for the one that makes it, so that
    their runs are warm, as a user's are after the first."""
    asked = described(machine_type, accel_name="auto")

    def entry():
        # The accelerator the run command's own runs choose now: the kept
        # probe's, corrected by a run whose KVM failed after the probe.
        chosen = accel.resolve(asked, root=BUILD_CACHE)
        return cache_key.entry_for(ovmf_runs.saved_machine(chosen), root=BUILD_CACHE)[0]
    root = entry().root
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, f"test-lock-{machine_type}"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        saved = entry()
        if not saved.usable():
            # auto, as a user runs it: a KVM that passes the probe and fails
            # later falls back to TCG rather than failing the run.
            status, _, error = run_tool("--accel", "auto", machine=machine_type,
                                        cache=os.path.dirname(BUILD_CACHE))
            saved = entry()
            if status != 0 or not saved.usable():
                raise Error(f"the first run on {machine_type} saved no VM in {saved.root} "
                            f"(exit status {status}): {error}")
    return saved


@contextlib.contextmanager
def own_cache(machine_type=None):
    """A cache folder of the scenario's own (for XDG_CACHE_HOME), removed
    after it: empty, or for a machine_type holding a copy of the build's
    saved VM of that type, as a first run leaves one (for the scenarios
    about what comes after it)."""
    entry = saved_vm(machine_type) if machine_type is not None else None
    folder = tempfile.mkdtemp(prefix="quarnel-test-cache-")
    try:
        if entry is not None:
            shutil.copytree(entry.folder,
                            os.path.join(folder, "quarnel", os.path.basename(entry.folder)))
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def built(name):
    """The path of a file the build made beside the image under test
    (Failing.efi, Mimic.efi, QuarnelBoot.efi)."""
    return os.path.join(os.path.dirname(options.image), name)


class Options:
    image = None   # path of the image under test
    decode = None  # path of the decode tool


options = Options()


def main(scenarios, *, warm=False):
    """Runs one scenario of scenarios (name -> (function, machine types),
    or (function, machine types, VMs it runs at once) when that is more
    than one); a function takes the image's bytes and the machine type.
    warm: the build's saved VM of the machine type is there first (see
    saved_vm)."""
    if sys.argv[1:] == ["--list"]:
        for name, (_, machines, *vms) in scenarios.items():
            for machine in machines:
                print(machine, name, *vms or [1])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("image")
    parser.add_argument("scenario", choices=sorted(scenarios))
    parser.add_argument("--machine", default="q35", choices=MACHINE_TYPES)
    parser.add_argument("--decode", help="the decode tool")
    parsed = parser.parse_args()
    options.image, options.decode = parsed.image, parsed.decode
    with open(parsed.image, "rb") as file:
        image = file.read()
    try:
        if warm:
            saved_vm(parsed.machine)
        scenarios[parsed.scenario][0](image, parsed.machine)
    except Error as error:
        failures.append(str(error))
        print(f"FAIL: {error}")
    if failures:
        sys.exit(1)
    print(f"ok: {parsed.scenario} on {parsed.machine}")
