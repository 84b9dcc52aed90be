# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Quarnel's tools around the image, in layers; each imports only from the
layers below it (scripts/lint imports checks this):

  commands/  the commands (run, usb-image, bench, try-stick): each parses its
             command line and calls the library
  stick/     the USB stick: its image, and booting it in a VM
  runs/      a run of the image: the run command's run and its table of
             firmwares, the drive's files, the shell script, the UEFI Shell on
             the console, warm and cold runs on OVMF, runs on U-Boot, --gdb
  firmware/  one module per firmware (OVMF, U-Boot), OVMF's variable store and
             the UEFI Shell taken out of it
  vm/        one QEMU: its description, its process, its console, QMP, the
             accelerator, the user's own QEMU arguments
  store/     the cache folder: saved VMs, remembered file hashes, console logs
  images/    files the tools make and check: FAT disk images, PE images,
             signatures
  (here)     what every layer uses: errors, exit statuses, signals, temporary
             names, the tree's paths, the version

Every module opens with a docstring that says what it is for."""
