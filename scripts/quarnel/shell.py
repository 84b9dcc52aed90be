# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The UEFI Shell on a VM's serial console: skipping its countdown, typing
commands at its prompt, and reading back the runs of a marked script."""

import re

from . import nsh
from .console import strip_ansi

# The shell's startup countdown and its prompts, as they reach the serial
# console (the prompt is coloured, hence the escape sequences around it).
COUNTDOWN = re.compile(rb"any other key to continue")
PROMPT = re.compile(rb"(?:Shell|FS\d+:\\[^\x1b\r\n]*)> (?:\x1b\[[0-9;]*m)*")

# Console lines that mean a command of a script will not run to its end, as
# (pattern, meaning); a run stops at the first of them instead of waiting out
# its limit. The shell ends a script at its first failing line, printing
# e.g. "Script Error Status: Unsupported (line number 3)" for a file that is
# not an EFI image ("Command Error Status" when typed at the prompt).
# Entries earlier in the list win when several match.
STOPS = [
    (re.compile(rb"(?:Script|Command) Error Status: [^\r\n]*\r\n"),
     "the UEFI Shell could not run the command"),
]


def skip_countdown(vm, timeout):
    """Waits for the shell's startup countdown and ends it with a key other
    than ESC, so startup.nsh starts at once. Returns where the console is."""
    match = vm.wait_for(COUNTDOWN, "firmware start-up, before the UEFI Shell", timeout)
    vm.send("\r")
    return match.end()


def power_off(vm, timeout=60):
    """Types the shell's command to power off and waits for QEMU to end."""
    vm.send("reset -s\r")
    vm.wait_exit("shutting the VM down", timeout)


def read_marked_runs(vm, token, count, start, run_timeout, stops=STOPS):
    """The console bytes each command of an nsh.marked_script printed,
    exactly, with its EFI status; waits for the VM to power off. A line of
    stops ends the wait at once (CommandRefused)."""
    runs = []
    for number in range(count):
        begin = vm.wait_for(nsh.begin_pattern(token, number),
                            f"the startup script, before command {number + 1}", 60, start,
                            stops)
        end = vm.wait_for(nsh.end_pattern(token, number),
                          f"command {number + 1} of the startup script running", run_timeout,
                          begin.end(), stops)
        runs.append((bytes(vm.console[begin.end():end.start()]), int(end.group(1), 16)))
        start = end.end()
    vm.wait_exit("shutting the VM down", 60)
    return runs


class Shell:
    """Types commands at the UEFI Shell's prompt and reads their output."""

    def __init__(self, vm, timeout):
        self.vm = vm
        self.timeout = timeout
        self.cursor = 0

    def start(self, boot_timeout):
        self.cursor = skip_countdown(self.vm, boot_timeout)
        self.cursor = self.vm.wait_for(PROMPT, "the UEFI Shell's first prompt", self.timeout,
                                       self.cursor).end()

    def run(self, command, timeout=None):
        """Output of one command, without escape sequences, up to the next prompt."""
        self.vm.send(command + "\r")
        # The line editor echoes what was typed with cursor moves between the
        # characters; the output starts after the echoed Enter.
        echoed = self.vm.wait_for(re.compile(rb"\r\n"), f"typing '{command}'", self.timeout,
                                  self.cursor)
        prompt = self.vm.wait_for(PROMPT, f"running '{command}'", timeout or self.timeout,
                                  echoed.end())
        self.cursor = prompt.end()
        return strip_ansi(bytes(self.vm.console[echoed.end():prompt.start()]))

    def power_off(self, timeout=60):
        power_off(self.vm, timeout)
