# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a file is, as the cache key needs it (its sha256, or what a program
says of itself), remembered by the file's status (path, device, inode, size,
modification and change times), so that unchanged files are not read again
at each run. Any change in the status means the value is worked out again;
a missing or unreadable memo file just means working everything out."""

import hashlib
import json
import os
import time
from typing import Any, Callable, Dict, List

from quarnel.temporary import write_whole

# A file changed less than this long ago may change again within the
# timestamps' granularity without its status showing it: its value is not
# remembered (the next run works it out again).
SETTLE_SECONDS = 2
# The memo's name in the cache folder, which all of its users share.
MEMO_NAME = "fingerprints.json"


def file_hash(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _status(path: str) -> List[int]:
    status = os.stat(path)
    return [status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns,
            status.st_ctime_ns]


class Fingerprints:
    """Values of files, remembered in memo_path (a JSON file) between runs."""

    def __init__(self, memo_path: str) -> None:
        self.memo_path = memo_path
        self.changed = False
        self.memo: Dict[str, Any]
        try:
            with open(memo_path, encoding="utf-8") as file:
                self.memo = json.load(file)
            if not isinstance(self.memo, dict):
                self.memo = {}
        except (OSError, ValueError):
            self.memo = {}

    @classmethod
    def kept_in(cls, root: str) -> "Fingerprints":
        """The values remembered in root, a cache folder."""
        return cls(os.path.join(root, MEMO_NAME))

    def value(self, path: str, kind: str, compute: Callable[[str], Any]) -> Any:
        """compute(path), or what it gave before for this very file: kind
        names what compute works out, so that one file has a value of each."""
        path = os.path.realpath(path)
        status = _status(path)
        name = f"{kind}:{path}"
        remembered = self.memo.get(name)
        if (isinstance(remembered, dict) and remembered.get("status") == status
                and "value" in remembered):
            return remembered["value"]
        result = compute(path)
        # The status is taken again: a file changed while it was read is not remembered.
        settled = time.time_ns() - max(status[3], status[4]) > SETTLE_SECONDS * 10**9
        if settled and _status(path) == status:
            self.memo[name] = {"status": status, "value": result}
            self.changed = True
        return result

    def save(self) -> None:
        """Writes the memo, whole or not at all; a folder that takes no
        files just means working the values out again next time."""
        if self.changed:
            write_whole(self.memo_path, json.dumps(self.memo).encode(), what="fingerprints")
