# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The description of a VM: machine type, devices, firmware, memory,
accelerator, USB layout and drive. It alone turns into QEMU's arguments for
the machine; starting and watching QEMU is qemu.py's."""

import dataclasses
from typing import (Any, Callable, Dict, Iterable, List, Optional, Protocol, Tuple, Type, Union,
                    cast)
import os

from quarnel.images import disk
from quarnel.vm import accel, qemu_option
from quarnel.vm.console import Decoder
from quarnel.vm.qemu_args import QemuArguments
from quarnel.errors import ConsoleStop, KvmFailed, SetupError

MACHINE_TYPES = ("q35", "pc")
# Where the USB controller of a machine with usb sits, on both machine types:
# a fixed slot, so that a cold boot and a restored VM put it in one place.
USB_CONTROLLER_SLOT = 0x1D
USB_CONTROLLER = f"qemu-xhci,id=xhci,addr={USB_CONTROLLER_SLOT:#x}"
USB_DISK_PORT = "1"
USB_DISK_ID = "disk"
DRIVE_ID = "drive"
RAM_ID = "ram"

# What a Machine's drive may be.
Drive = Union[disk.FatDrive, disk.ImageDrive, disk.EmptyDrive]
# What console.Console takes as a stop: a function of the console so far and
# the seconds since the start, and the error to raise with its message.
ConsoleStopCheck = Tuple[Callable[[bytes, float], Optional[str]], Type[ConsoleStop]]


class Firmware(Protocol):
    """What a Machine needs of its firmware: the QEMU arguments it takes,
    the drive's controller, how its console reads, and what it keeps that
    a VM's owner may ask for. Each firmware is a class of its own module
    in quarnel.firmware, which makes it from user input and checks its
    files; describe() has it check the machine."""

    def check(self, machine: "Machine") -> None:
        """Raises SetupError when machine cannot run this firmware."""

    def machine_properties(self) -> List[str]:
        """What goes on -machine for this firmware, besides the type."""

    def layout(self) -> List[str]:
        """Further QEMU settings the firmware needs of the machine."""

    def drives(self, folder: str) -> List[str]:
        """QEMU's arguments for the firmware's own files in a VM whose files
        go in folder (copies made there)."""

    def store(self, folder: str) -> Optional[str]:
        """Where drives(folder) puts the VM's variable store; None: it keeps none."""

    def probe_files(self) -> Optional[Dict[str, str]]:
        """The files whose identity keys what the KVM probe found (by name);
        None: nothing is kept for this firmware."""

    def refusal(self, console: bytes, seconds: float) -> Optional[str]:
        """A message when the console shows the firmware will get nowhere."""

    def disk_devices(self, drive_id: str) -> Optional[List[str]]:
        """The drive's controller, when the firmware needs one of its own;
        None: the machine's usual disk."""

    def console_decoder(self) -> Optional[Decoder]:
        """What turns the serial console into the application's bytes; None: as it comes."""


@dataclasses.dataclass(frozen=True, kw_only=True)
class AttachedDisk:
    """A disk image used where it is (not copied), on a device of its own:
    device is the -device value, with {drive} for the drive's id."""

    path: str
    device: str
    read_only: bool = False
    format: str = "raw"  # qcow2 for an overlay over a disk that must not change


@dataclasses.dataclass(frozen=True, kw_only=True)
class RamFile:
    """The guest's RAM in a file rather than in QEMU's own memory, which the
    guest cannot tell. Shared, the RAM is the file ram in the VM's folder
    (Machine.ram_path): a save copies it, and the migration stream holds the
    devices alone. Not shared, the RAM starts as the file at path holds it
    (a saved VM's): mapped, not read, and the guest's writes stay in its
    QEMU."""

    shared: bool = False
    path: Optional[str] = None


@dataclasses.dataclass(frozen=True, kw_only=True)
class Machine:
    """A VM as asked for. Made from user input by describe(), which checks
    it; derived ones (dataclasses.replace) are checked already."""

    type: str = "q35"
    devices: Tuple[str, ...] = ()
    firmware: Firmware
    memory_mib: int = 256
    accel: str = "tcg"  # auto until accel.resolve() has chosen
    # usb: a USB controller, and the drive (if any) on a USB disk on it.
    usb: bool = False
    drive: Optional[Drive] = None
    attached: Tuple[AttachedDisk, ...] = ()  # after the drive
    ram: Optional[RamFile] = None  # None: QEMU's own memory
    # The user's own QEMU arguments, after all of ours (see qemu.Vm).
    qemu_args: QemuArguments = QemuArguments()

    def _base(self, accel_name: str) -> List[str]:
        """The machine and what its firmware needs of it, without devices."""
        machine = ",".join([self.type, *self.firmware.machine_properties(),
                            f"accel={accel_name}"])
        return ["-nodefaults", "-machine", machine, "-m", str(self.memory_mib),
                "-display", "none", "-nic", "none", *self.firmware.layout()]

    def layout(self) -> List[str]:
        """The VM's hardware as QEMU options: what the application can see,
        without the files of one run."""
        if self.accel not in ("tcg", "kvm"):
            raise SetupError(f"accelerator '{self.accel}' is not resolved; see accel.resolve")
        layout = self._base(self.accel)
        if self.usb:
            # The empty CD drive on the built-in IDE (pc) or SATA (q35)
            # controller holds a boot index also when no USB disk is in,
            # so that OVMF never tries network boot on an added card.
            layout += ["-device", USB_CONTROLLER,
                       "-drive", "if=none,id=nomedia,media=cdrom,readonly=on",
                       "-device", "ide-cd,drive=nomedia,bootindex=1"]
        for device in self.devices:
            layout += ["-device", device]
        return layout

    def disk_device(self, drive_id: str) -> str:
        """The -device value of the disk that holds the drive drive_id."""
        if self.usb:
            # Removable, as a USB stick is: a warm run changes its medium.
            return (f"usb-storage,id={USB_DISK_ID},drive={drive_id},bus=xhci.0,"
                    f"port={USB_DISK_PORT},removable=on")
        return f"ide-hd,drive={drive_id}"

    def drive_devices(self, drive_id: str) -> List[str]:
        """QEMU's -device arguments for the disk that holds the drive
        drive_id: the firmware's own controller, or else disk_device()."""
        own = self.firmware.disk_devices(drive_id)
        if own is not None:
            return own
        return ["-device", self.disk_device(drive_id) + ",bootindex=0"]

    def arguments(self, folder: str) -> List[str]:
        """QEMU's command line for this machine, its files (the variable
        store's copy, the drive) made in folder; without the console."""
        command = ["qemu-system-x86_64", *self.layout(), *self.firmware.drives(folder)]
        if self.drive is not None:
            path = self.drive_path(folder)
            self.drive.write(path)
            # An empty drive takes no format: QEMU refuses one without a file.
            medium = f",format=raw,file={qemu_option.value(path)}" if self.drive.has_medium else ""
            # With a boot index, OVMF boots this drive and its built-in shell
            # only: no network boot attempts on added network cards.
            command += ["-drive", f"if=none,id={DRIVE_ID}{medium}",
                        *self.drive_devices(DRIVE_ID)]
        if self.ram is not None:
            # A RamFile that is not shared names its file.
            path = self.ram_path(folder) if self.ram.shared else cast(str, self.ram.path)
            command += ["-object", f"memory-backend-file,id={RAM_ID},size={self.memory_mib}M,"
                                   f"mem-path={qemu_option.value(path)},"
                                   f"share={'on' if self.ram.shared else 'off'}",
                        "-machine", f"memory-backend={RAM_ID}"]
        for number, attached in enumerate(self.attached):
            drive_id = f"attached{number}"
            command += ["-drive", f"if=none,id={drive_id},format={attached.format},"
                                  f"file={qemu_option.value(attached.path)}" +
                        (",readonly=on" if attached.read_only else ""),
                        "-device", attached.device.format(drive=drive_id)]
        return command

    def probe_layout(self) -> List[str]:
        """The bare machine the KVM probe starts, without its files."""
        return self._base("kvm")

    def probe_arguments(self, folder: str) -> List[str]:
        """A command line for trying the firmware under KVM: the bare machine."""
        return ["qemu-system-x86_64", *self._base("kvm"), *self.firmware.drives(folder),
                "-serial", "stdio", "-monitor", "none"]

    @staticmethod
    def drive_path(folder: str) -> str:
        return os.path.join(folder, "drive.img")

    @staticmethod
    def ram_path(folder: str) -> str:
        """Where a VM with shared RamFile has its RAM, in its folder."""
        return os.path.join(folder, "ram")

    def migration_capabilities(self) -> List[Dict[str, Any]]:
        """QMP's migrate-set-capabilities list for saving or restoring this
        VM, the same on both sides: a RAM file's contents are not in the
        stream (QEMU skips shared RAM, and the stream says so)."""
        return [{"capability": "x-ignore-shared", "state": self.ram is not None}]

    def console_stops(self) -> List[ConsoleStopCheck]:
        """What on the console means this VM will get nowhere, as console.Console
        takes its stops: (function, error class) pairs."""
        stops: List[ConsoleStopCheck] = [(self.firmware.refusal, ConsoleStop)]
        if self.accel == "kvm":
            stops.append((accel.kvm_failure, KvmFailed))
        return stops


def describe(*, machine_type: str = "q35", devices: Iterable[str] = (), firmware: Firmware,
             accel_name: str = "tcg", usb: bool = False, drive: Optional[Drive] = None,
             qemu_args: Iterable[str] = ()) -> Machine:
    """The Machine for what a user asked for, checked once, here: the
    machine type, the accelerator, the firmware (made and its files checked
    by its own module) on this machine, and the user's own QEMU arguments
    (whose -m sets the memory)."""
    if machine_type not in MACHINE_TYPES:
        raise SetupError(f"unknown machine type '{machine_type}'; choose one of "
                         f"{', '.join(MACHINE_TYPES)}")
    if accel_name not in accel.ACCELS:
        raise SetupError(f"unknown accelerator '{accel_name}'; choose one of "
                         f"{', '.join(accel.ACCELS)}")
    extra = QemuArguments.parse(qemu_args)
    memory: Dict[str, Any] = {} if extra.memory_mib is None else {"memory_mib": extra.memory_mib}
    described = Machine(type=machine_type, devices=tuple(devices), firmware=firmware,
                        accel=accel_name, usb=usb, drive=drive, qemu_args=extra, **memory)
    firmware.check(described)
    return described
