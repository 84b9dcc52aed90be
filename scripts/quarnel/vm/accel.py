# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Choosing QEMU's accelerator. KVM is much faster, but a KVM can start and
then fail on OVMF at once ("KVM internal error", after which QEMU waits for
ever), and QEMU's own fallback to TCG does not help then, because KVM itself
did start. So KVM is tried on the firmware first, for a second, and what
the probe found is kept (ProbeRecord) for as long as nothing that decides it
changes: the host's boot, QEMU's binary, the firmware files, /dev/kvm and
the machine."""

import dataclasses
import hashlib
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
from typing import IO, TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, cast

from quarnel import children
from quarnel.store import cache
from quarnel.errors import VmError
from quarnel.temporary import write_whole

if TYPE_CHECKING:
    from quarnel.vm.machine import Machine  # which imports this module

ACCELS = ("auto", "tcg", "kvm")
KVM_DEVICE = "/dev/kvm"
PROBE_SECONDS = 1.0
KVM_ERROR = re.compile(rb"KVM internal error[^\r\n]*")
# Under KVM, OVMF's first console byte comes within a few seconds (under TCG
# here, within five); a KVM that has shown nothing for this long is stuck.
KVM_SILENCE_SECONDS = 20


def kvm_failure(console: bytes, seconds: float = 0.0) -> Optional[str]:
    """A message when QEMU's output shows that KVM stopped the VM, or when
    there is none after seconds under KVM; None otherwise."""
    match = KVM_ERROR.search(console)
    if match is not None:
        return f"KVM cannot run this firmware ('{match.group(0).decode(errors='replace')}')"
    # The firmware's console starts with escape sequences; QEMU's own
    # warnings, on the same pipe, have none.
    if b"\x1b" not in console and seconds > KVM_SILENCE_SECONDS:
        return (f"KVM started this firmware, but it printed nothing in {KVM_SILENCE_SECONDS} s; "
                "run with --accel tcg")
    return None


def probe_kvm(command: List[str], seconds: float = PROBE_SECONDS) -> Optional[str]:
    """Starts command (a QEMU command line with KVM, the serial console on
    standard output) for up to seconds; returns None when KVM ran the
    firmware without a failure, else what went wrong."""
    if not os.access(KVM_DEVICE, os.R_OK | os.W_OK):
        return f"{KVM_DEVICE} is missing or not accessible to this user"
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, process_group=0,
                               preexec_fn=children.die_with_parent())
    # Pipes, as asked for above: never None.
    stdout, stderr = cast(IO[bytes], process.stdout), cast(IO[bytes], process.stderr)
    errors = b""
    try:
        deadline = time.monotonic() + seconds
        streams = [stdout, stderr]
        while streams:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select(streams, [], [], left)
            for stream in ready:
                chunk = os.read(stream.fileno(), 65536)
                if not chunk:
                    streams.remove(stream)
                elif stream is stdout:
                    # A first byte on the console: the firmware runs.
                    return None
                else:
                    errors += chunk
                    failure = kvm_failure(errors)
                    if failure is not None:
                        return failure
        if process.poll() is not None or not streams:
            process.wait(5)
            last = errors.decode(errors="replace").strip().splitlines()
            return f"QEMU ended with KVM: {last[-1] if last else f'status {process.returncode}'}"
        # A second without a word or a failure: still starting, as under KVM
        # the firmware takes a second or two to its first console byte.
        return None
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        stdout.close()
        stderr.close()


BOOT_ID = "/proc/sys/kernel/random/boot_id"
RECORD_NAME = "kvm-probe.json"
# Raise it when what a result means or how it is keyed changes.
RECORD_VERSION = 1
# Results kept (one per machine and firmware); the oldest go first.
RECORD_KEEP = 16


def _identity(path: str) -> List[object]:
    status = os.stat(path)
    return [os.path.realpath(path), status.st_size, status.st_mtime_ns, status.st_ino]


def probe_key(machine: "Machine") -> Optional[str]:
    """What decides whether KVM runs machine's firmware, as a hash; None
    when some of it cannot be told (then nothing is kept)."""
    qemu = shutil.which("qemu-system-x86_64")
    files = machine.firmware.probe_files()
    if qemu is None or files is None:
        return None
    try:
        with open(BOOT_ID, encoding="ascii") as file:
            boot = file.read().strip()
        kvm = os.stat(KVM_DEVICE)
        inputs = {"boot": boot, "qemu": _identity(qemu),
                  **{name: _identity(path) for name, path in files.items()},
                  "kvm": [kvm.st_rdev, kvm.st_mode, kvm.st_uid, kvm.st_gid, os.getuid(),
                          sorted(os.getgroups())],
                  "machine": machine.probe_layout(),
                  "qemu arguments": [list(option) for option in machine.qemu_args.keyed]}
    except (OSError, ValueError):
        return None
    return hashlib.sha256(json.dumps(inputs, sort_keys=True).encode()).hexdigest()[:32]


class ProbeRecord:
    """The probe's results in the cache folder (kvm-probe.json), by
    probe_key: None for a KVM that ran the firmware, else what went wrong.
    Written whole (a temporary file renamed into place); a record that is
    damaged or of another layout counts as empty, and is replaced."""

    def __init__(self, root: Optional[str] = None) -> None:
        self.path = os.path.join(root or cache.cache_folder(), RECORD_NAME)

    def _results(self) -> Dict[str, Dict[str, Any]]:
        try:
            with open(self.path, encoding="utf-8") as file:
                record = json.load(file)
        except (OSError, ValueError):
            return {}
        if not isinstance(record, dict) or record.get("version") != RECORD_VERSION or \
                not isinstance(record.get("results"), dict):
            return {}
        return {key: value for key, value in record["results"].items()
                if isinstance(value, dict) and isinstance(value.get("kvm"), bool) and
                (value["kvm"] or isinstance(value.get("failure"), str))}

    def get(self, key: str) -> Tuple[bool, Optional[str]]:
        """(True, failure) when a result is kept for key, else (False, None)."""
        result = self._results().get(key)
        if result is None:
            return False, None
        return True, None if result["kvm"] else result["failure"]

    def put(self, key: str, failure: Optional[str]) -> None:
        results = self._results()
        results.pop(key, None)
        results[key] = {"kvm": True} if failure is None else {"kvm": False, "failure": failure}
        kept = dict(list(results.items())[-RECORD_KEEP:])
        write_whole(self.path, json.dumps({"version": RECORD_VERSION, "results": kept},
                                          indent=1).encode(), what="kvm-probe")


def kvm_failed_later(machine: "Machine", failure: str, root: Optional[str] = None) -> None:
    """Corrects the kept result for machine (asked with auto) after KVM
    failed in a run that the probe (or its kept result) let it start:
    failure, a message, is what later runs are told."""
    key = probe_key(machine)
    if key is not None:
        ProbeRecord(root).put(key, failure)


def resolve(machine: "Machine", report: Optional[Callable[[str], None]] = None,
            root: Optional[str] = None) -> "Machine":
    """machine (a machine.Machine) with the accelerator to use: as asked,
    or for auto KVM when a second of the firmware under it runs and TCG
    otherwise, which a probe of this boot found out once (kept in root,
    default the user's cache folder). A KVM that cannot is an error for
    kvm, which always probes. report, when given, is called with a line
    about the choice."""
    if machine.accel == "tcg":
        return machine
    key = probe_key(machine) if machine.accel == "auto" and \
        os.access(KVM_DEVICE, os.R_OK | os.W_OK) else None
    record = ProbeRecord(root)
    kept, failure = record.get(key) if key is not None else (False, None)
    if not kept:
        with tempfile.TemporaryDirectory(prefix="quarnel-probe-") as folder:
            failure = probe_kvm(machine.probe_arguments(folder))
        if key is not None:
            record.put(key, failure)
    how = f" (found earlier in this boot; kept in {record.path})" if kept else ""
    if failure is None:
        if report is not None:
            report(f"accelerator: KVM (it started this firmware){how}")
        return dataclasses.replace(machine, accel="kvm")
    if machine.accel == "kvm":
        raise VmError(f"--accel kvm: {failure}; use --accel tcg (or auto, which falls back to "
                      "TCG)")
    if report is not None:
        report(f"accelerator: TCG, because KVM cannot be used: {failure}{how}")
    return dataclasses.replace(machine, accel="tcg")
