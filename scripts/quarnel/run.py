#!/usr/bin/env python3
"""Runs Quarnel.efi in the UEFI Shell of a headless QEMU VM with OVMF and
prints what the application printed, nothing else.

Exit status: 0 when the application returned EFI_SUCCESS; otherwise the low
byte of its EFI status (1 if that byte is 0); 100 for a bad option or a
missing file; 101 when the VM failed or ran out of time."""

import argparse
import os
import signal
import sys

from . import nsh, qemu, warm
from .errors import SetupError, VmError
from .shell import strip_ansi

USAGE_ERROR = 100
VM_ERROR = 101
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_IMAGE = os.path.join(os.environ.get("QUARNEL_BUILD", os.path.join(ROOT, "build")),
                             "Quarnel.efi")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write(f"run: {message}; see 'scripts/run --help'\n")
        sys.exit(USAGE_ERROR)


def parse(argv):
    if "--" in argv:
        split = argv.index("--")
        options, app_arguments = argv[:split], argv[split + 1:]
    else:
        options, app_arguments = argv, []
    parser = Parser(
        prog="scripts/run", usage="scripts/run [options] [-- arguments for Quarnel.efi]",
        description="Builds Quarnel.efi, runs it in the UEFI Shell of a QEMU VM (OVMF, TCG) "
                    "and prints its output.")
    parser.add_argument("--machine", default="q35", choices=qemu.MACHINES,
                        help="QEMU machine type (default: q35)")
    parser.add_argument("--device", action="append", default=[], metavar="DEVICE",
                        help="add a QEMU device to the bus, e.g. --device e1000 (repeatable)")
    parser.add_argument("--cold", action="store_true",
                        help="boot the firmware instead of restoring the saved VM")
    parser.add_argument("--interactive", action="store_true",
                        help="leave me in the UEFI Shell with the image's drive as fs0:")
    parser.add_argument("--verbose", action="store_true",
                        help="show the whole console on standard error as it comes")
    parser.add_argument("--image", default=DEFAULT_IMAGE, help="the image to run")
    parser.add_argument("--firmware-code", default=qemu.OVMF_CODE, metavar="FILE",
                        help=f"OVMF code image (default: {qemu.OVMF_CODE})")
    parser.add_argument("--firmware-vars", default=qemu.OVMF_VARS, metavar="FILE",
                        help=f"OVMF variable store to copy for the run (default: {qemu.OVMF_VARS})")
    parser.add_argument("--boot-timeout", type=float, default=300, metavar="SECONDS",
                        help="limit for the firmware to reach the shell (default: 300)")
    parser.add_argument("--run-timeout", type=float, default=120, metavar="SECONDS",
                        help="limit for the application to finish (default: 120)")
    args = parser.parse_args(options)
    args.arguments = app_arguments
    return args


def exit_status(efi_status):
    if efi_status == 0:
        return 0
    return (efi_status & 0xFF) or 1


def run(args, image):
    """One non-interactive run; returns (output bytes, EFI status)."""
    token = nsh.new_token()
    script = nsh.marked_script(token, [nsh.app_command(args.arguments)])
    echo = sys.stderr.buffer if args.verbose else None
    [(output, status)] = warm.run_marked(
        args.machine, args.device, args.firmware_code, args.firmware_vars,
        {"Quarnel.efi": image, warm.SCRIPT: script}, token, 1, cold=args.cold, echo=echo,
        boot_timeout=args.boot_timeout, run_timeout=args.run_timeout)
    return strip_ansi(output), status


def interactive(args, image):
    banner = ("Quarnel.efi is on fs0:. Run it with: Quarnel.efi   "
              "(leave QEMU with Ctrl-A X)")
    script = nsh.script(["fs0:", f'echo "{banner}"'])
    with qemu.Vm(args.machine, {"Quarnel.efi": image, "startup.nsh": script}, args.device,
                 args.firmware_code, args.firmware_vars, terminal=True, usb=True) as vm:
        return vm.wait_interactive()


def main(argv):
    args = parse(argv)
    try:
        qemu.check_firmware(args.firmware_code, args.firmware_vars)
        if not os.path.isfile(args.image):
            raise SetupError(f"image {args.image} does not exist; build it with scripts/test "
                             "or name one with --image")
        with open(args.image, "rb") as file:
            image = file.read()
        if args.interactive:
            return interactive(args, image)
        output, status = run(args, image)
    except SetupError as error:
        sys.stderr.write(f"run: {error}\n")
        return USAGE_ERROR
    except VmError as error:
        sys.stderr.write(f"run: {error}\n")
        return VM_ERROR
    except OSError as error:
        sys.stderr.write(f"run: {error.filename or ''}: {error.strerror}\n")
        return USAGE_ERROR
    sys.stdout.buffer.write(output)
    sys.stdout.flush()
    if status != 0:
        sys.stderr.write(f"run: Quarnel.efi returned EFI status 0x{status:X}\n")
    return exit_status(status)


if __name__ == "__main__":
    # Ctrl-C and a termination signal both unwind, so the VM and its folder go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.stderr.write("run: interrupted\n")
        sys.exit(130)
