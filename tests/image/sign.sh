#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Signs IMAGE for Secure Boot with a key made for this run and checks the
# signature: the layout that keeps the image small must stay signable.
#   sign.sh IMAGE
set -euo pipefail
image="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_key() {
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 1 -subj "/CN=$1/" \
    -keyout "$work/$1.key" -out "$work/$1.crt" 2>"$work/openssl.log" ||
    { cat "$work/openssl.log" >&2; exit 1; }
}
make_key signer
make_key stranger

# sbsign warns about, but still signs, images whose sections it cannot
# account for: any warning is a failure here.
sbsign --key "$work/signer.key" --cert "$work/signer.crt" --output "$work/signed.efi" \
  "$image" >"$work/sign.log" 2>&1 || { cat "$work/sign.log" >&2; exit 1; }
if grep -qi 'warning' "$work/sign.log"; then
  cat "$work/sign.log" >&2
  exit 1
fi
sbverify --cert "$work/signer.crt" "$work/signed.efi"
# The check means something: another key does not verify it, and the
# unsigned image has no signature to verify.
if sbverify --cert "$work/stranger.crt" "$work/signed.efi" >/dev/null 2>&1; then
  echo "a signature by another key verified" >&2
  exit 1
fi
if sbverify --cert "$work/signer.crt" "$image" >/dev/null 2>&1; then
  echo "the unsigned image verified" >&2
  exit 1
fi
