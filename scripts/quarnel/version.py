# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The project's one version: the application INF's VERSION_STRING, which the
build also writes into the image's PE header."""

import argparse
import os
import re
import sys
from typing import Any, NoReturn, Optional, Sequence, Union

from quarnel import paths
from quarnel.errors import SetupError

INF = os.path.join(paths.ROOT, "AppPkg", "Applications", "Quarnel", "Quarnel.inf")
_DEFINE = re.compile(r"^\s*VERSION_STRING\s*=\s*([0-9]+\.[0-9]+)\s*(?:#.*)?$", re.MULTILINE)


def version(inf: str = INF) -> str:
    """The version, such as "0.1"; SetupError when the INF does not hold one."""
    try:
        with open(inf, encoding="utf-8") as file:
            text = file.read()
    except OSError as error:
        raise SetupError(f"cannot read the version from {inf}: {error.strerror}") from None
    match = _DEFINE.search(text)
    if not match:
        raise SetupError(f"{inf} has no VERSION_STRING of the form MAJOR.MINOR")
    return match.group(1)


class VersionAction(argparse.Action):
    """--version: prints "scripts/run (Quarnel) 0.1" and exits. The INF is read
    only then, so that a broken one stops nothing else."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        kwargs.setdefault("help", "print the version and exit")
        super().__init__(option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS,
                         nargs=0, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Union[str, Sequence[Any], None],
                 option_string: Optional[str] = None) -> NoReturn:
        try:
            shown = f"{parser.prog} (Quarnel) {version()}\n"
        except SetupError as error:
            parser.exit(status=1, message=f"{parser.prog}: {error}\n")
        sys.stdout.write(shown)
        parser.exit()


if __name__ == "__main__":
    # python3 -m quarnel.version NAME: the version line of a command written
    # in bash.
    try:
        print(f"{sys.argv[1]} (Quarnel) {version()}")
    except SetupError as error:
        sys.exit(f"{sys.argv[1]}: {error}")
