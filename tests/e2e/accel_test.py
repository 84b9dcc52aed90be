#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of the run command's choice of accelerator: it picks
one that can run the firmware, at once.

Usage: see harness.py.
"""

import subprocess
import threading
import time

from harness import (BOOT_TIMEOUT, check, main, reap, run_command_line, run_tool,
                     shape_of_dump, tool_env)


def scenario_accel(image, machine):
    """--accel kvm either runs or fails within seconds with the reason, and
    --accel auto then takes the same accelerator, deciding at once."""
    started = time.monotonic()
    kvm_status, _, kvm_error = run_tool("--accel", "kvm", machine=machine)
    kvm_seconds = time.monotonic() - started
    kvm_works = kvm_status == 0
    if not kvm_works:
        check(kvm_status == 101 and "--accel kvm:" in kvm_error and "KVM" in kvm_error,
              f"--accel kvm: exit {kvm_status}, {kvm_error!r}")
        check(kvm_seconds < 30, f"--accel kvm took {kvm_seconds:.1f} s to fail")

    process = subprocess.Popen(run_command_line("--accel", "auto", "--verbose", machine=machine),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tool_env())
    chosen = []
    started = time.monotonic()

    def watch():
        for line in process.stderr:
            if line.startswith(b"run: accelerator:") and not chosen:
                chosen.append((line.decode(errors="replace").strip(),
                               time.monotonic() - started))
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        output = process.stdout.read()
        process.wait(BOOT_TIMEOUT + 200)
    finally:
        reap(process)
    watcher.join(10)
    check(process.returncode == 0, f"--accel auto exited {process.returncode}")
    shape_of_dump(output)
    if check(chosen, "--accel auto --verbose did not say which accelerator it chose"):
        line, seconds = chosen[0]
        expected = "accelerator: KVM" if kvm_works else "accelerator: TCG, because KVM"
        check(expected in line, f"--accel auto said {line!r}; --accel kvm exited {kvm_status}")
        check(seconds < 10, f"--accel auto took {seconds:.1f} s to choose")
        print(f"{line} (after {seconds:.2f} s)")


SCENARIOS = {
    "accel": (scenario_accel, ("q35",)),
}

if __name__ == "__main__":
    main(SCENARIOS)
