#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots a stick image in a VM as a PC would boot the stick, without
changing the image (stick.trial). The console is the caller's (standard
input and output; leave QEMU with Ctrl-A X); once the VM has ended, the
quarnel.txt the run saved is shown.

Under Secure Boot the stick's certificate (\\quarnel-key.cer, which
scripts/usb-image --sign-cert puts there) is enrolled first, as a user
enrolls it: into db (own keys) or into shim's MokList (Microsoft's keys).

  python3 -m quarnel.commands.try_stick [--secure-boot off|own|shim] [--not-enrolled]
                              [--timeout S] [IMAGE]    (scripts/try-stick)"""

import argparse
import math
import sys
from typing import List

from quarnel import paths, stopping, usage, version
from quarnel.stick import trial, usb_stick
from quarnel.stick.trial import SETUPS
from quarnel.errors import Error

TIMEOUT = 600
FAILED = 1  # a bad command line is usage.USAGE_ERROR, --help 0
FILE_BANNER = f"==== {usb_stick.OUTPUT_NAME} saved on the stick ===="


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"'{text}' is not a positive number of seconds")
    return value


def parse(argv: List[str]) -> argparse.Namespace:
    parser = usage.Parser(
        prog="scripts/try-stick",
        usage="scripts/try-stick [-h] [--secure-boot SETUP] [--not-enrolled] [--timeout S] "
              "[IMAGE]",
        description="Boots a stick image in a QEMU VM (TCG) as a PC boots the stick, on a "
                    "copy-on-write overlay: the image does not change. The console is this "
                    "terminal (leave QEMU with Ctrl-A X); afterwards the quarnel.txt that the "
                    "run saved on the stick is shown. Exit status: 0 a quarnel.txt was saved, "
                    f"1 none was or the VM failed, {usage.USAGE_ERROR} a usage error.")
    parser.add_argument("image", nargs="?", metavar="IMAGE",
                        default=paths.STICK,
                        help="the stick image (default: build/quarnel-usb.img)")
    parser.add_argument("--version", action=version.VersionAction)
    parser.add_argument("--secure-boot", choices=sorted(SETUPS), default="off", metavar="SETUP",
                        help="the firmware: " + "; ".join(f"{name}: {setup.what}"
                                                          for name, setup in SETUPS.items()) +
                             " (default off)")
    parser.add_argument("--not-enrolled", action="store_true",
                        help="under Secure Boot, do not enroll the stick's certificate first: "
                             "the firmware or shim refuses the stick, and under shim it can be "
                             "enrolled through MokManager on the console, as on a real PC")
    parser.add_argument("--timeout", type=positive_seconds, default=TIMEOUT, metavar="S",
                        help=f"stop the VM after S seconds (default {TIMEOUT})")
    args = parser.parse_args(argv)
    if args.image == "":
        parser.error("the stick image path is empty")
    if args.not_enrolled and SETUPS[args.secure_boot].enrol is None:
        parser.error("--not-enrolled needs --secure-boot own or shim: with Secure Boot off "
                     "nothing is enrolled")
    return args


def main(argv: List[str]) -> int:
    args = parse(argv)
    setup = SETUPS[args.secure_boot]
    try:
        trial.check_image(args.image)
        held = trial.stick_file(args.image, usb_stick.OUTPUT_NAME)
        certificate = None
        if setup.enrol is not None and not args.not_enrolled:
            certificate = trial.certificate_to_enrol(args.image, setup)
        saved = trial.boot(args.image, setup, certificate, args.timeout)
    except Error as error:
        print(f"try-stick: {error}", file=sys.stderr)
        return FAILED
    if saved is None:
        print(f"try-stick: the run saved no {usb_stick.OUTPUT_NAME} on the stick", file=sys.stderr)
        return FAILED
    if held is not None:
        print(f"try-stick: {args.image} held a {usb_stick.OUTPUT_NAME} already, "
              "from an earlier run: "
              "the one below is this run's only if the console says it saved it",
              file=sys.stderr)
    sys.stdout.flush()
    sys.stdout.buffer.write(b"\r\n" + FILE_BANNER.encode() + b"\r\n" + saved)
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    # On a signal, QEMU and the overlay go first.
    stopping.run_command(main)
