#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The EFI application check on the built image, whole and cut short: a file
cut inside its sections is refused before any firmware loads it (U-Boot's
loader resets the machine on one)."""

import os
import unittest

from folder import ROOT  # puts scripts/ on the path
from quarnel import pe  # noqa: E402
from quarnel.errors import DiskError  # noqa: E402

BUILD = os.environ.get("QUARNEL_BUILD", os.path.join(ROOT, "build"))


class CutShort(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(BUILD, "Quarnel.efi"), "rb") as file:
            self.image = file.read()

    def test_whole_image_passes(self):
        pe.check_efi_application(self.image)

    def test_cut_images_are_refused(self):
        size = len(self.image)
        # Where each cut falls in the built image's layout: the headers'
        # end, inside the first section's raw data, the last byte.
        cases = [(500, "its section table ends at byte "),
                 (2000, "section .text ends at byte "),
                 (size - 1, f"section .reloc ends at byte {size}, but the file has {size - 1} "
                            "bytes")]
        for cut, message in cases:
            with self.subTest(cut=cut), self.assertRaisesRegex(DiskError, message):
                pe.check_efi_application(self.image[:cut])


if __name__ == "__main__":
    unittest.main()
