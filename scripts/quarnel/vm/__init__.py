# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One QEMU VM: its description (the only source of QEMU's arguments), the
process that starts, watches and stops it, its serial console, QMP, the
terminal of --interactive, the accelerator and the user's own arguments."""
