#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of the stick as a PC boots it, with Secure Boot off, on
with the stick's certificate in db (own keys), and on with Microsoft's keys
through shim with the certificate as a MOK: through try-stick, each prints
the 17 lines and saves them on the stick, try-stick shows that file, and the
stick image stays as it was built. Under Secure Boot an unsigned and a
foreign-signed Quarnel.efi are refused and named by the launcher, with no
quarnel.txt saved; a shim stick whose key is not enrolled is refused by
shim, and its enrolment through MokManager's menus on the serial console
works. The keys are made for each scenario, in its temporary folder.

Usage: see harness.py.
"""

import dataclasses
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness import (BOOT_TIMEOUT, COMMAND_TIMEOUT, TOOL_ENV, at_once, check, main, reap,
                     shape_of_dump)
# harness puts scripts/ on the path
from quarnel.commands import try_stick
from quarnel.firmware import ovmf
from quarnel.images import disk, signing
from quarnel.stick import trial, usb_stick
from quarnel.vm import qemu
from stick_test import RETURNED, SAVED, STICK_OFFSET, WAITING, build_stick, mtools

LEAVE_QEMU = b"\x01x"  # Ctrl-A X on the serial console's multiplexer


def stick_for(folder, setup="off"):
    """A stick as usb-image writes it for setup (a key of trial.SETUPS),
    signed with a key made for it in folder unless Secure Boot is off;
    returns its path and the key pair's."""
    if setup == "off":
        return build_stick(folder), None
    pair = signing.new_pair(folder)
    flags = ["--sign-key", pair[0], "--sign-cert", pair[1]] + \
        (["--shim"] if setup == "shim" else [])
    return build_stick(folder, *flags), pair


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


class TriedStick:
    """try-stick on a stick image, its console read as it comes: it is left
    (Ctrl-A X) once the console shows until, as a user leaves it."""

    def __init__(self, stick, *flags, timeout=BOOT_TIMEOUT):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "quarnel.commands.try_stick", "--timeout", str(timeout), *flags,
             stick], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=TOOL_ENV)
        self.output = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while chunk := self.process.stdout.read1(65536):
            self.output += chunk

    def leave_after(self, until, timeout):
        """Waits for until on the console, then leaves QEMU; returns
        (exit status, console, what followed try-stick's banner, standard
        error), the banner's part None when there was none."""
        deadline = time.monotonic() + timeout
        while until.search(self.output) is None and self.process.poll() is None and \
                time.monotonic() < deadline:
            time.sleep(0.1)
        check(until.search(self.output) is not None,
              f"the console did not show {until.pattern!r}: {bytes(self.output[-2000:])!r}")
        try:
            self.process.stdin.write(LEAVE_QEMU)
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        return self.ended(COMMAND_TIMEOUT)

    def ended(self, timeout):
        """try-stick's end, within timeout seconds (killed after): (exit
        status, console, what followed try-stick's banner, standard error),
        the banner's part None when there was none."""
        try:
            self.process.wait(timeout)
            error = self.process.stderr.read()
        finally:
            reap(self.process)
        self.reader.join(10)
        console, banner, saved = bytes(self.output).partition(try_stick.FILE_BANNER.encode())
        return self.process.returncode, console, saved if banner else None, error.decode()


def application_output(console):
    """What the application printed, from console's start to the
    launcher's line after it."""
    returned = RETURNED.search(console)
    return console[:returned.start()] if returned else console


TIMEOUT = 60  # the launcher saves after about 10 s under TCG, 30 s on a loaded machine
STOPPED = f"try-stick: stopped the VM after {TIMEOUT} s (--timeout)\n"


def scenario_try_stick_timeout(image, machine_type):
    """try-stick left to its --timeout, not left by the user: QEMU is
    stopped so that what the run saved is on the overlay, and shown."""
    with tempfile.TemporaryDirectory() as folder:
        stick = build_stick(folder)
        tried = TriedStick(stick, timeout=TIMEOUT)
        tried.process.stdin.close()
        status, _, saved, error = tried.ended(TIMEOUT + COMMAND_TIMEOUT)
        check(status == 0 and error.endswith(STOPPED), f"try-stick exited {status}: {error!r}")
        shape_of_dump((saved or b"")[2:])


def try_stick_scenario(setup):
    def scenario(image, machine_type):
        with tempfile.TemporaryDirectory() as folder:
            stick, _ = stick_for(folder, setup)
            before = digest(stick)
            status, console, saved, error = TriedStick(
                stick, "--secure-boot", setup).leave_after(SAVED, BOOT_TIMEOUT)
            check(status == 0 and error == "", f"try-stick exited {status}: {error!r}")
            found = SAVED.search(console)
            shown = console[console.rfind(b"Found PCI controller", 0, found.start()):
                            found.start()] if found else b""
            shown = application_output(shown)
            shape_of_dump(shown)
            check(saved == b"\r\n" + shown, f"try-stick showed {saved!r}, the console {shown!r}")
            check(digest(stick) == before, "try-stick changed the stick image")
            check(disk.read_fat_file(stick, usb_stick.OUTPUT_NAME, STICK_OFFSET) is None,
                  f"the stick image holds a {usb_stick.OUTPUT_NAME}")
    scenario.__doc__ = (f"try-stick --secure-boot {setup} ({trial.SETUPS[setup].what}): the "
                        "run saves its 17 lines, try-stick shows the same bytes, and the stick "
                        "image has not changed.")
    return scenario


class Unwatched(ovmf.OvmfFlash):
    """OVMF whose Secure Boot refusals are what a scenario waits for, not
    the end of its VM."""

    def refusal(self, console, _seconds=0.0):
        return None


def stick_machine(stick, folder, setup, certificate):
    """try-stick's VM for the stick under setup, certificate enrolled (None:
    not), with refusals on the console left to the scenario."""
    described = trial.stick_machine(stick, folder, setup, certificate)
    flash = Unwatched(**{field.name: getattr(described.firmware, field.name)
                         for field in dataclasses.fields(described.firmware)})
    return dataclasses.replace(described, firmware=flash)


def der(cert):
    return subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                          capture_output=True, timeout=60).stdout


REFUSED = re.compile(rb"Quarnel\.efi was refused \((Security Violation|Access Denied)\): it is "
                     rb"not signed by a key this machine trusts\.\r\n([^\r\n]*)")
# Who looked for the signer, by setup.
SIGNER_SOUGHT = {"own": b"Secure Boot is on and its signer is not in the firmware's db.",
                 "shim": b"shim looked for its signer in the MOK list and in db."}


def refused_scenario(setup):
    def scenario(image, machine_type):
        with tempfile.TemporaryDirectory() as folder:
            stick, (key, cert) = stick_for(folder, setup)
            other = signing.new_pair(folder, "foreign")
            foreign = signing.Signer(*other).sign(image, "Quarnel.efi")
            sticks = []
            for name, data in (("unsigned", image), ("foreign-signed", foreign)):
                copy = os.path.join(folder, f"{name}.img")
                shutil.copyfile(stick, copy)
                mtools(folder, copy, ["mcopy", "-o"], data, usb_stick.APPLICATION_PATH)
                sticks.append((name, copy))

            def boot(case):
                name, copy = case
                vm_folder = os.path.join(folder, name)
                os.mkdir(vm_folder)
                with qemu.Vm(stick_machine(copy, vm_folder, trial.SETUPS[setup],
                                           der(cert))) as vm:
                    refused = vm.console.wait_for(REFUSED, f"the launcher's refusal of the "
                                                  f"{name} Quarnel.efi", BOOT_TIMEOUT)
                    vm.console.wait_for(WAITING, "the launcher's wait", COMMAND_TIMEOUT,
                                        start=refused.end())
                    vm.stop()  # the overlay whole, as QEMU leaves it
                    console = bytes(vm.console[:])
                    overlay = vm.machine.attached[0].path
                return REFUSED.search(console), console, trial.saved_file(overlay, vm_folder)
            for (name, _), (refused, console, saved) in zip(sticks, at_once(boot, sticks)):
                check(refused.group(2).startswith(SIGNER_SOUGHT[setup]),
                      f"{name}: the launcher said {refused.group(0)!r}")
                check(b"Found PCI controller" not in console, f"{name}: Quarnel.efi ran")
                check(saved is None, f"{name}: {usb_stick.OUTPUT_NAME} was saved: {saved!r}")
    scenario.__doc__ = (f"{trial.SETUPS[setup].what}: an unsigned and a foreign-signed "
                        "Quarnel.efi (2 VMs at once) are refused, the launcher names why, and "
                        "no quarnel.txt is saved.")
    return scenario


SHIM_REFUSAL = re.compile(rb"Verification failed: \(0x1A\) Security Violation")
DOWN, ENTER = "\x1b[B", "\r"  # the serial console's keys, as a VT100 sends them
# MokManager's screens, each as (what it shows when it waits, the keys that
# take the next step); the file list's keys depend on the files' order.
ENROLMENT = [
    (rb"Press any key to perform MOK management", ENTER),
    (rb"Enroll hash from disk", DOWN + ENTER),  # "Enroll key from disk"
    (rb"QUARNEL", ENTER),  # the stick's volume
    (re.escape(usb_stick.CERT_PATH.encode()), None),
    (rb"Continue", DOWN + ENTER),
    (rb"Yes", DOWN + ENTER),
    (rb"Reboot", ENTER),
]
FILE_NAME = re.compile(rb"[A-Za-z0-9_.-]+/?")
# The last line of the file list's heading.
LIST_HEADING = b"Remember to make sure it is a genuine key before Enrolling it"


def file_keys(screen):
    """The keys that move MokManager's file list, drawn on screen, from
    its first entry to the certificate."""
    listing = screen[screen.rfind(LIST_HEADING) + len(LIST_HEADING):]
    listing = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b" ", listing)
    names = []
    for name in FILE_NAME.findall(listing):
        if name not in names:
            names.append(name)
    return DOWN * names.index(usb_stick.CERT_PATH.encode()) + ENTER


def scenario_shim_mok_enrolment(image, machine_type):
    """A shim stick on a PC with Microsoft's keys: shim refuses the stick's
    image, signed by a key it does not know, and starts MokManager, through
    whose menus on the serial console the stick's certificate is enrolled;
    after the reboot shim starts the image without a word."""
    shim = trial.SETUPS["shim"]
    with tempfile.TemporaryDirectory() as folder:
        stick, (key, cert) = stick_for(folder, "shim")
        enrolled = os.path.join(folder, "enrolled-vars.fd")
        with qemu.Vm(stick_machine(stick, folder, shim, None)) as vm:
            refused = vm.console.wait_for(SHIM_REFUSAL, "shim's refusal", BOOT_TIMEOUT)
            vm.send(ENTER)  # shim's box waits for its OK
            position = refused.end()
            for shown, keys in ENROLMENT:
                # The whole screen is drawn before MokManager reads a key.
                match = vm.console.wait_for(re.compile(shown), f"MokManager: {shown!r}",
                                            COMMAND_TIMEOUT, start=position)
                if keys is None:
                    keys = file_keys(bytes(vm.console[position:match.end()]))
                time.sleep(1)
                position = len(vm.console[:])
                vm.send(keys)
            vm.wait_exit("MokManager's reboot", COMMAND_TIMEOUT)  # QEMU ends at a reset
            shutil.copyfile(vm.variables_copy, enrolled)
        with open(enrolled, "rb") as file:
            check(der(cert) in file.read(), "MokManager wrote no MokList with the certificate")
        # The next boot from the variables MokManager left.
        again = dataclasses.replace(shim, variables=enrolled)
        with qemu.Vm(stick_machine(stick, folder, again, None)) as vm:
            saved = vm.console.wait_for(SAVED, "the launcher's run after the enrolment",
                                        BOOT_TIMEOUT)
            console = bytes(vm.console[:saved.start()])
        check(SHIM_REFUSAL.search(console) is None, f"shim refused again: {console[-500:]!r}")
        shape_of_dump(application_output(console[console.find(b"Found PCI controller"):]))


SCENARIOS = {"shim_mok_enrolment": (scenario_shim_mok_enrolment, ("q35",)),
             "try_stick_timeout": (scenario_try_stick_timeout, ("q35",))}
for name in trial.SETUPS:
    SCENARIOS[f"try_stick_{name}"] = (try_stick_scenario(name), ("q35",))
for name in ("own", "shim"):
    SCENARIOS[f"signed_stick_refused_{name}"] = (refused_scenario(name), ("q35",), 2)

if __name__ == "__main__":
    main(SCENARIOS)
