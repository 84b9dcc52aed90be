#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the image twice from SOURCE, in two fresh build folders at different
# paths and times, and checks that both images are byte for byte the same,
# and the same as IMAGE, the test suite's own build of the tree.
#   reproducible.sh SOURCE IMAGE GENERATOR COMPILER BUILD_TYPE
set -euo pipefail
source_dir="$1" image="$2" generator="$3" compiler="$4" build_type="$5"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for build in first second-build; do
  cmake -S "$source_dir" -B "$work/$build" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_BUILD_TYPE="$build_type" -DQUARNEL_BUILD_TESTS=OFF >"$work/$build.log" 2>&1 &&
    cmake --build "$work/$build" --target Quarnel_image >>"$work/$build.log" 2>&1 ||
    { cat "$work/$build.log" >&2; exit 1; }
  sleep 1 # a time stamp in the header would now differ
done
cmp "$work/first/Quarnel.efi" "$work/second-build/Quarnel.efi"
cmp "$work/first/Quarnel.efi" "$image"
echo "$(stat -c %s "$image") bytes, the same in every build"
