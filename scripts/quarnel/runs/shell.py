# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The UEFI Shell on a VM's serial console: getting past its countdown to
its prompt, typing commands there, and reading back the runs of a marked
script, telling the shell back at its prompt from the application's text."""

import dataclasses
import re
import secrets
import string
import time
from typing import BinaryIO, Callable, List, Optional, Tuple

from quarnel.runs import nsh
from quarnel.vm import qemu
from quarnel.vm.console import LOST, TAIL, Console, last_line, line_at, strip_ansi
from quarnel.errors import VmError

# The shell's startup countdown and its prompts, as they reach the serial
# console (the prompt is coloured, hence the escape sequences around it); a
# prompt's path is a FAT path, at most 260 characters (a bound that keeps a
# scan of a long line linear).
COUNTDOWN = re.compile(rb"any other key to continue")
PROMPT = re.compile(rb"(?:Shell|FS\d+:\\[^\x1b\r\n]{0,260})> (?:\x1b\[[0-9;]*m)*")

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
# The prompt back outside a command's stretch, before the begin marker: the
# script ended (or never started). The match starts at the line before the
# prompt, which is the one a message quotes.
PROMPT_BACK = re.compile(rb"[^\r\n]*\r\n(?:\x1b\[[0-9;]*[A-Za-z])*" + PROMPT.pattern)
# What a run says when the shell came back to its prompt without a line of
# its stops (e.g. "Invalid use of pipe (|)." for a command line it rejects).
ENDED_EARLY = "the UEFI Shell ended the startup script before the command's end"
# The shortest time between two probes of a wait (see ShellBack); the
# shell's line editor echoes a key within milliseconds.
PROBE_INTERVAL = 1.0


@dataclasses.dataclass(frozen=True)
class Watch:
    """How a run's VM is watched: echo, a binary stream that sees its whole
    console as it comes (or None), and the seconds the firmware may take to
    get to the script (boot_timeout) and each command to end (run_timeout)."""

    echo: Optional[BinaryIO] = None
    boot_timeout: float = 300
    run_timeout: float = 120


def console_of(vm: qemu.Vm) -> Console:
    """The console of a started VM whose serial console is read through a
    pipe: only one on the terminal (--interactive) has none."""
    assert vm.console is not None, "a VM on the terminal has no console to read"
    return vm.console


def past_countdown(vm: qemu.Vm, *, then: re.Pattern[bytes], timeout: float) -> int:
    """Where the shell's output starts once it is up: at the pattern then
    (what the shell does next), or after its countdown, which a key other
    than ESC ends, so that startup.nsh starts at once (a variable store
    without the shell's options has one)."""
    started = console_of(vm).wait_for(re.compile(COUNTDOWN.pattern + b"|" + then.pattern),
                                      "firmware start-up, before the UEFI Shell", timeout)
    if COUNTDOWN.match(started.group(0)):
        vm.send("\r")
        return started.end()
    return started.start()


def power_off(vm: qemu.Vm, timeout: float = 60) -> None:
    """Types the shell's command to power off and waits for QEMU to end."""
    vm.send("reset -s\r")
    vm.wait_exit("shutting the VM down", timeout)


def prober(vm: qemu.Vm) -> Callable[[], str]:
    """A function that types a word nobody can know ahead at the VM's
    console and returns it (for ShellBack). A VM that has gone takes no
    keys; its end is seen anyway."""
    def probe() -> str:
        word = "".join(secrets.choice(string.ascii_lowercase) for _ in range(12))
        try:
            vm.send(word)
        except OSError:
            pass
        return word
    return probe


class ShellBack:
    """The check of a wait inside the application's open stretch (a
    console.StretchCheck): there the shell's prompt may be the
    application's text or the shell back at its prompt because the command
    could not run or ended the script. Only the shell's line editor echoes
    keys, so on each new prompt there probe() types a word that nobody can
    know ahead and returns it; its echo proves that the shell is back, and
    ends the wait quoting the first of STOPS in the stretch, else the
    shell's last line before its prompt. While the application runs the
    keys wait unread and nothing changes. The limits: an application that
    reads the keyboard gets the words after printing a prompt, and one that
    echoes them reads as the shell. One for each wait: it keeps its probes."""

    def __init__(self, probe: Callable[[], str]) -> None:
        self.probe = probe
        self.probed_to: Optional[int] = None
        # (prompt position, console length when typed, word, time typed)
        self.probes: List[Tuple[int, int, str, float]] = []
        self.unprobed: Optional[re.Match[bytes]] = None

    def check(self, data: bytearray, stretch: int,
              searched: int) -> Optional[Tuple[str, str]]:
        if self.probed_to is None:
            self.probed_to = stretch
        back = self._echoed(data, stretch, searched)
        if back is not None:
            return back
        # The last of a burst of prompts: one word for all of them, and one
        # word a second at most however many prompts the application prints
        # (the keys wait unread meanwhile).
        for returned in PROMPT.finditer(data, max(self.probed_to, searched - TAIL), len(data)):
            self.unprobed = returned
        now = time.monotonic()
        if self.unprobed and (not self.probes or now - self.probes[-1][3] >= PROBE_INTERVAL):
            self.probed_to = self.unprobed.end()
            self.probes.append((self.unprobed.start(), len(data), self.probe(), now))
            self.unprobed = None
        return None

    def _echoed(self, data: bytearray, stretch: int,
                searched: int) -> Optional[Tuple[str, str]]:
        """The line to quote and its meaning when one of the probes was
        echoed since searched, or within TAIL bytes before it (an echo is a
        few hundred); None otherwise."""
        if not self.probes:
            return None
        echoed = strip_ansi(bytes(data[max(self.probes[0][1], searched - TAIL):]))
        for prompt_start, _, word, _ in self.probes:
            if word.encode() not in echoed:
                continue
            for stop, meaning in STOPS:
                refused = stop.search(data, stretch, prompt_start)
                if refused:
                    return line_at(data, refused.start()), meaning
            return last_line(bytes(data[stretch:prompt_start])), ENDED_EARLY
        return None


def read_marked_runs(vm: qemu.Vm, script: nsh.MarkedScript, *, start: int,
                     run_timeout: float) -> List[nsh.MarkedRun]:
    """The console bytes each command of script printed, exactly, with its
    EFI status. The VM is not waited for after the last end marker: the
    output is all in by then, and its owner kills it.

    Between a command's begin and end markers the console is the
    application's: it is data, and only the end marker (whose token the
    image cannot know ahead) ends it. Outside, a line of STOPS, or the
    shell's prompt before a begin marker, ends the wait at once
    (CommandRefused); inside, the shell's prompt coming back does, when a
    probe shows it is the shell's (see ShellBack)."""
    console = console_of(vm)
    runs: List[nsh.MarkedRun] = []
    for number in range(script.count):
        begin = console.wait_for(script.begin(number),
                                 f"the startup script, before command {number + 1}", 60,
                                 start=start, stops=[*STOPS, (PROMPT_BACK, ENDED_EARLY)])
        console.open_stretch(begin.end())
        end = console.wait_for(script.end(number),
                               f"command {number + 1} of the startup script running",
                               run_timeout, start=begin.end(), stops=STOPS,
                               check=ShellBack(prober(vm)))
        console.close_stretch(end.start())
        if console.may_have_lost:
            raise VmError(f"{LOST}; run it again, on a less loaded machine")
        runs.append(script.run_between(console, begin, end))
        start = end.end()
    return runs


class Shell:
    """Types commands at the UEFI Shell's prompt and reads their output."""

    def __init__(self, vm: qemu.Vm, timeout: float) -> None:
        self.vm = vm
        self.timeout = timeout
        self.cursor = 0

    def start(self, boot_timeout: float) -> None:
        """Waits for the shell's first prompt, past its countdown if it has one."""
        start = past_countdown(self.vm, then=PROMPT, timeout=boot_timeout)
        self.cursor = console_of(self.vm).wait_for(PROMPT, "the UEFI Shell's first prompt",
                                                   boot_timeout, start=start).end()

    def run(self, command: str, timeout: Optional[float] = None) -> bytes:
        """Output of one command, without escape sequences, up to the next prompt."""
        console = console_of(self.vm)
        self.vm.send(command + "\r")
        # The line editor echoes what was typed with cursor moves between the
        # characters; the output starts after the echoed Enter.
        echoed = console.wait_for(re.compile(rb"\r\n"), f"typing '{command}'", self.timeout,
                                  start=self.cursor)
        prompt = console.wait_for(PROMPT, f"running '{command}'", timeout or self.timeout,
                                  start=echoed.end())
        self.cursor = prompt.end()
        return strip_ansi(console[echoed.end():prompt.start()])
