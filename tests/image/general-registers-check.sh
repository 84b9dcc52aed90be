#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The vector-register check fails a copy of IMAGE whose code starts with an
# SSE instruction (movaps %xmm1, %xmm0, the kind of copy a compiler emits
# when allowed), naming the register, and passes IMAGE itself: it does look
# at the code it is given.
#   general-registers-check.sh PYTHON OBJDUMP IMAGE
set -euo pipefail
python="$1" objdump="$2" image="$3"
check="$(dirname "$0")/general-registers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$python" - "$image" "$work/sse.efi" <<'PYTHON'
import struct
import sys

data = bytearray(open(sys.argv[1], "rb").read())
header = struct.unpack_from("<I", data, 0x3C)[0]
sections, optional = struct.unpack_from("<H12xH", data, header + 6)
table = header + 24 + optional
for number in range(sections):
    entry = table + 40 * number
    if data[entry:entry + 8].rstrip(b"\0") == b".text":
        start = struct.unpack_from("<I", data, entry + 20)[0]
        data[start:start + 3] = b"\x0f\x28\xc1"
        break
else:
    sys.exit(f"{sys.argv[1]} has no .text section")
open(sys.argv[2], "wb").write(data)
PYTHON

"$check" "$objdump" "$image"
if "$check" "$objdump" "$work/sse.efi" 2>"$work/said"; then
  echo "an image with movaps %xmm1, %xmm0 passed the check" >&2
  exit 1
fi
grep -q 'movaps.*%xmm' "$work/said" || {
  cat "$work/said" >&2
  echo "the check failed without naming the SSE instruction" >&2
  exit 1
}
echo "an SSE instruction fails the check"
