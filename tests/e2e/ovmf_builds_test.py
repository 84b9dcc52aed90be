#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of the firmware builds users have: the run command runs
each of Debian's OVMF builds, refuses combinations that cannot work, and
names Secure Boot when the firmware refuses the shell (and the stick's
unsigned launcher).

Usage: see harness.py.
"""

import os
import tempfile

from harness import BOOT_TIMEOUT, check, described, main, run_tool, shape_of_dump
from stick_test import USB_BOOT, build_stick
from quarnel.firmware import ovmf  # harness puts scripts/ on the path
from quarnel.vm import qemu
from quarnel.errors import VmError

OVMF = "/usr/share/OVMF"

# Debian's builds that run a shell: the code image, the variable store to
# name (None: the run command's default for that code image).
BUILDS = {
    "ovmf_2m": ("OVMF_CODE.fd", None, ("q35", "pc")),
    "ovmf_4m_secboot": ("OVMF_CODE_4M.secboot.fd", "OVMF_VARS_4M.fd", ("q35",)),
    "ovmf_2m_secboot": ("OVMF_CODE.secboot.fd", "OVMF_VARS.fd", ("q35",)),
}


def build_scenario(code, variables):
    def scenario(image, machine):
        arguments = ["--firmware-code", os.path.join(OVMF, code)]
        if variables is not None:
            arguments += ["--firmware-vars", os.path.join(OVMF, variables)]
        # A cache of its own: the VM this first run saves is of no use to
        # other tests, and in the build's cache it would push theirs out.
        with tempfile.TemporaryDirectory(prefix="quarnel-test-cache-") as cache:
            status, output, error = run_tool(*arguments, machine=machine, cache=cache)
        check(status == 0, f"run {' '.join(arguments)} exited {status}: {error}")
        location, _ = shape_of_dump(output)
        check(location == (0, 0, 0), f"first controller is {location}, expected the host bridge")
    scenario.__doc__ = (f"The run command with {code}, Secure Boot off: a first run, which "
                        "saves a VM.")
    return scenario


# Combinations the run command refuses before anything boots.
REFUSED = [
    (["--machine", "pc", "--firmware-code", f"{OVMF}/OVMF_CODE_4M.secboot.fd"],
     "runs on --machine q35 only"),
    (["--machine", "pc", "--firmware-code", f"{OVMF}/OVMF_CODE_4M.ms.fd"],
     "runs on --machine q35 only"),
    (["--firmware-code", f"{OVMF}/OVMF_CODE.fd", "--firmware-vars", f"{OVMF}/OVMF_VARS_4M.fd"],
     f"takes one of 131072 bytes, such as {OVMF}/OVMF_VARS.fd"),
    (["--firmware-code", f"{OVMF}/OVMF_CODE_4M.fd", "--firmware-vars", f"{OVMF}/OVMF_VARS.fd"],
     f"takes one of 540672 bytes, such as {OVMF}/OVMF_VARS_4M.fd"),
]


def scenario_refused(image, machine):
    """Firmware that cannot work on the machine asked for is an error before
    booting, not a silent hang."""
    for arguments, expected in REFUSED:
        status, output, error = run_tool(*arguments, timeout=60)
        check(status == 100 and expected in error and not output,
              f"run {' '.join(arguments)}: exit {status}, {error!r} lacks {expected!r}")


def scenario_secure_boot_on(image, machine):
    """With Secure Boot on in the variable store, the firmware's refusal of
    the built-in shell stops the run at once and names Secure Boot; the
    stick's unsigned launcher is refused by the firmware and runs nothing."""
    arguments = ["--firmware-code", f"{OVMF}/OVMF_CODE_4M.secboot.fd",
                 "--firmware-vars", f"{OVMF}/OVMF_VARS_4M.ms.fd"]
    status, output, error = run_tool(*arguments)
    check(status == 101 and "Secure Boot is on" in error and "Security Violation" in error,
          f"run with Secure Boot on: exit {status}, {error!r}")
    check("stuck" not in error, f"the run waited for its limit: {error!r}")
    with tempfile.TemporaryDirectory() as folder:
        stick = build_stick(folder)
        try:
            snakeoil = ovmf.ovmf_flash(code=f"{OVMF}/OVMF_CODE_4M.snakeoil.fd",
                                       variables=f"{OVMF}/OVMF_VARS_4M.snakeoil.fd")
            with qemu.Vm(described(machine, usb=True, image=stick, firmware=snakeoil)) as vm:
                vm.console.wait_for(USB_BOOT, "the firmware's boot of the stick", BOOT_TIMEOUT)
                check(False, "the unsigned launcher started with Secure Boot on")
        except VmError as refused:
            message = str(refused)
            check("Secure Boot is on" in message and "USB HARDDRIVE" in message and
                  "Access Denied" in message, f"the stick under Secure Boot: {message}")


SCENARIOS = {
    "ovmf_refused": (scenario_refused, ("q35",)),
    "ovmf_secure_boot_on": (scenario_secure_boot_on, ("q35",)),
}
for name, (code, variables, machines) in BUILDS.items():
    SCENARIOS[name] = (build_scenario(code, variables), machines)

if __name__ == "__main__":
    main(SCENARIOS)
