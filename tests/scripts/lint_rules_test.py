#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/lint_rules.py on small packages of its own: the function length
at its edge and the reasons that excuse it, the import rules in each form an
import takes, the pending lists' passes and their staleness, and the
command's answers to a bad command line or unreadable sources."""

import contextlib
import io
import os
import pathlib
import sys
import tempfile
import textwrap
import unittest
from typing import Dict, List
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import lint_rules  # noqa: E402


def function(lines: int, name: str = "f", above: str = "", doc: str = "",
             indent: str = "") -> str:
    """A function of lines lines from its def to its last, after the
    comment or decorator lines above (not counted)."""
    body = [f'    """{doc}"""'] if doc else []
    body += [f"    x{number} = {number}" for number in range(lines - 1 - len(body))]
    text = "\n".join([*filter(None, above.split("\n")), f"def {name}():", *body]) + "\n"
    return textwrap.indent(text, indent)


class Package:
    """A package named quarnel in a temporary folder, from {path: source}."""

    def __init__(self, files: Dict[str, str]) -> None:
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name) / "quarnel"
        for path, text in files.items():
            (self.root / path).parent.mkdir(parents=True, exist_ok=True)
            (self.root / path).write_text(text, encoding="utf-8")

    def run(self, check: "lint_rules.Check") -> List[str]:
        """What check finds, each as 'path:line: text', then its stale entries."""
        try:
            found = [f"{finding.path.relative_to(self.root)}:{finding.line}: {finding.text}"
                     for module in lint_rules.Module.read_all(self.root)
                     for finding in check.check(module)]
            return found + list(check.stale())
        finally:
            self.folder.cleanup()


class LongFunctionsTest(unittest.TestCase):
    def test_lengths_and_reasons(self):
        cases = [
            # (what, source of quarnel/m.py, the names found too long)
            ("at the limit", function(50), []),
            ("one over", function(51), ["quarnel.m.f"]),
            ("docstring's reason", function(60, doc="Long because one table."), []),
            ("docstring's later line", function(60, doc="Does x.\n\n    Long because y."), []),
            ("comment above", function(60, above="# Long because one table."), []),
            ("comment above the decorators",
             function(60, above="# Long because one table,\n# read best whole.\n@staticmethod"),
             []),
            ("a comment cut off by a blank line",
             "# Long because one table.\n\n" + function(60), ["quarnel.m.f"]),
            ("no reason given", function(60, above="# Long because"), ["quarnel.m.f"]),
            ("another wording", function(60, above="# It is long because of x."),
             ["quarnel.m.f"]),
            ("a reason in the body", function(60).replace("x0 = 0", "# Long because x."),
             ["quarnel.m.f"]),
            ("a method", "class C:\n" + function(51, "g", indent="    "), ["quarnel.m.C.g"]),
            ("nested, both long",
             function(80).replace("    x0 = 0\n", function(55, "inner", indent="    ")),
             ["quarnel.m.f", "quarnel.m.f.inner"]),
            ("async", function(51).replace("def", "async def"), ["quarnel.m.f"]),
        ]
        for what, source, expected in cases:
            with self.subTest(what):
                found = Package({"m.py": source}).run(lint_rules.LongFunctions(set()))
                self.assertEqual([line.split(": ")[1].split()[0] for line in found], expected,
                                 found)

    def test_a_finding_names_the_place_the_length_and_the_remedy(self):
        found = Package({"vm/q.py": "import os\n\n\n" + function(52)}).run(
            lint_rules.LongFunctions(set()))
        self.assertEqual(found, ["vm/q.py:4: quarnel.vm.q.f is 52 lines (over 50): shorten it, "
                                 "or say why in a line of its docstring or of the comment above "
                                 "it that starts \"Long because\""])

    def test_pending_names_pass_while_long_and_fail_once_shortened(self):
        pending = {"quarnel.m.f", "quarnel.m.gone"}
        found = Package({"m.py": function(60) + function(60, "g")}).run(
            lint_rules.LongFunctions(pending))
        self.assertEqual(len(found), 2, found)
        self.assertTrue(found[0].startswith("m.py:61: quarnel.m.g is 60 lines"), found)
        self.assertEqual(found[1], "quarnel.m.gone is no longer a long function without a "
                                   "reason: take it off PENDING_LONG in lint_rules.py")


class ImportGraphTest(unittest.TestCase):
    def test_rules(self):
        cases = [
            # (what, {path: source}, the findings' lines)
            ("a library module imports a command",
             {"vm/a.py": "from quarnel.commands import run\n"},
             ["vm/a.py:1: quarnel.vm.a imports quarnel.commands.run"]),
            ("by import", {"a.py": "import quarnel.commands.run as run\n"},
             ["a.py:1: quarnel.a imports quarnel.commands.run"]),
            ("the package", {"a.py": "from quarnel import commands\n"},
             ["a.py:1: quarnel.a imports quarnel.commands"]),
            ("a name of a command", {"a.py": "from quarnel.commands.run import parse\n"},
             ["a.py:1: quarnel.a imports quarnel.commands.run.parse"]),
            ("inside a function", {"a.py": "def f():\n    from quarnel.commands import run\n"},
             ["a.py:2: quarnel.a imports quarnel.commands.run"]),
            ("a command imports another",
             {"commands/bench.py": "from quarnel.commands import try_stick\n"},
             ["commands/bench.py:1: quarnel.commands.bench imports quarnel.commands.try_stick"]),
            ("a command imports the library",
             {"commands/run.py": "from quarnel.vm import qemu\nfrom quarnel import paths\n"}, []),
            ("a package named alike",
             {"a.py": "from quarnel.commandsx import y\nimport quarnel.vmx\n"}, []),
            ("vm imports firmware", {"vm/m.py": "from quarnel.firmware.ovmf import OvmfFlash\n"},
             ["vm/m.py:1: quarnel.vm.m imports quarnel.firmware.ovmf.OvmfFlash"]),
            ("firmware imports vm", {"firmware/o.py": "from quarnel.vm import machine\n"}, []),
            ("a layer imports a higher one",
             {"store/c.py": "from quarnel.vm.machine import Machine\n",
              "runs/r.py": "from quarnel.stick import usb_stick\n"},
             ["runs/r.py:1: quarnel.runs.r imports quarnel.stick.usb_stick",
              "store/c.py:1: quarnel.store.c imports quarnel.vm.machine.Machine"]),
            ("the top's own module imports a layer", {"paths.py": "from quarnel.vm import qemu\n"},
             ["paths.py:1: quarnel.paths imports quarnel.vm.qemu"]),
            ("a layer imports its own and lower ones",
             {"runs/r.py": "from quarnel.runs import nsh\nfrom quarnel.store import cache\n"
              "from quarnel import errors\n", "images/d.py": "from quarnel.errors import Error\n"},
             []),
            ("relative", {"vm/a.py": "from . import qmp\n"},
             ["vm/a.py:1: a relative import in quarnel.vm.a"]),
            ("another package's", {"a.py": "import os.path\nfrom typing import List\n"}, []),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                found = Package(files).run(lint_rules.ImportGraph(set()))
                self.assertEqual([line.split(": ")[0] + ": " + line.split(": ")[1]
                                  for line in found], expected, found)

    def test_a_pending_rule_passes_while_broken_and_fails_once_kept(self):
        pending = {("quarnel.vm", "quarnel.firmware")}
        broken = {"vm/m.py": "from quarnel.firmware import ovmf\n",
                  "vm/n.py": "from quarnel.commands import run\n"}
        self.assertEqual(Package(broken).run(lint_rules.ImportGraph(pending)),
                         ["vm/n.py:1: quarnel.vm.n imports quarnel.commands.run: a command is "
                          "run, never imported: what two need belongs in the library"])
        kept = {"vm/m.py": "from quarnel.vm import qmp\n"}
        self.assertEqual(Package(kept).run(lint_rules.ImportGraph(pending)),
                         ["no module of quarnel.vm imports quarnel.firmware now: take the rule "
                          "off PENDING_IMPORTS in lint_rules.py"])


class CommandTest(unittest.TestCase):
    def test_findings_and_stale_entries_are_printed_and_fail(self):
        with tempfile.TemporaryDirectory() as top:
            root = os.path.join(top, "quarnel")
            os.mkdir(root)
            with open(os.path.join(root, "m.py"), "w") as file:
                file.write(function(50))
            with mock.patch.object(lint_rules, "PENDING_LONG", set()):
                self.assertEqual(self.run_main(["functions", root]), (0, "", ""))
            with mock.patch.object(lint_rules, "PENDING_LONG", {"quarnel.gone"}):
                self.assertEqual(self.run_main(["functions", root]),
                                 (1, "quarnel.gone is no longer a long function without a reason: "
                                     "take it off PENDING_LONG in lint_rules.py\n", ""))
            with open(os.path.join(root, "m.py"), "w") as file:
                file.write(function(51))
            with mock.patch.object(lint_rules, "PENDING_LONG", set()):
                status, out, err = self.run_main(["functions", root])
            self.assertEqual((status, out.startswith(f"{root}/m.py:1: quarnel.m.f is 51 lines"),
                              out.count("\n"), err), (1, True, 1, ""), out)

    def run_main(self, arguments: List[str]) -> tuple:
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = lint_rules.main(arguments)
        return status, out.getvalue(), err.getvalue()

    def test_bad_input(self):
        with tempfile.TemporaryDirectory() as top:
            broken = os.path.join(top, "quarnel")
            os.mkdir(broken)
            with open(os.path.join(broken, "a.py"), "w") as file:
                file.write("def f(:\n")
            with open(os.path.join(top, "file"), "w"):
                pass
            cases = [
                ([], 100, "usage: lint_rules.py functions|imports [FOLDER]\n"),
                (["tidy"], 100, "usage: lint_rules.py functions|imports [FOLDER]\n"),
                (["functions", top, "more"], 100,
                 "usage: lint_rules.py functions|imports [FOLDER]\n"),
                (["imports", os.path.join(top, "missing")], 1,
                 f"lint: {top}/missing is no folder\n"),
                (["imports", os.path.join(top, "file")], 1, f"lint: {top}/file is no folder\n"),
                (["functions", broken], 1, f"lint: cannot read the sources under {broken}: "),
            ]
            for arguments, status, message in cases:
                with self.subTest(arguments=arguments):
                    found = self.run_main(arguments)
                    self.assertEqual(found[:2], (status, ""))
                    self.assertTrue(found[2].startswith(message), found[2])


if __name__ == "__main__":
    unittest.main()
