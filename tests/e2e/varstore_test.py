#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""End-to-end tests of the variable store writer (quarnel.varstore): what
it writes into a copy of Debian's OVMF_VARS_4M.fd, OVMF reads back byte for
byte, as the UEFI Shell's dmpstore shows it.

Usage: see harness.py.
"""

import os
import re
import tempfile
import uuid

from harness import BOOT_TIMEOUT, COMMAND_TIMEOUT, check, described, hex_dump, main
from quarnel.firmware import ovmf, varstore  # harness puts scripts/ on the path
from quarnel.vm import qemu
from quarnel.runs.shell import Shell, power_off

TEST_VENDOR = uuid.UUID("0d2a6f1c-8b4e-4c57-9e3a-51b7c2d0e964")
# dmpstore's line before the dump: attributes, GUID:name, size.
HEADING = re.compile(rb"Variable (\S+) '([0-9A-F-]+):(\w+)' DataSize = 0x([0-9A-F]+)")


def scenario_dmpstore(image, machine):
    """A variable of every byte value (NV+BS+RT) and a MokList (NV+BS) in a
    copy of the store: the firmware reads both back, with their
    attributes."""
    certificate = b"\x30\x82\x01\xfc" + (bytes(range(256))[::-1] * 2)[:0x1FC]
    variables = [
        varstore.Variable("QuarnelTest", TEST_VENDOR, varstore.NON_VOLATILE
                          | varstore.BOOTSERVICE_ACCESS | varstore.RUNTIME_ACCESS,
                          bytes(range(256))),
        varstore.Variable("MokList", varstore.SHIM_LOCK_GUID, varstore.MOK_ATTRIBUTES,
                          varstore.SignatureLists.x509(certificate, varstore.SHIM_LOCK_GUID)),
    ]
    with tempfile.TemporaryDirectory() as folder:
        store = os.path.join(folder, "vars.fd")

        def change(store):
            for variable in variables:
                store.set(variable)

        varstore.write_changed_copy(ovmf.VARS_4M, store, change)
        with qemu.Vm(described(machine, files={"Quarnel.efi": image},
                               firmware=ovmf.ovmf_flash(variables=store))) as vm:
            shell = Shell(vm, COMMAND_TIMEOUT)
            shell.start(BOOT_TIMEOUT)
            for variable, attributes in zip(variables, (b"NV+RT+BS", b"NV+BS")):
                text = shell.run(f"dmpstore {variable.name} -guid {variable.vendor}")
                shown = hex_dump(text)  # the first variable's
                check(shown == variable.data,
                      f"dmpstore shows {variable.name} as {shown.hex()}, not "
                      f"{variable.data.hex()}: {text!r}")
                heading = HEADING.search(text)
                check(heading is not None and heading.groups() == (
                    attributes, str(variable.vendor).upper().encode(), variable.name.encode(),
                    f"{len(variable.data):X}".encode()),
                      f"dmpstore's heading for {variable.name}: {text[:200]!r}")
            power_off(vm)


SCENARIOS = {
    "dmpstore": (scenario_dmpstore, ("q35",)),
}

if __name__ == "__main__":
    main(SCENARIOS)
