// Console output for applications.
#pragma once

#include <Library/PrintLib.h>

// Characters of text one Print call can write; longer output is cut.
constexpr UINTN PRINT_MAX_CHARACTERS = 320;

// Formats as UnicodeSPrint does and writes the text to the system table's
// ConOut with exactly one OutputString call. Returns the number of characters
// written.
UINTN PrintArguments(const CHAR16 *Format, Span<const PrintArgument> Arguments);

template <typename... T> UINTN Print(const CHAR16 *Format, const T &...Arguments) {
  const PrintArgument List[] = {PrintArgument(Arguments)..., PrintArgument()};
  return PrintArguments(Format, Span<const PrintArgument>(List, sizeof...(T)));
}
