// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image's SBAT metadata (shim's SBAT.md), which shim reads before it
// starts an image and checks against the revocations it keeps: CSV lines in
// a section named .sbat, the format's own line, then the application's, which
// the build gives as SBAT_COMPONENT (add_uefi_application's SBAT, in
// cmake/Inf.cmake). shim takes the section's VirtualSize as the text's
// length, so the text is stored without a terminator, as a CSV file copied
// into the section would be.
#include <Uefi/UefiBaseType.h>

#ifndef SBAT_COMPONENT
#error "SBAT_COMPONENT names the application's SBAT line; the build defines it"
#endif

namespace {

template <UINTN N> struct CsvText {
  CHAR8 Bytes[N - 1];
  explicit constexpr CsvText(const CHAR8 (&Text)[N]) : Bytes{} {
    for (UINTN I = 0; I + 1 < N; ++I) {
      Bytes[I] = Text[I];
    }
  }
};

// Kept through link-time optimisation, which would drop it unread.
[[gnu::used, gnu::section(".sbat")]] constexpr CsvText SBAT{
    "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n" SBAT_COMPONENT
    "\n"};

} // namespace
