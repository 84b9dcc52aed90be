# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Files the tools make and check: FAT file systems in disk images, PE/COFF
images, and images signed for Secure Boot."""
