#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs Quarnel.efi in the UEFI Shell of a headless QEMU VM with the
firmware --firmware names (runs.firmware_table) and prints what the
application printed, nothing else. What it runs and how is
runs.image_run's; this parses the options and prints.

Exit status: 0 when the application returned EFI_SUCCESS; 1..98 the low byte
of its EFI status, 99 for any other failing status (the full status is on
standard error); 100 for a bad option or a missing file; 101 when the VM
failed or ran out of time (or KVM failed under --accel kvm); 102 when the
shell could not run the image or ended the startup script before its end;
128 plus the number of the signal (SIGINT 130, SIGTERM 143, SIGHUP 129)
that ended the run."""

import argparse
import math
import os
import shlex
import sys
from typing import List, NoReturn

from quarnel import paths, stopping, usage, version
from quarnel.firmware import ovmf
from quarnel.images import pe
from quarnel.runs import firmware_table, gdb, image_run, nsh
from quarnel.vm import accel, machine
from quarnel.errors import CommandRefused, Error, SetupError
from quarnel.notes import say

USAGE_ERROR = usage.USAGE_ERROR
VM_ERROR = 101
NOT_RUN = 102
# The highest low byte an application's status is shown with; anything above
# (or a failing status whose low byte is 0) is shown as OTHER_STATUS, so it
# never reads as one of the codes above or as a signal's.
HIGHEST_LOW_BYTE = 98
OTHER_STATUS = 99

# The error codes of the UEFI Specification, Appendix D, by their low byte.
EFI_ERRORS = {
    1: "EFI_LOAD_ERROR", 2: "EFI_INVALID_PARAMETER", 3: "EFI_UNSUPPORTED",
    4: "EFI_BAD_BUFFER_SIZE", 5: "EFI_BUFFER_TOO_SMALL", 6: "EFI_NOT_READY",
    7: "EFI_DEVICE_ERROR", 8: "EFI_WRITE_PROTECTED", 9: "EFI_OUT_OF_RESOURCES",
    10: "EFI_VOLUME_CORRUPTED", 11: "EFI_VOLUME_FULL", 12: "EFI_NO_MEDIA",
    13: "EFI_MEDIA_CHANGED", 14: "EFI_NOT_FOUND", 15: "EFI_ACCESS_DENIED",
    16: "EFI_NO_RESPONSE", 17: "EFI_NO_MAPPING", 18: "EFI_TIMEOUT", 19: "EFI_NOT_STARTED",
    20: "EFI_ALREADY_STARTED", 21: "EFI_ABORTED", 22: "EFI_ICMP_ERROR", 23: "EFI_TFTP_ERROR",
    24: "EFI_PROTOCOL_ERROR", 25: "EFI_INCOMPATIBLE_VERSION", 26: "EFI_SECURITY_VIOLATION",
    27: "EFI_CRC_ERROR", 28: "EFI_END_OF_MEDIA", 31: "EFI_END_OF_FILE",
    32: "EFI_INVALID_LANGUAGE", 33: "EFI_COMPROMISED_DATA", 35: "EFI_HTTP_ERROR",
}
# The warning codes, Appendix D too: the same low values without the top bit.
EFI_WARNINGS = {
    1: "EFI_WARN_UNKNOWN_GLYPH", 2: "EFI_WARN_DELETE_FAILURE", 3: "EFI_WARN_WRITE_FAILURE",
    4: "EFI_WARN_BUFFER_TOO_SMALL", 5: "EFI_WARN_STALE_DATA", 6: "EFI_WARN_FILE_SYSTEM",
    7: "EFI_WARN_RESET_REQUIRED",
}
ERROR_BIT = 1 << 63


class Parser(usage.Parser):
    """The run command's notes say a bad command line in a line of their own."""

    def error(self, message: str) -> NoReturn:
        if message.startswith("argument --qemu-arg: expected one argument"):
            message += " (one that starts with '-' goes after '=': --qemu-arg=-m)"
        say(f"{message}; see 'scripts/run --help'")
        sys.exit(USAGE_ERROR)


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"'{text}' is not a positive finite number of seconds")
    return value


def parse(argv: List[str]) -> image_run.RunOptions:
    if "--" in argv:
        split = argv.index("--")
        options, app_arguments = argv[:split], argv[split + 1:]
    else:
        options, app_arguments = argv, []
    firmwares = ", or ".join(f"{choice.title} with --firmware {choice.name}"
                             if choice.name != firmware_table.DEFAULT else choice.title
                             for choice in firmware_table.FIRMWARES.values())
    parser = Parser(
        prog="scripts/run", usage="scripts/run [options] [-- arguments for Quarnel.efi]",
        description=f"Builds Quarnel.efi, runs it in the UEFI Shell of a QEMU VM ({firmwares}) "
                    "and prints its output.",
        epilog=__doc__.split("\n\n", 1)[1])
    add_run_options(parser)
    add_firmware_options(parser)
    args, unknown = parser.parse_known_args(options)
    if unknown:
        words = [word for word in unknown if not word.startswith("-")]
        if words == unknown:  # no option: arguments meant for the image
            parser.error(f"unrecognized arguments: {' '.join(unknown)}; the image's arguments "
                         f"go after '--': scripts/run [options] -- {shlex.join(unknown)}")
        parser.error(f"unrecognized arguments: {' '.join(unknown)}")
    if args.firmware_vars is None:
        args.firmware_vars = ovmf.default_variables(args.firmware_code)
    return image_run.RunOptions(arguments=app_arguments, **vars(args))


def add_run_options(parser: Parser) -> None:
    """The options of the VM's hardware and drive, and of how the run goes."""
    parser.add_argument("--version", action=version.VersionAction)
    parser.add_argument("--machine", default="q35", choices=machine.MACHINE_TYPES,
                        help="QEMU machine type (default: q35)")
    parser.add_argument("--device", action="append", default=[], metavar="DEVICE",
                        help="add a QEMU device to the bus, e.g. --device e1000 (repeatable); "
                             "Quarnel's output stays the first controller's (the host bridge): "
                             "the device shows in the shell's pci under --interactive")
    parser.add_argument("--qemu-arg", action="append", default=[], metavar="ARG",
                        help="pass ARG to QEMU after the run command's own arguments, one "
                             "argument each, in order: --qemu-arg=-m --qemu-arg=1G (repeatable; "
                             "see docs/run-command.md for those it refuses or boots cold for)")
    parser.add_argument("--cold", action="store_true",
                        help="boot the firmware instead of restoring the saved VM")
    parser.add_argument("--interactive", action="store_true",
                        help="leave me in the UEFI Shell with the image's drive as fs0: "
                             "(typed Latin-1 characters reach it as typed, others as '?'; its "
                             "screen shows ASCII only)")
    parser.add_argument("--verbose", action="store_true",
                        help="show the whole console on standard error as it comes")
    parser.add_argument("--image", default=paths.IMAGE,
                        help="the image to run; it goes on the drive under its own file name")
    parser.add_argument("--add-file", action="append", default=[], metavar="HOST[:PATH]",
                        help="put the file HOST on the image's drive at PATH (relative to its "
                             "root, '/' or '\\' between folders; a PATH ending in one names a "
                             "folder; default: HOST's name at the root); the last ':' starts "
                             "PATH (repeatable)")
    parser.add_argument("--keep-drive", metavar="DIR",
                        help="after the run, copy every file on the drive (those the image or "
                             "the shell wrote too) into DIR, a new or empty folder")


def add_firmware_options(parser: Parser) -> None:
    """The options of the firmware, the accelerator, the limits and gdb."""
    helps = ", or ".join(choice.help for choice in firmware_table.FIRMWARES.values())
    parser.add_argument("--firmware", default=firmware_table.DEFAULT,
                        choices=firmware_table.FIRMWARES,
                        help=f"the UEFI firmware: {helps} (default: {firmware_table.DEFAULT})")
    parser.add_argument("--firmware-code", default=ovmf.CODE_4M, metavar="FILE",
                        help=f"OVMF code image (default: {ovmf.CODE_4M})")
    parser.add_argument("--firmware-vars", metavar="FILE",
                        help="OVMF variable store to copy for the run (default: the one that "
                             f"goes with the code image, {ovmf.VARS_4M} for the default)")
    parser.add_argument("--accel", default="auto", choices=accel.ACCELS,
                        help="QEMU accelerator; auto tries KVM for a second and falls back to "
                             "TCG (default: auto)")
    parser.add_argument("--boot-timeout", type=seconds, default=300, metavar="SECONDS",
                        help="limit for the firmware to reach the shell (default: 300)")
    parser.add_argument("--run-timeout", type=seconds, default=120, metavar="SECONDS",
                        help="limit for the application to finish (default: 120)")
    parser.add_argument("--gdb", nargs="?", const=gdb.DEFAULT_PORT, type=gdb_port,
                        metavar="PORT",
                        help="let the VM wait at the image's entry point for gdb, through "
                             f"QEMU's gdb stub on {gdb.HOST}:PORT (default: "
                             f"{gdb.DEFAULT_PORT}); prints the gdb command to use; no run "
                             "timeout")


def gdb_port(text: str) -> int:
    try:
        return gdb.parse_port(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a port number (1 to 65535)") \
            from None


def exit_status(efi_status: int) -> int:
    if efi_status == 0:
        return 0
    low = efi_status & 0xFF
    return low if 1 <= low <= HIGHEST_LOW_BYTE else OTHER_STATUS


def status_name(efi_status: int) -> str:
    """The status's name in brackets, or ''. %lasterror% shows an error
    without its top bit (EFI_ABORTED as 0x15), so a low value without it
    may be a warning or an error: both are named then."""
    error = EFI_ERRORS.get(efi_status & ~ERROR_BIT)
    warning = EFI_WARNINGS.get(efi_status) if not efi_status & ERROR_BIT else None
    if error and warning:
        return (f" ({error}, or the warning {warning}: the shell's %lasterror% cannot tell "
                "them apart)")
    return f" ({error})" if error else ""


def write_output(data: bytes) -> None:
    """The application's output on standard output; a reader that went away
    early (| head -1) is not an error."""
    if sys.stdout is None:
        return
    try:
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
    except BrokenPipeError:
        # Nothing more can go there; keep the interpreter's last flush quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def main(argv: List[str]) -> int:
    options = parse(argv)
    choice = firmware_table.FIRMWARES[options.firmware]
    command = None
    try:
        image = pe.read_image(options.image, "build it with scripts/test or name one with "
                                             "--image")
        drive = image_run.Drive(options, image, choice)
        asked = image_run.asked_machine(options, choice)
        if options.interactive:
            image_run.interactive(options, choice, asked, drive=drive)
            return 0
        command = nsh.app_command(options.arguments, image=drive.image_name)
        output, status = image_run.run(options, choice, asked, drive=drive, command=command)
    except SetupError as error:
        say(error)
        return USAGE_ERROR
    except CommandRefused as error:
        say(f"the image could not be run: {error.meaning}; the shell says '{error.line}' "
            f"for the command line: {command}")
        return NOT_RUN
    except Error as error:  # the VM, or the drive it was to get
        say(error)
        return VM_ERROR
    except OSError as error:
        say(f"{error.filename + ': ' if error.filename else ''}{error.strerror}")
        return VM_ERROR
    write_output(output)
    code = exit_status(status)
    if status != 0:
        say(f"{options.image} returned EFI status 0x{status:X}{status_name(status)}; "
            f"exit status {code}")
    if drive.kept is not None and drive.kept.failure is not None:
        say(f"--keep-drive: {drive.kept.failure}")
        return code or VM_ERROR
    return code


def _open_missing_std_fds() -> None:
    # A closed standard stream (scripts/run >&-) reads as /dev/null, so no
    # file opened later takes its number and nothing writes into that file.
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free number: this one


if __name__ == "__main__":
    _open_missing_std_fds()
    # On a signal, the VM and its folder go first.
    stopping.run_command(main, lambda stop: say(f"stopped by {stop.name}"))
