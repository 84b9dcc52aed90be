# SPDX-License-Identifier: BSD-2-Clause-Patent
"""U-Boot as the UEFI firmware: Debian's ROM for QEMU x86-64 (UbootRom, a
machine.Firmware), the disks it sees, the line typed at its prompt to start
the UEFI Shell from the drive, and what its serial console shows (prompt,
countdown, statuses, failures).

U-Boot offers no PCI I/O protocol, so the image's not-found path runs in
real firmware there."""

import dataclasses
import os
import re
import struct
import zlib
from typing import Dict, List, Optional, Sequence

from quarnel.images.disk import REMOVABLE_MEDIA_PATH
from quarnel.vm.console import Decoder
from quarnel.vm.machine import Machine
from quarnel.errors import SetupError

PACKAGE = "u-boot-qemu"
ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"

# U-Boot runs on both machine types but always with its i440FX device tree:
# it never probes a device at slot 1 (on q35 the first free slot), so the
# disk's controller goes at a slot of its own.
DISK_SLOT = 5


class Disk:
    """A disk controller U-Boot has a driver for: the QEMU devices, and the
    U-Boot interface name and command that find the disk. It has none for
    xHCI ("No working controllers found")."""

    def __init__(self, *, interface: str, scan: str, devices: Sequence[str]) -> None:
        self.interface = interface
        self.scan = scan
        self.devices = devices  # format strings of {drive} and {slot}

    def qemu_args(self, drive_id: str) -> List[str]:
        args: List[str] = []
        for device in self.devices:
            args += ["-device", device.format(drive=drive_id, slot=f"0x{DISK_SLOT:x}")]
        return args


DISKS = {
    "virtio": Disk(interface="virtio", scan="virtio scan",
                   devices=["virtio-blk-pci,drive={drive},addr={slot}"]),
    "ahci": Disk(interface="scsi", scan="scsi scan",
                 devices=["ahci,id=uboot-ahci,addr={slot}",
                          "ide-hd,drive={drive},bus=uboot-ahci.0"]),
    "ehci": Disk(interface="usb", scan="usb start",
                 devices=["usb-ehci,id=uboot-ehci,addr={slot}",
                          "usb-storage,drive={drive},bus=uboot-ehci.0"]),
}
DEFAULT_DISK = "virtio"


# U-Boot's command line buffer holds 511 characters; a longer line is cut.
MAX_LINE = 511
# Where a run's drive holds the UEFI Shell that U-Boot starts: the default
# boot file, which no added file may be (drivefiles.FIRMWARE_FILES), so that
# none is taken for the shell, whatever the image and the added files are
# called.
SHELL_PATH = REMOVABLE_MEDIA_PATH
SHELL_OPTIONS = ("-nostartup", "-noversion", "-exit")
LOAD_ADDRESS = "${kernel_addr_r}"


def quote(word: str) -> str:
    """One word for U-Boot's command parser, taken literally. Inside single
    quotes it still reads a backslash as an escape ('p\\q' is "pq"), and a
    quote cannot be escaped there, so a quote is written outside them."""
    if any(ord(c) < 0x20 or ord(c) > 0x7e for c in word):
        raise SetupError(f"{word!r} has a character U-Boot's command line cannot take "
                         "(only printable ASCII)")
    return "'" + word.replace("\\", "\\\\").replace("'", "'\\''") + "'"


def boot_line(*, image: str, bootargs: Optional[str] = None, disk: str = DEFAULT_DISK) -> str:
    """The one line typed at U-Boot's prompt that loads image from the
    drive and starts it with bootefi, with bootargs as its load options
    (U-Boot hands them over as they are; the first word stands for the
    image's own name) or none, then resets, which ends QEMU. A failed step
    skips the rest up to the reset."""
    device = DISKS[disk]
    steps = [device.scan, f"load {device.interface} 0 {LOAD_ADDRESS} {quote(image)}"]
    if bootargs is not None:
        steps.append(f"setenv bootargs {quote(bootargs)}")
    line = " && ".join(steps + [f"bootefi {LOAD_ADDRESS}"]) + "; reset"
    if len(line) > MAX_LINE:
        raise SetupError(f"the U-Boot command line is {len(line)} characters long, but U-Boot "
                         f"takes at most {MAX_LINE}")
    return line


def command_line(*, script: str, shell: str, disk: str = DEFAULT_DISK) -> str:
    """The line for a run: the UEFI Shell from the drive (shell, its path
    there), running script.

    The image's arguments belong in the script, quoted for the shell there:
    after a script the status U-Boot shows is not the script's, so the
    script reports %lasterror% itself."""
    bootargs = " ".join([shell, *SHELL_OPTIONS, "fs0:\\" + script.replace("/", "\\")])
    return boot_line(image=shell, bootargs=bootargs, disk=disk)


# Any byte stops the countdown and is not kept as input.
STOP_KEY = b" "
AUTOBOOT = re.compile(rb"Hit any key to stop autoboot: +\d")
PROMPT = re.compile(rb"(?:^|\n)=> $")
# The patterns below match the console as it comes and as ConsoleDecoder
# gives it back, where U-Boot's own line ends are LF.
BOOTING = re.compile(rb"Booting /([^\r\n]*)\r?\n")
# The status is the EFI_STATUS without its error bit, in decimal; success
# prints no line.
APP_FAILED = re.compile(rb"## Application failed, r = (\d+)\r?\n")
LOAD_FAILED = re.compile(rb"Failed to load '([^'\r\n]*)'\r?\n")
NO_IMAGE = re.compile(rb"No UEFI binary known at (0x[0-9a-f]+)\r?\n")
RESETTING = re.compile(rb"resetting \.\.\.\r?\n")
# The first line of a boot: seen twice, the machine was reset (a truncated
# PE image does that) and QEMU would have ended under -no-reboot.
BANNER = re.compile(rb"U-Boot SPL \S+")

EFI_ERROR = 1 << 63


def failure(console: bytes) -> Optional[str]:
    """What went wrong when the console shows that U-Boot could not load or
    start an image from the drive, or the image ended (a run's shell ends
    only after its script's last marker); None otherwise."""
    for pattern, what in ((LOAD_FAILED, "U-Boot could not load an image from the drive"),
                          (NO_IMAGE, "U-Boot found no UEFI image to start"),
                          (APP_FAILED, "the image U-Boot started ended early")):
        match = pattern.search(console)
        if match is not None:
            line = match.group(0).decode(errors="replace").strip()
            return f"{what} ('{line}')"
    return None


def status(match: re.Match[bytes]) -> int:
    """The EFI_STATUS of an APP_FAILED match."""
    return EFI_ERROR | int(match.group(1))


class ConsoleDecoder:
    """U-Boot's serial console writes a CR before every LF, so the
    application's CR LF arrives as CR CR LF: this gives back the
    application's own bytes, fed in pieces as they come. A CR at the end
    of a piece waits for the next."""

    def __init__(self) -> None:
        self._held = b""

    def feed(self, data: bytes) -> bytes:
        data = self._held + data
        self._held = b""
        if data.endswith(b"\r"):
            data, self._held = data[:-1], b"\r"
        return data.replace(b"\r\n", b"\n")

    def flush(self) -> bytes:
        held, self._held = self._held, b""
        return held


def decode(data: bytes) -> bytes:
    """The application's own bytes from a whole piece of U-Boot's console."""
    decoder = ConsoleDecoder()
    return decoder.feed(data) + decoder.flush()


@dataclasses.dataclass(frozen=True, kw_only=True)
class UbootRom:
    """Debian's U-Boot for QEMU x86-64 as the machine's BIOS ROM. It keeps
    no variable store, sees the drive only on a controller it has a driver
    for, at a slot it probes, and writes a CR before every LF. Made by
    uboot_rom(), which checks the ROM."""

    rom: str = ROM
    disk: str = DEFAULT_DISK  # a key of DISKS

    def check(self, machine: Machine) -> None:
        if machine.usb:
            raise SetupError("U-Boot has no driver for the USB controller (xHCI)")

    def machine_properties(self) -> List[str]:
        return []

    def layout(self) -> List[str]:
        return []

    def drives(self, _folder: str) -> List[str]:
        return ["-bios", self.rom]

    def store(self, _folder: str) -> Optional[str]:
        return None

    def probe_files(self) -> Optional[Dict[str, str]]:
        return None  # KVM is tried only when asked for (kvm), and then every time

    def refusal(self, console: bytes, _seconds: float) -> Optional[str]:
        return failure(console)

    def disk_devices(self, drive_id: str) -> Optional[List[str]]:
        return DISKS[self.disk].qemu_args(drive_id)

    def console_decoder(self) -> Optional[Decoder]:
        return ConsoleDecoder()


def uboot_rom(*, rom: str = ROM, disk: str = DEFAULT_DISK) -> UbootRom:
    if not os.path.isfile(rom):
        raise SetupError(f"U-Boot ROM {rom} does not exist; install Debian's '{PACKAGE}' package")
    if disk not in DISKS:
        raise SetupError(f"U-Boot has no disk '{disk}'; choose one of {', '.join(DISKS)}")
    return UbootRom(rom=rom, disk=disk)


# U-Boot's legacy image header (include/image.h's layout, all big-endian):
# magic, header CRC, time, data size, load address, entry point, data CRC,
# then OS, architecture, type and compression bytes and a 32-byte name.
IMAGE_MAGIC = 0x27051956
IMAGE_HEADER = struct.Struct(">7I4B32s")
OS_LINUX, ARCH_X86, TYPE_SCRIPT, COMPRESSION_NONE = 5, 3, 6, 0


def boot_script(text: str, *, name: str = "quarnel") -> bytes:
    """A script for U-Boot's boot flow (boot.scr): what `mkimage -A x86 -O
    linux -T script -C none` makes of text, dated 0 so that it is the same
    each time. Its data is the list of the parts' sizes, ended by a zero,
    then the one part."""
    script = text.encode("ascii")
    data = struct.pack(">II", len(script), 0) + script
    fields = [IMAGE_MAGIC, 0, 0, len(data), 0, 0, zlib.crc32(data),
              OS_LINUX, ARCH_X86, TYPE_SCRIPT, COMPRESSION_NONE, name.encode("ascii")]
    unsigned = IMAGE_HEADER.pack(*fields)
    fields[1] = zlib.crc32(unsigned)
    return IMAGE_HEADER.pack(*fields) + data
