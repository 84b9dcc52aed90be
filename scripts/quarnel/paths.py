# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Where the tree is, where its build goes (QUARNEL_BUILD, by default build/
at the top), and the image the commands take when given none."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QUARNEL_BUILD", os.path.join(ROOT, "build"))
IMAGE = os.path.join(BUILD, "Quarnel.efi")
