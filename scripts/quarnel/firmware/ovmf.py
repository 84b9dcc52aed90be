# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Debian's x86-64 OVMF builds and what QEMU needs to run each: which
variable store goes with a code image, which machine types can run it, the
extra QEMU settings, and how to tell from the console that Secure Boot
refused what it was asked to start."""

import dataclasses
import os
import re
import shutil
from typing import Dict, List, Optional

from quarnel import inputs
from quarnel.vm import qemu_option
from quarnel.vm.console import Decoder, line_at
from quarnel.vm.machine import Machine
from quarnel.errors import SetupError

OVMF = "/usr/share/OVMF"
CODE_4M = os.path.join(OVMF, "OVMF_CODE_4M.fd")
VARS_4M = os.path.join(OVMF, "OVMF_VARS_4M.fd")


@dataclasses.dataclass(frozen=True)
class Build:
    name: str
    code: str           # the file name in Debian's ovmf package
    variables: str      # the variable store that goes with it (Secure Boot off)
    vars_size: int      # the size a matching variable store has
    secure_boot: bool   # built with Secure Boot: needs SMM, so q35 only
    disable_s3: bool    # hangs at start unless the chipset's S3 is switched off


BUILDS = (
    Build("4M", "OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", 540672, False, False),
    Build("2M", "OVMF_CODE.fd", "OVMF_VARS.fd", 131072, False, False),
    Build("4M Secure Boot", "OVMF_CODE_4M.secboot.fd", "OVMF_VARS_4M.fd", 540672, True, False),
    Build("2M Secure Boot", "OVMF_CODE.secboot.fd", "OVMF_VARS.fd", 131072, True, True),
)


def identify(code: str) -> Optional[Build]:
    """The build a code image is, by its name in the package (links such as
    OVMF_CODE_4M.ms.fd followed) or else by being a copy of one; None for a
    firmware we do not know, which then runs without extra settings."""
    name = os.path.basename(os.path.realpath(code))
    for build in BUILDS:
        if build.code == name:
            return build
    try:
        size = os.path.getsize(code)
        for build in BUILDS:
            known = os.path.join(OVMF, build.code)
            if os.path.isfile(known) and os.path.getsize(known) == size and \
                    _same_bytes(code, known):
                return build
    except OSError:
        pass
    return None


def _same_bytes(first: str, second: str) -> bool:
    with open(first, "rb") as a, open(second, "rb") as b:
        return a.read() == b.read()


def default_variables(code: str) -> str:
    """The variable store to use with a code image when none is named."""
    return _variables_for(identify(code))


def _variables_for(build: Optional[Build]) -> str:
    return VARS_4M if build is None else os.path.join(OVMF, build.variables)


def check_files(code: str, variables: str) -> None:
    for path, what in ((code, "OVMF code image"), (variables, "OVMF variable store")):
        inputs.check_readable_file(path, what, "a firmware file", missing="install Debian's "
                                   "'ovmf' package or name another file")


# What the console shows when Secure Boot refuses an image, and what to say.
# The firmware names the boot option it failed to load or start and why; a
# shell names what it could not run. Access Denied alone is also what a
# write-protected file gets, so only the firmware's line counts for it.
REFUSALS = (
    (re.compile(rb"failed to (?:load|start) Boot\w+ [^\r\n]*: "
                rb"(?:Security Violation|Access Denied)"),
     "Secure Boot is on and the firmware refused to start a boot option"),
    (re.compile(rb"Security Violation"), "Secure Boot is on and refused to start an image"),
)


@dataclasses.dataclass(frozen=True, kw_only=True)
class OvmfFlash:
    """OVMF as QEMU's two pflash drives: the code read-only, and a copy of
    the variable store made for each VM; a machine.Firmware. Made by
    ovmf_flash(), which checks the files."""

    code: str
    variables: str      # the store each VM starts from a copy of
    build: Optional[Build]  # identify(code); None for a firmware we do not know

    def with_variables(self, variables: str) -> "OvmfFlash":
        """The same firmware starting from another variable store (one saved
        after a boot, say)."""
        return dataclasses.replace(self, variables=variables)

    def check(self, machine: Machine) -> None:
        """Stops, before anything boots, a combination that cannot work."""
        build = self.build
        if build is None:
            return
        if build.secure_boot and machine.type != "q35":
            raise SetupError(f"{self.code} is OVMF's {build.name} build, which needs SMM and "
                             f"runs on --machine q35 only; on {machine.type} it hangs before "
                             "printing anything")
        size = os.path.getsize(self.variables)
        if size != build.vars_size:
            raise SetupError(f"variable store {self.variables} has {size} bytes, but OVMF's "
                             f"{build.name} build takes one of {build.vars_size} bytes, such as "
                             f"{_variables_for(build)}")

    def machine_properties(self) -> List[str]:
        return ["smm=on"] if self.build is not None and self.build.secure_boot else []

    def layout(self) -> List[str]:
        arguments: List[str] = []
        if self.build is not None and self.build.secure_boot:
            # The variable store is only writable from SMM.
            arguments += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        if self.build is not None and self.build.disable_s3:
            arguments += ["-global", "ICH9-LPC.disable_s3=1"]
        return arguments

    def drives(self, folder: str) -> List[str]:
        """The code, and a copy of the variable store made in folder."""
        store = self.store(folder)
        shutil.copyfile(self.variables, store)
        return ["-drive", f"if=pflash,format=raw,readonly=on,file={qemu_option.value(self.code)}",
                "-drive", f"if=pflash,format=raw,file={qemu_option.value(store)}"]

    def store(self, folder: str) -> str:
        return os.path.join(folder, "vars.fd")

    def probe_files(self) -> Optional[Dict[str, str]]:
        return {"code": self.code, "variables": self.variables}

    def refusal(self, console: bytes, _seconds: float) -> Optional[str]:
        """A message when the console shows that Secure Boot refused to
        start an image; None otherwise."""
        for pattern, message in REFUSALS:
            match = pattern.search(console)
            if match:
                return (f"{message} ('{line_at(console, match.start())}'); use a variable "
                        f"store with Secure Boot off, such as {_variables_for(self.build)} (on "
                        "a real machine: switch Secure Boot off in the firmware's setup)")
        return None

    def disk_devices(self, _drive_id: str) -> Optional[List[str]]:
        return None

    def console_decoder(self) -> Optional[Decoder]:
        return None


def ovmf_flash(*, code: str = CODE_4M, variables: Optional[str] = None) -> OvmfFlash:
    """The firmware a user named, its files checked: there and readable.
    Whether they go together, and with the machine, is check()'s, which
    machine.describe asks."""
    if variables is None:
        variables = default_variables(code)
    check_files(code, variables)
    return OvmfFlash(code=code, variables=variables, build=identify(code))
