#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# HEAD, exported as a release tarball is (git archive: no .git), configures
# and builds the image, and the lint checks list its files as git would: a
# work tree made of the same export lists the same sources for clang-tidy.
# A build folder (CMake leaves sources of its own in it) and bytecode
# folders stand in the export, as they do after a build and a run.
#   export.sh SOURCE GENERATOR COMPILER
set -euo pipefail
source_dir="$1" generator="$2" compiler="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir "$tree"
git -C "$source_dir" archive HEAD | tar -x -C "$tree"

cmake -S "$tree" -B "$tree/build" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
  >"$work/build.log" 2>&1 &&
  cmake --build "$tree/build" --target Quarnel_image >>"$work/build.log" 2>&1 ||
  {
    cat "$work/build.log" >&2
    exit 1
  }
/usr/bin/python3 -m compileall -q "$tree/scripts" "$tree/tests" >/dev/null

"$tree/scripts/lint" --list-tidy >"$work/without-git"
"$tree/scripts/lint" licence
"$tree/scripts/lint" pyflakes
git -C "$tree" init -q
git -C "$tree" add -A
"$tree/scripts/lint" --list-tidy >"$work/with-git"
diff -u "$work/with-git" "$work/without-git"
echo "$(wc -l <"$work/without-git") sources for clang-tidy, with git and without"
