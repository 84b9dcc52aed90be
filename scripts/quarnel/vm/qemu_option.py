# SPDX-License-Identifier: BSD-2-Clause-Patent
"""QEMU's KEY=VALUE,KEY=VALUE option syntax (-drive, -chardev): a comma in
a value is written as two."""


def value(text: str) -> str:
    """text as a value in a QEMU option list, any path included."""
    return text.replace(",", ",,")
