#!/usr/bin/env python3
"""Runs Quarnel.efi in the UEFI Shell of a headless QEMU VM with OVMF and
prints what the application printed, nothing else.

Exit status: 0 when the application returned EFI_SUCCESS; otherwise the low
byte of its EFI status (1 if that byte is 0); 100 for a bad option or a
missing file; 101 when the VM failed or ran out of time."""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarnel_vm as vm  # noqa: E402

USAGE_ERROR = 100
VM_ERROR = 101
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
    parser.add_argument("--machine", default="q35", choices=vm.MACHINES,
                        help="QEMU machine type (default: q35)")
    parser.add_argument("--device", action="append", default=[], metavar="DEVICE",
                        help="add a QEMU device to the bus, e.g. --device e1000 (repeatable)")
    parser.add_argument("--interactive", action="store_true",
                        help="leave me in the UEFI Shell with the image's drive as fs0:")
    parser.add_argument("--verbose", action="store_true",
                        help="show the whole console on standard error as it comes")
    parser.add_argument("--image", default=DEFAULT_IMAGE, help="the image to run")
    parser.add_argument("--firmware-code", default=vm.OVMF_CODE, metavar="FILE",
                        help=f"OVMF code image (default: {vm.OVMF_CODE})")
    parser.add_argument("--firmware-vars", default=vm.OVMF_VARS, metavar="FILE",
                        help=f"OVMF variable store to copy for the run (default: {vm.OVMF_VARS})")
    parser.add_argument("--boot-timeout", type=float, default=300, metavar="SECONDS",
                        help="limit for the firmware to reach the shell (default: 300)")
    parser.add_argument("--run-timeout", type=float, default=120, metavar="SECONDS",
                        help="limit for the application to finish (default: 120)")
    args = parser.parse_args(options)
    args.arguments = app_arguments
    return args


def run_script(token, arguments):
    command = " ".join(["Quarnel.efi"] + [vm.nsh_quote(a) for a in arguments])
    return vm.nsh_script([
        "@echo -off",
        "fs0:",
        f'echo "@@BEGIN-{token}@@"',
        command,
        f'echo "@@END-{token} %lasterror%@@"',
        "reset -s",
    ])


def exit_status(efi_status):
    if efi_status == 0:
        return 0
    return (efi_status & 0xFF) or 1


def run(args, image):
    """One non-interactive run; returns (output bytes, EFI status)."""
    token = vm.new_token()
    files = {"Quarnel.efi": image, "startup.nsh": run_script(token, args.arguments)}
    echo = sys.stderr.buffer if args.verbose else None
    with vm.Vm(args.machine, files, args.device, args.firmware_code, args.firmware_vars,
               echo=echo) as machine:
        start = machine.skip_countdown(args.boot_timeout)
        begin = machine.wait_for(re.compile(rb"@@BEGIN-" + token.encode() + rb"@@\r\n"),
                                 "the startup script, before Quarnel.efi", 60, start)
        end = machine.wait_for(
            re.compile(rb"@@END-" + token.encode() + rb" (0x[0-9A-Fa-f]+)@@"),
            "Quarnel.efi running", args.run_timeout, begin.end())
        output = vm.strip_ansi(bytes(machine.console[begin.end():end.start()]))
        machine.wait_exit("shutting the VM down", 60)
        return output, int(end.group(1), 16)


def interactive(args, image):
    banner = ("Quarnel.efi is on fs0:. Run it with: Quarnel.efi   "
              "(leave QEMU with Ctrl-A X)")
    script = vm.nsh_script(["fs0:", f'echo "{banner}"'])
    with tempfile.TemporaryDirectory(prefix="quarnel-vm-") as folder:
        variables = os.path.join(folder, "vars.fd")
        with open(args.firmware_vars, "rb") as source, open(variables, "wb") as copy:
            copy.write(source.read())
        drive = os.path.join(folder, "drive.img")
        vm.make_fat_image(drive, {"Quarnel.efi": image, "startup.nsh": script})
        command = [
            "qemu-system-x86_64", "-nodefaults", "-machine", f"{args.machine},accel=tcg",
            "-m", "256", "-display", "none", "-nic", "none", "-serial", "mon:stdio",
            "-drive", f"if=pflash,format=raw,readonly=on,file={args.firmware_code}",
            "-drive", f"if=pflash,format=raw,file={variables}",
            "-drive", f"if=none,id=drive,format=raw,file={drive}",
            "-device", "ide-hd,drive=drive,bootindex=0",
        ]
        for device in args.device:
            command += ["-device", device]
        return subprocess.call(command)


def main(argv):
    args = parse(argv)
    try:
        vm.check_firmware(args.firmware_code, args.firmware_vars)
        if not os.path.isfile(args.image):
            raise vm.VmError(f"image {args.image} does not exist; build it with scripts/test "
                             "or name one with --image")
        with open(args.image, "rb") as file:
            image = file.read()
        if args.interactive:
            return interactive(args, image)
        output, status = run(args, image)
    except vm.StageTimeout as error:
        sys.stderr.write(f"run: {error}\n")
        return VM_ERROR
    except vm.VmError as error:
        sys.stderr.write(f"run: {error}\n")
        return USAGE_ERROR if "does not exist" in str(error) or "not readable" in str(
            error) or "argument" in str(error) else VM_ERROR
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
