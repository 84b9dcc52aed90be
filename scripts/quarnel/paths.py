# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Where the tree is, where its build goes (QUARNEL_BUILD, by default build/
at the top), and the files of the build that the commands take when given
none: the image, the stick's launcher and the stick image."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QUARNEL_BUILD", os.path.join(ROOT, "build"))
IMAGE = os.path.join(BUILD, "Quarnel.efi")
LAUNCHER = os.path.join(BUILD, "QuarnelBoot.efi")
STICK = os.path.join(BUILD, "quarnel-usb.img")
