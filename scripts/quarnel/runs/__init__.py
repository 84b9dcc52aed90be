# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A run of the image in a VM: the run command's run and the firmwares it
chooses from (image_run, firmware_table), the files on its drive, the marked
shell script that runs it, the UEFI Shell on the console that reads the runs
back, warm and cold runs on OVMF, runs on U-Boot, and --gdb."""
