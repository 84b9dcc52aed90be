# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Choosing QEMU's accelerator. KVM is much faster, but a KVM can start and
then fail on OVMF at once ("KVM internal error", after which QEMU waits for
ever), and QEMU's own fallback to TCG does not help then, because KVM itself
did start. So KVM is tried on the firmware first, for a second."""

import dataclasses
import os
import re
import select
import signal
import subprocess
import tempfile
import time

from . import children
from .errors import VmError

ACCELS = ("auto", "tcg", "kvm")
KVM_DEVICE = "/dev/kvm"
PROBE_SECONDS = 1.0
KVM_ERROR = re.compile(rb"KVM internal error[^\r\n]*")
# Under KVM, OVMF's first console byte comes within a few seconds (under TCG
# here, within five); a KVM that has shown nothing for this long is stuck.
KVM_SILENCE_SECONDS = 20


def kvm_failure(console, seconds=0.0):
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


def probe_kvm(command, seconds=PROBE_SECONDS):
    """Starts command (a QEMU command line with KVM, the serial console on
    standard output) for up to seconds; returns None when KVM ran the
    firmware without a failure, else what went wrong."""
    if not os.access(KVM_DEVICE, os.R_OK | os.W_OK):
        return f"{KVM_DEVICE} is missing or not accessible to this user"
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, process_group=0,
                               preexec_fn=children.die_with_parent())
    errors = b""
    try:
        deadline = time.monotonic() + seconds
        streams = [process.stdout, process.stderr]
        while streams:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select(streams, [], [], left)
            for stream in ready:
                chunk = os.read(stream.fileno(), 65536)
                if not chunk:
                    streams.remove(stream)
                elif stream is process.stdout:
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
        process.stdout.close()
        process.stderr.close()


def resolve(machine, report=None):
    """machine (a machine.Machine) with the accelerator to use: as asked,
    or for auto KVM when a second of the firmware under it runs and TCG
    otherwise. A KVM that cannot is an error for kvm. report, when given,
    is called with a line about the choice."""
    if machine.accel == "tcg":
        return machine
    with tempfile.TemporaryDirectory(prefix="quarnel-probe-") as folder:
        failure = probe_kvm(machine.probe_arguments(folder))
    if failure is None:
        if report is not None:
            report("accelerator: KVM (it started this firmware)")
        return dataclasses.replace(machine, accel="kvm")
    if machine.accel == "kvm":
        raise VmError(f"--accel kvm: {failure}; use --accel tcg (or auto, which falls back to "
                      "TCG)")
    if report is not None:
        report(f"accelerator: TCG, because KVM cannot be used: {failure}")
    return dataclasses.replace(machine, accel="tcg")
