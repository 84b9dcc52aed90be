# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Child processes that never outlive the tool that started them."""

import ctypes
import os
import signal
from typing import Callable

PR_SET_PDEATHSIG = 1


def die_with_parent() -> Callable[[], None]:
    """A preexec_fn: the child is killed when this process goes, however it
    goes (also by SIGKILL)."""
    parent = os.getpid()

    def bind() -> None:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the parent went before the binding took
            os._exit(1)
    return bind
