# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The run command's main with a VM that cannot start, for the tests of what
it refuses before any VM and what gets as far as one."""

import contextlib
import io
import os
from unittest import mock

from folder import FolderTest
from images import application
from quarnel.commands import run
from quarnel.vm import accel


class VmStarted(Exception):
    """What the stand-in for accel.resolve raises: the input got as far as
    the machine's first VM (the KVM probe, or the run's own). Its argument
    is the machine asked for."""


def no_vm(machine, *_arguments, **_options):
    raise VmStarted(machine)


class Fixture(FolderTest):
    PREFIX = "run-test-"

    def setUp(self):
        super().setUp()
        self.image = self.path("Quarnel.efi", application())
        self.code = self.path("code.fd", b"code")
        self.vars = self.path("vars.fd", b"vars")

    def main(self, argv, tty=False):
        """run.main with a VM that cannot start: (status, standard error)."""
        return self.up_to_the_vm(argv, tty)[:2]

    def up_to_the_vm(self, argv, tty=False):
        """run.main with a VM that cannot start: (status, standard error, the
        machine asked for, or None when it got no further than the input)."""
        error = io.StringIO()
        asked = None
        with mock.patch.object(accel, "resolve", no_vm), mock.patch.object(os, "isatty",
                                                                           lambda fd: tty), \
                contextlib.redirect_stderr(error):
            try:
                status = run.main(argv)
            except SystemExit as exit:
                status = exit.code
            except VmStarted as started:
                status, asked = "VM", started.args[0]
        return status, error.getvalue(), asked
