// SPDX-License-Identifier: BSD-2-Clause-Patent
// Print calls checked at compile time. The file is compiled once for each
// case of tests/CMakeLists.txt with -DCASE_<NAME>: CASE_GOOD holds correct
// twins of the wrong calls and must compile; every other case holds one
// wrong call, one for each way the check stops a call, which must fail to
// compile, naming the fault. Which formats are right and wrong is PrintFormatTable.cpp's table.
#include <Library/UefiLib.h>

namespace {

CHAR16 Text[] = u"text";

} // namespace

void Calls([[maybe_unused]] CHAR8 **Argv, [[maybe_unused]] UINT32 Value,
           [[maybe_unused]] VOID *Pointer) {
#if defined(CASE_GOOD)
  Print(u"%d and %d", 1, 2);
  Print(u"%d %s %a %p\n", 1, Text, Argv[0], Pointer);
  CHAR16 Buffer[9];
  UnicodeSPrint(Buffer, u"%08X", Value);
  constexpr const CHAR16 *Format = u"%s";
  Print(Format, Text);
  // Narrow formats, through both entries.
  Print("%d %s %a\n", 1, Text, Argv[0]);
  UnicodeSPrint(Buffer, "%08X", Value);
#elif defined(CASE_MISSING_ARGUMENT)
  Print(u"%d and %d", 1);
#elif defined(CASE_EXTRA_ARGUMENT)
  Print(u"%d", 1, 2);
#elif defined(CASE_WRONG_KIND)
  // Through UnicodeSPrint: the other entry is checked the same way.
  CHAR16 Buffer[9];
  UnicodeSPrint(Buffer, u"%08X", Text);
#elif defined(CASE_NARROW_WRONG_KIND)
  // A narrow format is checked as a UCS-2 one: %s takes a CHAR16 string.
  Print("%s", Argv[0]);
#elif defined(CASE_FORMAT_NOT_CONSTANT)
  const CHAR16 *Format = Text;
  Print(Format);
#else
#error "no case"
#endif
}
