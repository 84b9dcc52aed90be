# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The UEFI firmware a VM boots: one module per firmware, saying what QEMU
needs to run it, what drive it takes and what its console shows; OVMF's
variable store, and the UEFI Shell taken out of OVMF's code image."""
