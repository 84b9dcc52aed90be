# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The tools' library held to the rules no stock linter checks; scripts/lint
runs it (`scripts/lint functions`, `scripts/lint imports`):

  functions  no function of more than 50 lines (its def to its last line)
             unless its docstring, or the comment right above it (above its
             decorators, if any), has a line starting "Long because " and
             saying why.
  imports    the layers point one way: a module imports only from its own
             layer and those below it (LAYERS, lowest first, under the
             top package's own modules); no module imports a command
             (quarnel.commands), not even another command; and the tools'
             own modules are imported by absolute names.

Usage: python3 lint_rules.py functions|imports [FOLDER] (default: the
library, scripts/quarnel, beside this file; FOLDER's name is the package's).
Exit status: 0 clean, 1 findings or a file that could not be read or parsed,
usage.USAGE_ERROR (100) for a bad command line.
"""

import ast
import pathlib
import re
import sys
from typing import Iterator, NamedTuple, Protocol

from quarnel.usage import USAGE_ERROR

LIBRARY = pathlib.Path(__file__).resolve().parent / "quarnel"
LONGEST = 50
REASON = re.compile(r"^\s*(#\s*)?Long because \S")

# Findings that work in progress elsewhere removes: the check passes them,
# and fails once one is no longer found, so that the list only shrinks.
PENDING_LONG: set[str] = set()
# The import rules still pending, as (importers, imported) packages.
PENDING_IMPORTS: set[tuple[str, str]] = set()


class Finding(NamedTuple):
    path: pathlib.Path
    line: int
    text: str

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: {self.text}"


class Module(NamedTuple):
    """A source file of the package, parsed, with its dotted name."""
    path: pathlib.Path
    name: str
    lines: list[str]
    tree: ast.Module

    @staticmethod
    def read_all(folder: pathlib.Path) -> list["Module"]:
        """Every module under folder, by path; raises OSError or SyntaxError."""
        modules = []
        for path in sorted(folder.rglob("*.py")):
            if "__pycache__" in path.parts:
                continue
            parts = [folder.resolve().name, *path.relative_to(folder).with_suffix("").parts]
            if parts[-1] == "__init__":
                parts.pop()
            text = path.read_text(encoding="utf-8")
            modules.append(Module(path, ".".join(parts), text.splitlines(),
                                  ast.parse(text, filename=str(path))))
        return modules


class LongFunctions:
    """Functions over LONGEST lines that do not say why they are long; those
    named in pending are passed while they are there."""

    def __init__(self, pending: set[str]) -> None:
        self.pending = pending
        self.pending_seen: set[str] = set()

    def check(self, module: Module) -> Iterator[Finding]:
        for name, function in self._functions(module.name, module.tree):
            length = (function.end_lineno or function.lineno) - function.lineno + 1
            if length <= LONGEST or self._gives_reason(module, function):
                continue
            if name in self.pending:
                self.pending_seen.add(name)
                continue
            yield Finding(module.path, function.lineno,
                          f"{name} is {length} lines (over {LONGEST}): shorten it, or say why "
                          f"in a line of its docstring or of the comment above it that starts "
                          f"\"Long because\"")

    def stale(self) -> Iterator[str]:
        for name in sorted(self.pending - self.pending_seen):
            yield (f"{name} is no longer a long function without a reason: take it off "
                   f"PENDING_LONG in {pathlib.Path(__file__).name}")

    def _functions(self, prefix: str, node: ast.AST) -> Iterator[
            tuple[str, ast.FunctionDef | ast.AsyncFunctionDef]]:
        """Every function under node, nested ones too, with its dotted name."""
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                name = f"{prefix}.{child.name}"
                if not isinstance(child, ast.ClassDef):
                    yield name, child
                yield from self._functions(name, child)
            else:
                yield from self._functions(prefix, child)

    def _gives_reason(self, module: Module,
                      function: ast.FunctionDef | ast.AsyncFunctionDef) -> bool:
        docstring = ast.get_docstring(function) or ""
        if any(REASON.match(line) for line in docstring.splitlines()):
            return True
        first = min([function.lineno, *(decorator.lineno for decorator in function.decorator_list)])
        index = first - 2  # the line above, counted from 0
        while index >= 0 and module.lines[index].lstrip().startswith("#"):
            if REASON.match(module.lines[index]):
                return True
            index -= 1
        return False


class Rule(NamedTuple):
    importers: str
    imported: str
    why: str


def within(name: str, package: str) -> bool:
    return name == package or name.startswith(package + ".")


# The library's layers, lowest first; the top package's own modules
# (quarnel.errors, quarnel.paths, ...) are below them all.
LAYERS = ("quarnel.images", "quarnel.store", "quarnel.vm", "quarnel.firmware", "quarnel.runs",
          "quarnel.stick", "quarnel.commands")


def layer_of(name: str) -> int:
    """The layer of a dotted name: 0 for the top package's own, else 1 and up."""
    for number, layer in enumerate(LAYERS, 1):
        if within(name, layer):
            return number
    return 0


class ImportGraph:
    """Imports against the layers' rules; the rules named in pending are
    passed while something breaks them."""

    # What a layer that imports a higher one is told when no rule below says more.
    UPWARD = "a layer imports only from its own and those below it (lint_rules.LAYERS)"
    RULES = (
        Rule("quarnel", "quarnel.commands",
             "a command is run, never imported: what two need belongs in the library"),
        Rule("quarnel.vm", "quarnel.firmware",
             "a VM knows no firmware: a firmware says what it needs of the VM"),
    )

    def __init__(self, pending: set[tuple[str, str]]) -> None:
        self.pending = pending
        self.pending_seen: set[tuple[str, str]] = set()

    def check(self, module: Module) -> Iterator[Finding]:
        for node in ast.walk(module.tree):
            if isinstance(node, ast.ImportFrom) and node.level:
                yield Finding(module.path, node.lineno,
                              f"a relative import in {module.name}: import the tools' modules "
                              f"by absolute names (from quarnel.vm import console)")
                continue
            for imported in self._imported(node):
                yield from self._against_rules(module, node.lineno, imported)

    def stale(self) -> Iterator[str]:
        for importers, imported in sorted(self.pending - self.pending_seen):
            yield (f"no module of {importers} imports {imported} now: take the rule off "
                   f"PENDING_IMPORTS in {pathlib.Path(__file__).name}")

    @staticmethod
    def _imported(node: ast.AST) -> list[str]:
        """The dotted names an import statement binds (a module's, or a name's in it)."""
        if isinstance(node, ast.Import):
            return [alias.name for alias in node.names]
        if isinstance(node, ast.ImportFrom) and node.module:
            return [f"{node.module}.{alias.name}" for alias in node.names]
        return []

    def _against_rules(self, module: Module, line: int, imported: str) -> Iterator[Finding]:
        upward = layer_of(imported) > layer_of(module.name)
        rules = [rule for rule in self.RULES
                 if within(module.name, rule.importers) and within(imported, rule.imported)]
        if upward and not rules:
            importers = LAYERS[layer_of(module.name) - 1] if layer_of(module.name) else "quarnel"
            rules = [Rule(importers, LAYERS[layer_of(imported) - 1], self.UPWARD)]
        for rule in rules:
            if (rule.importers, rule.imported) in self.pending:
                self.pending_seen.add((rule.importers, rule.imported))
                continue
            yield Finding(module.path, line, f"{module.name} imports {imported}: {rule.why}")


class Check(Protocol):
    def check(self, module: Module) -> Iterator[Finding]: ...
    def stale(self) -> Iterator[str]: ...


def checks() -> dict[str, Check]:
    return {"functions": LongFunctions(PENDING_LONG), "imports": ImportGraph(PENDING_IMPORTS)}


def main(arguments: list[str]) -> int:
    known = checks()
    if len(arguments) not in (1, 2) or arguments[0] not in known:
        print(f"usage: {pathlib.Path(__file__).name} {'|'.join(known)} [FOLDER]",
              file=sys.stderr)
        return USAGE_ERROR
    folder = pathlib.Path(arguments[1]) if len(arguments) == 2 else LIBRARY
    if not folder.is_dir():
        print(f"lint: {folder} is no folder", file=sys.stderr)
        return 1
    try:
        modules = Module.read_all(folder)
    except (OSError, UnicodeDecodeError, SyntaxError) as error:
        print(f"lint: cannot read the sources under {folder}: {error}", file=sys.stderr)
        return 1
    check = known[arguments[0]]
    problems = [str(finding) for module in modules for finding in check.check(module)]
    problems += check.stale()
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
