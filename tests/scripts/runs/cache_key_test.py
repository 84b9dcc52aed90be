#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The saved VMs' key without a VM: what it depends on."""

import os
import shutil
import sys
import unittest

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import FolderTest  # noqa: E402
from quarnel.firmware import ovmf  # noqa: E402
from quarnel.runs import cache_key  # noqa: E402
from quarnel.vm import machine  # noqa: E402


class Key(FolderTest):
    PREFIX = "cache-test-"

    def test_the_variable_store_is_keyed_by_its_contents(self):
        # The Secure Boot code image with its Secure Boot-off store, the
        # store with Microsoft's keys, and a copy of the first elsewhere.
        code = os.path.join(ovmf.OVMF, "OVMF_CODE_4M.ms.fd")
        plain = os.path.join(ovmf.OVMF, "OVMF_VARS_4M.fd")
        keys = os.path.join(ovmf.OVMF, "OVMF_VARS_4M.ms.fd")
        copy = self.path("copy-of-plain.fd")
        shutil.copyfile(plain, copy)
        root = self.path("cache")

        def key(variables):
            flash = ovmf.ovmf_flash(code=code, variables=variables)
            return cache_key.key_of(machine.describe(firmware=flash, accel_name="tcg"), root)[0]
        self.assertNotEqual(key(plain), key(keys))  # or Secure Boot off is restored
        self.assertEqual(key(plain), key(copy))


if __name__ == "__main__":
    unittest.main()
