// SPDX-License-Identifier: BSD-2-Clause-Patent
// Failing: shows what reached it and fails. Each argument after the image's
// name is printed as "Arg[N] " and the hexadecimal of its UTF-8 bytes, so a
// test can compare it byte for byte whatever the console does to text; main
// then returns 1, which the kit's start-up turns into EFI_ABORTED.
#include <Library/ShellCEntryLib.h>
#include <Library/UefiLib.h>

namespace {

constexpr int FAILURE = 1;
// Bytes written per Print call: two digits each, well inside Print's limit.
constexpr UINTN BYTES_PER_PRINT = 64;

void PrintHex(const char *Text) {
  constexpr CHAR16 Digits[] = u"0123456789ABCDEF";
  CHAR16 Line[BYTES_PER_PRINT * 2 + 1] = {};
  UINTN Used = 0;
  for (const char *Byte = Text; *Byte != '\0'; ++Byte) {
    const auto Value = static_cast<unsigned char>(*Byte);
    Line[Used++] = Digits[Value >> 4];
    Line[Used++] = Digits[Value & 0xF];
    if (Used == BYTES_PER_PRINT * 2) {
      Line[Used] = u'\0';
      Print(u"%s", static_cast<const CHAR16 *>(Line));
      Used = 0;
    }
  }
  Line[Used] = u'\0';
  Print(u"%s\n", static_cast<const CHAR16 *>(Line));
}

} // namespace

int main(int Argc, char **Argv) {
  for (int Index = 1; Index < Argc; ++Index) {
    Print(u"Arg[%d] ", Index);
    PrintHex(Argv[Index]);
  }
  return FAILURE;
}
