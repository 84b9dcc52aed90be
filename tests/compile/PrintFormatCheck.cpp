// SPDX-License-Identifier: BSD-2-Clause-Patent
// Print calls checked at compile time. The file is compiled once for each
// case of tests/CMakeLists.txt with -DCASE_<NAME>: CASE_GOOD holds correct
// calls and must compile; every other case holds one wrong call, which must
// fail to compile, naming the fault.
#include <Library/UefiLib.h>

namespace {

CHAR16 Text[] = u"text";

} // namespace

void Calls([[maybe_unused]] CHAR8 **Argv, [[maybe_unused]] UINT32 Value,
           [[maybe_unused]] VOID *Pointer) {
#if defined(CASE_GOOD)
  Print(u"%d %i %u %x %X %c %s %a %p %%\n", 1, -2L, 3U, 4ULL, Value, u'c', u"s", "a", Pointer);
  Print(u"%s %a", static_cast<CHAR16 *>(Text), Argv[0]);
  Print(u"%s %a %p", nullptr, nullptr, nullptr);
  Print(u"%p %p", Text, Argv[0]);
  Print(u"100%\n");
  Print(u"%q");
  constexpr const CHAR16 *Format = u"%08X";
  Print(Format, Value);
  CHAR16 Buffer[9];
  UnicodeSPrint(Buffer, u"%08X", Value);
#elif defined(CASE_MISSING_ARGUMENT)
  Print(u"%d and %d", 1);
#elif defined(CASE_EXTRA_ARGUMENT)
  Print(u"%d", 1, 2);
#elif defined(CASE_ARGUMENT_WITHOUT_CONVERSION)
  Print(u"100%% %q", Value);
#elif defined(CASE_STRING_FOR_INTEGER)
  Print(u"%d", u"text");
#elif defined(CASE_INTEGER_FOR_STRING)
  Print(u"%s", Value);
#elif defined(CASE_ASCII_FOR_UCS2)
  Print(u"%s", Argv[0]);
#elif defined(CASE_UCS2_FOR_ASCII)
  Print(u"%a", Text);
#elif defined(CASE_INTEGER_FOR_POINTER)
  Print(u"%p", Value);
#elif defined(CASE_POINTER_FOR_INTEGER)
  Print(u"%X", Pointer);
#elif defined(CASE_BOOL)
  Print(u"%d", true);
#elif defined(CASE_FORMAT_NOT_CONSTANT)
  const CHAR16 *Format = Text;
  Print(Format);
#elif defined(CASE_SPRINT_WRONG_KIND)
  CHAR16 Buffer[9];
  UnicodeSPrint(Buffer, u"%08X", Text);
#else
#error "no case"
#endif
}
