#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds a raw disk image for a USB stick (stick.usb_stick) from the built
images or the user's, signed with the user's key if asked.

  python3 -m quarnel.commands.usb_image [--image IMAGE] [--launcher FILE]
                         [--sign-key KEY --sign-cert CERT [--shim]] [OUTPUT]
                                                       (scripts/usb-image)"""

import argparse
import os
import shlex
import subprocess
import sys
from typing import List, Optional

from quarnel import paths, stopping, usage, version
from quarnel.errors import DiskError, Error
from quarnel.images import pe, signing
from quarnel.stick import usb_stick

FAILED = 1  # a bad command line is usage.USAGE_ERROR, --help 0
DD_HINT = """To write it to a stick, find the stick's device name first (lsblk): everything
on the device you name is overwritten. Then, with /dev/sdX that device:
  sudo dd if={output} of=/dev/sdX bs=4M conv=fsync status=progress"""


def parse(argv: List[str]) -> argparse.Namespace:
    parser = usage.Parser(
        prog="scripts/usb-image",
        usage="scripts/usb-image [-h] [--image FILE] [--launcher FILE] "
              "[--sign-key KEY --sign-cert CERT [--shim]] [OUTPUT]",
        description="Builds Quarnel.efi and its launcher and a raw disk image to write to a "
                    "USB stick: a GPT partition table with one EFI System Partition holding "
                    "the launcher, which the firmware boots, and the image, which it runs.")
    parser.add_argument("output", nargs="*", metavar="OUTPUT", help="the disk image to write "
                        "(default: build/quarnel-usb.img); a file there is replaced")
    parser.add_argument("--version", action=version.VersionAction)
    parser.add_argument("--image", metavar="FILE",
                        help="put this EFI image on the stick instead of building Quarnel.efi")
    parser.add_argument("--launcher", metavar="FILE",
                        help="boot this EFI image instead of building the launcher "
                             "(QuarnelBoot.efi)")
    parser.add_argument("--sign-key", metavar="KEY",
                        help="sign the images with this private key (PEM, unencrypted); "
                             "it never goes on the stick")
    parser.add_argument("--sign-cert", metavar="CERT",
                        help="the certificate (PEM or DER) that goes with --sign-key; it goes on "
                             f"the stick as \\{usb_stick.CERT_PATH} (DER) for enrolment")
    parser.add_argument("--shim", action="store_true",
                        help="boot through Debian's shim-signed, for machines with Microsoft's "
                             "keys, and MokManager to enroll the certificate; needs --sign-key")
    args = parser.parse_args(argv)
    if (args.sign_key is None) != (args.sign_cert is None):
        given, missing = ("--sign-key", "--sign-cert") if args.sign_cert is None else \
            ("--sign-cert", "--sign-key")
        parser.error(f"{given} needs {missing}: the key and its certificate go together")
    if args.shim and args.sign_key is None:
        parser.error("--shim needs --sign-key and --sign-cert: shim starts only images "
                     "signed by a key it trusts (make a key pair as the README says)")
    if len(args.output) > 1:
        parser.error(f"one output path only, not {len(args.output)}: "
                     f"{' '.join(args.output)}")
    args.output = args.output[0] if args.output else paths.STICK
    if args.output == "":
        parser.error("the output path is empty")
    return args


def check_output(path: str) -> str:
    """Where the disk image goes (a link's target): a file that can be
    replaced whole, in a folder that exists. Checked before anything is
    written."""
    if os.path.isdir(path):
        raise DiskError(f"{path} is a directory; name the file to write, e.g. "
                        f"{os.path.join(path, 'quarnel-usb.img')}")
    target = os.path.realpath(path)
    if os.path.lexists(target) and not os.path.isfile(target):
        raise DiskError(f"{path} exists and is not a regular file; write the image to a file "
                        "and copy that to the stick with dd")
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        what = "is not a folder" if os.path.exists(folder) else "does not exist"
        raise DiskError(f"cannot write {path}: {folder} {what}")
    if not os.access(folder, os.W_OK):
        raise DiskError(f"cannot write {path}: folder {folder} is not writable")
    return target


# The build's targets, by the file each writes into the build folder.
TARGETS = {"Quarnel.efi": "Quarnel_image", "QuarnelBoot.efi": "QuarnelBoot_image"}


def build_images(names: List[str]) -> List[str]:
    """Builds the images named (keys of TARGETS) as the other commands do;
    returns their paths, in order."""
    lib = os.path.join(paths.ROOT, "scripts", "lib.sh")
    result = subprocess.run(["bash", "-c", 'source "$1" && shift && build_all "$@"',
                             "usb-image", lib] + [TARGETS[name] for name in names],
                            stdout=sys.stderr)
    if result.returncode != 0:
        raise DiskError("the build failed (above)")
    return [os.path.join(paths.BUILD, name) for name in names]


def main(argv: List[str]) -> int:
    args = parse(argv)
    try:
        target = check_output(args.output)
        # What is given, the key pair too, is checked before anything is built.
        signer: Optional[signing.Signer] = None
        if args.sign_key is not None:
            signer = signing.Signer(args.sign_key, args.sign_cert)
        given = {"Quarnel.efi": (args.image, "image"), "QuarnelBoot.efi": (args.launcher,
                                                                           "launcher")}
        images = {name: pe.read_image(path, what=what)
                  for name, (path, what) in given.items() if path is not None}
        missing = [name for name in given if name not in images]
        if missing:
            images.update((name, pe.read_image(path))
                          for name, path in zip(missing, build_images(missing)))
        usb_stick.build(images["Quarnel.efi"], images["QuarnelBoot.efi"], target, signer=signer,
                        shim=args.shim)
    except (Error, OSError) as error:
        print(f"usb-image: {error}", file=sys.stderr)
        return FAILED
    print(f"wrote {args.output}")
    # Quoted, so that the line can be pasted whatever the path holds.
    print(DD_HINT.format(output=shlex.quote(args.output)))
    return 0


if __name__ == "__main__":
    # On a signal, no partial file stays.
    stopping.run_command(main)
