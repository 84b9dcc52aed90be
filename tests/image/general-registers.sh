#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Fails if an image's code touches an MMX, SSE or AVX register: firmware need
# not enable those units, and U-Boot does not, so such an instruction is an
# invalid-opcode fault there.
#   general-registers.sh OBJDUMP IMAGE...
set -euo pipefail
objdump="$1"
shift
status=0
for image in "$@"; do
  listing="$("$objdump" -d "$image")"
  if ! grep -q 'file format coff-x86-64' <<<"$listing"; then
    echo "$image: not disassembled as x86-64" >&2
    exit 1
  fi
  if grep -E '%([xyz]mm[0-9]|mm[0-7])' <<<"$listing" >&2; then
    echo "$image: the instructions above use vector registers" >&2
    status=1
  fi
done
exit "$status"
