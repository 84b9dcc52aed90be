# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The user's own QEMU arguments (--qemu-arg), passed to QEMU as given after
the run command's. Each option is of one class:

- refused: it clashes with what the run command does itself (its console,
  its QMP, the machine, the accelerator, the firmware, its saved VMs), or it
  keeps QEMU from running the VM at all;
- cold: it attaches a file that the firmware reads at power-on (a disk, a
  kernel, a configuration), which a saved VM read when it was saved;
- neutral: it changes nothing the guest sees (a debugger's stub, QEMU's
  logs), so it goes with a warm run as with a cold one;
- keyed (all others): part of the saved VM's key, so that a warm run with
  them restores a VM saved with them.

QEMU's own rules are followed where they matter: an option may start with
one dash or two; one that takes a value takes the next argument whatever it
is; an argument that is no option names a disk image (as -hda)."""

import dataclasses
import re
from typing import Iterable, List, Optional, Sequence, Tuple, cast

from quarnel.errors import SetupError

REFUSED = "refused"
COLD = "cold"
NEUTRAL = "neutral"
KEYED = "keyed"

# QEMU 7.2's options that take a value (qemu-system-x86_64 -help); the
# others take none, and an option QEMU does not know it refuses itself.
WITH_VALUE = frozenset((
    "L", "D", "accel", "acpitable", "action", "add-fd", "append", "audio", "audiodev", "bios",
    "blockdev", "boot", "cdrom", "chardev", "chroot", "compat", "cpu", "d", "debugcon",
    "device", "dfilter", "display", "drive", "dtb", "dump-vmstate", "echr", "fda", "fdb",
    "fsdev", "fw_cfg", "gdb", "global", "hda", "hdb", "hdc", "hdd", "icount", "incoming",
    "initrd", "iscsi", "k", "kernel", "loadvm", "m", "machine", "M", "mem-path", "mon",
    "monitor", "msg", "mtdblock", "name", "net", "netdev", "nic", "numa", "object",
    "option-rom", "overcommit", "parallel", "pflash", "pidfile", "plugin", "qmp", "qmp-pretty",
    "readconfig", "rotate", "rtc", "runas", "sandbox", "sd", "seed", "serial", "set", "smbios",
    "smp", "spice", "tpmdev", "trace", "usbdevice", "uuid", "vga", "virtfs", "vnc",
    "watchdog-action", "xen-domid"))

_CONSOLE = "the serial console is the run command's: it reads the application's output there " \
           "(--verbose shows the whole console, --interactive puts it on your terminal)"
_MONITOR = "the run command drives QEMU through a QMP connection of its own " \
           "(--interactive gives you the monitor: Ctrl-A C)"
# option -> why it is refused, and which of our options does it instead.
REFUSALS = {
    "serial": _CONSOLE,
    "nographic": _CONSOLE,
    "display": "the VM has no display: -nodefaults gives it no graphics card, and its "
               "console is the serial one (--interactive puts it on your terminal)",
    "monitor": _MONITOR, "qmp": _MONITOR, "qmp-pretty": _MONITOR, "mon": _MONITOR,
    "daemonize": "the run command reads QEMU's console and waits for its end",
    "machine": "--machine picks the machine type, and the run command sets its properties",
    "M": "--machine picks the machine type, and the run command sets its properties",
    "accel": "--accel picks the accelerator", "enable-kvm": "--accel picks the accelerator",
    "bios": "--firmware, --firmware-code and --firmware-vars pick the firmware",
    "pflash": "--firmware, --firmware-code and --firmware-vars pick the firmware",
    "incoming": "warm runs restore the run command's own saved VM; --cold boots instead",
    "loadvm": "warm runs restore the run command's own saved VM; --cold boots instead",
    "snapshot": "the run's drive is a copy of its own already (--keep-drive keeps what the "
                "image wrote there)",
    "S": "it holds the VM before its first instruction until a debugger or the monitor "
         "lets it go on; --gdb holds the image at its entry point for gdb instead",
    "h": "QEMU would print its help and end instead of running the VM",
    "help": "QEMU would print its help and end instead of running the VM",
    "audio-help": "QEMU would print its help and end instead of running the VM",
    "version": "QEMU would print its version and end instead of running the VM",
    "preconfig": "QEMU would wait for QMP commands that the run command does not send",
}
_DISK = "it attaches a file that the firmware reads at power-on"
COLD_REASONS = {
    **{name: _DISK for name in ("drive", "blockdev", "hda", "hdb", "hdc", "hdd", "cdrom",
                                "fda", "fdb", "sd", "mtdblock", "kernel", "initrd", "append",
                                "dtb", "fw_cfg", "option-rom", "acpitable", "smbios",
                                "virtfs", "fsdev")},
    "readconfig": "it reads options from a file",
    "mem-path": "it puts the guest's RAM in files of its own",
}
NEUTRAL_OPTIONS = frozenset(("s", "gdb", "d", "D", "dfilter", "trace", "name", "msg",
                             "pidfile", "plugin"))
# The unit of a size in QEMU's -m, in MiB; without one, MiB.
SIZE = re.compile(r"([0-9]+)([KkMmGgTt]?)")
UNIT_MIB = {"": 1, "M": 1, "G": 1024, "T": 1024 * 1024}


def option_list(text: str) -> List[Tuple[Optional[str], str]]:
    """QEMU's KEY=VALUE,KEY=VALUE list as (key, value) pairs, a comma in a
    value written as two; an item without '=' has the key None."""
    items: List[str] = []
    current, index = "", 0
    while index < len(text):
        if text[index] == ",":
            if text[index + 1:index + 2] == ",":
                current += ","
                index += 2
                continue
            items.append(current)
            current = ""
        else:
            current += text[index]
        index += 1
    items.append(current)
    return [cast(Tuple[Optional[str], str], tuple(item.split("=", 1))) if "=" in item
            else (None, item) for item in items]


def memory_mib(value: str) -> int:
    """The RAM of -m's value ([size=]SIZE[,slots=N,maxmem=SIZE]) in MiB;
    SetupError unless it is a whole number of MiB, as the saved VM's RAM
    file is."""
    size = None
    for key, item in option_list(value):
        if key in (None, "size"):
            size = item
    match = SIZE.fullmatch(size or "")
    unit = match.group(2).upper() if match else ""
    if match is None or unit == "K" and int(match.group(1)) % 1024:
        raise SetupError(f"--qemu-arg: -m {value!r}: give the RAM as a whole number of MiB "
                         "(such as 1024, 1024M or 1G)")
    mib = int(match.group(1)) // 1024 if unit == "K" else int(match.group(1)) * UNIT_MIB[unit]
    if mib == 0:
        raise SetupError(f"--qemu-arg: -m {value!r}: the VM needs some RAM")
    return mib


@dataclasses.dataclass(frozen=True)
class Option:
    """One of QEMU's options in the user's arguments: its name without dashes
    (None for a disk image), its value if it takes one, and its class."""

    name: Optional[str]
    value: Optional[str]
    kind: str
    reason: str = ""


def _classify(name: Optional[str], value: Optional[str]) -> Option:
    if name is None:
        return Option(None, value, COLD, "an argument that is no option names a disk image "
                                         "(as -hda), which the firmware reads at power-on")
    if name == "drive" and value is not None and \
            any(key == "if" and item == "pflash" for key, item in option_list(value)):
        return Option("drive if=pflash", value, REFUSED, REFUSALS["pflash"])
    if name in REFUSALS:
        return Option(name, value, REFUSED, REFUSALS[name])
    if name in COLD_REASONS:
        return Option(name, value, COLD, COLD_REASONS[name])
    if name in NEUTRAL_OPTIONS:
        return Option(name, value, NEUTRAL)
    return Option(name, value, KEYED)


def options(arguments: Sequence[str]) -> List[Option]:
    """The Options of arguments, in order, as QEMU reads them; SetupError for
    an option whose value is missing."""
    found: List[Option] = []
    index = 0
    while index < len(arguments):
        argument = arguments[index]
        if not argument.startswith("-"):
            found.append(_classify(None, argument))
            index += 1
            continue
        name = argument[2:] if argument.startswith("--") else argument[1:]
        if name not in WITH_VALUE:
            found.append(_classify(name, None))
            index += 1
            continue
        if index + 1 >= len(arguments):
            raise SetupError(f"--qemu-arg: {argument} takes a value: give it as the next "
                             f"--qemu-arg (--qemu-arg={argument} --qemu-arg=VALUE)")
        found.append(_classify(name, arguments[index + 1]))
        index += 2
    return found


@dataclasses.dataclass(frozen=True)
class QemuArguments:
    """The user's QEMU arguments, checked: refused ones are a SetupError."""

    arguments: Tuple[str, ...] = ()
    cold_reason: Optional[str] = None  # why a saved VM cannot serve them, or None
    memory_mib: Optional[int] = None   # the RAM -m asks for, or None
    # what of them goes into the saved VM's key: (name, value) each
    keyed: Tuple[Tuple[Optional[str], ...], ...] = ()

    @classmethod
    def parse(cls, arguments: Iterable[str]) -> "QemuArguments":
        arguments = tuple(arguments)
        cold_reason: Optional[str] = None
        memory: Optional[int] = None
        keyed: List[List[Optional[str]]] = []
        for option in options(arguments):
            shown = "an argument" if option.name is None else f"-{option.name}"
            if option.kind == REFUSED:
                raise SetupError(f"--qemu-arg: {shown} cannot be used: {option.reason}")
            if option.kind == COLD and cold_reason is None:
                cold_reason = f"{shown if option.name else repr(option.value)}: {option.reason}"
            if option.name == "m":
                memory = memory_mib(cast(str, option.value))  # -m takes a value
            if option.kind != NEUTRAL:
                keyed.append([option.name, option.value])
        return cls(arguments, cold_reason, memory, tuple(map(tuple, keyed)))
