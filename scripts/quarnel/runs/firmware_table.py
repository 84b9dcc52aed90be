# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmwares the run command takes, by their --firmware name: one row
each (an image_run.FirmwareChoice), naming how the firmware is made from
the options and how its runs go, both in its runs module. The first is the
default. A new firmware is a row here (docs/run-command.md, "Adding a
firmware")."""

from typing import Dict

from quarnel.firmware import uboot
from quarnel.runs import ovmf_runs, uboot_runs
from quarnel.runs.image_run import FirmwareChoice

FIRMWARES: Dict[str, FirmwareChoice] = {choice.name: choice for choice in (
    FirmwareChoice(name="ovmf", title="OVMF", help="OVMF", firmware=ovmf_runs.firmware_for,
                   run=ovmf_runs.run_one,
                   probes_kvm=True, warm=True, interactive=ovmf_runs.interactive),
    # U-Boot is done in a second under TCG: KVM is not worth its probe.
    FirmwareChoice(name="u-boot", title="U-Boot's UEFI",
                   help="U-Boot's ROM (u-boot; no PCI I/O, always a cold boot under TCG)",
                   firmware=uboot_runs.firmware_for,
                   own_files=(uboot.SHELL_PATH,), run=uboot_runs.run_one,
                   probes_kvm=False, warm=False),
)}
DEFAULT = next(iter(FIRMWARES))
