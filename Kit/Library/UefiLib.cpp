// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/SimpleTextOut.h>

namespace {

template <typename Char> UINTN PrintToConsole(const Char *Format, const PrintArgument *Arguments) {
  if (gST == nullptr || gST->ConOut == nullptr) {
    return 0;
  }
  CHAR16 Buffer[PRINT_MAX_CHARACTERS + 1];
  const UINTN Length = UnicodeSPrintArguments(Buffer, Format, Arguments);
  gST->ConOut->OutputString(gST->ConOut, Buffer);
  return Length;
}

} // namespace

UINTN PrintArguments(const CHAR16 *Format, const PrintArgument *Arguments) {
  return PrintToConsole(Format, Arguments);
}

UINTN PrintArguments(const CHAR8 *Format, const PrintArgument *Arguments) {
  return PrintToConsole(Format, Arguments);
}
