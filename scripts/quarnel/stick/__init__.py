# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The USB stick for real PCs: the disk image written to it, and booting
that image in a VM as a PC would."""
