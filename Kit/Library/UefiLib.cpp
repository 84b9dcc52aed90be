// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/SimpleTextOut.h>

// Formats into a stack buffer and sends it to the console, or returns 0 when there is no console
// to write to.
UINTN PrintArguments(const CHAR16 *Format, const PrintArgument *Arguments) {
  if (gST == nullptr || gST->ConOut == nullptr) {
    return 0;
  }
  // The extra slot is for the terminator; longer text is cut.
  CHAR16 Buffer[PRINT_MAX_CHARACTERS + 1];
  const UINTN Length = UnicodeSPrintArguments(Buffer, Format, Arguments);
  gST->ConOut->OutputString(gST->ConOut, Buffer);
  return Length;
}
