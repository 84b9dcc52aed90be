// SPDX-License-Identifier: BSD-2-Clause-Patent
// Console output for applications.
#pragma once

#include <Library/PrintLib.h>

// Characters of text one Print call can write; longer output is cut.
constexpr UINTN PRINT_MAX_CHARACTERS = 320;

// Formats as UnicodeSPrintArguments does (Format must fit Arguments) and
// writes the text to the system table's ConOut with exactly one OutputString
// call. Returns the number of characters written.
UINTN PrintArguments(const CHAR16 *Format, const PrintArgument *Arguments);
UINTN PrintArguments(const CHAR8 *Format, const PrintArgument *Arguments);

// Print(u"Bus[%d]\n", Bus), or Print("Bus[%d]\n", Bus) with a narrow format,
// which takes half the room in the image and gives the console the same
// text: the format is checked against the arguments at compile time (see
// PrintLib.h).
template <typename... T>
UINTN Print(PrintFormat<PrintNonDeduced<T>...> Format, const T &...Arguments) {
  return PrintArguments(Format.text(), PrintArgumentList<sizeof...(T)>{Arguments...}.data());
}
template <typename... T>
UINTN Print(AsciiPrintFormat<PrintNonDeduced<T>...> Format, const T &...Arguments) {
  return PrintArguments(Format.text(), PrintArgumentList<sizeof...(T)>{Arguments...}.data());
}
