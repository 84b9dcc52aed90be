# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Quarnel's tools around the image: disk images, UEFI Shell scripts, the QEMU
VM, the shell session on its console, and the commands built on them."""
