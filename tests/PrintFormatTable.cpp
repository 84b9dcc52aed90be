// SPDX-License-Identifier: BSD-2-Clause-Patent
// Right and wrong formats for Print, checked when this file is compiled: a
// check that lets a wrong format through, or stops a right one, does not
// build. compile/PrintFormatCheck.cpp shows that each verdict stops a call.
#include <Library/PrintLib.h>

namespace {

constexpr auto NONE = PrintFormatError::None;
constexpr auto MISSING = PrintFormatError::MissingArgument;
constexpr auto EXTRA = PrintFormatError::ExtraArgument;
constexpr auto WRONG = PrintFormatError::WrongArgument;

using Ucs2 = const CHAR16 *;
using Ascii = const CHAR8 *;
using Null = decltype(nullptr);

// Every conversion with the argument it takes.
static_assert(CheckPrintFormatFor<int, long, unsigned, unsigned long long, UINT32, CHAR16, Ucs2,
                                  Ascii, VOID *>(u"%d %i %u %x %X %c %s %a %p %%\n") == NONE);
static_assert(CheckPrintFormatFor<CHAR8, signed char, short, UINT8, UINT16>(u"%c%d%u%x%X") == NONE);
static_assert(CheckPrintFormatFor<CHAR16[5], CHAR16 *, CHAR8[2]>(u"%s %s %a") == NONE);
static_assert(CheckPrintFormatFor<Null, Null, Null>(u"%s %a %p") == NONE);
static_assert(CheckPrintFormatFor<Ucs2, Ascii, const UINT32 *>(u"%p %p %p") == NONE);
// Flags, width and length.
static_assert(CheckPrintFormatFor<UINT32, INT64, Ucs2, UINTN>(u"%08X %-5ld %-08s %016lx") == NONE);

// Text that takes no argument: "%%", and a '%' that starts no conversion.
static_assert(CheckPrintFormatFor<>(u"") == NONE);
static_assert(CheckPrintFormatFor<>(u"100%\n") == NONE);
static_assert(CheckPrintFormatFor<>(u"%q %5% %08%") == NONE);
static_assert(CheckPrintFormatFor<>(u"%") == NONE);
static_assert(CheckPrintFormatFor<>(u"%08l") == NONE);
static_assert(CheckPrintFormatFor<int>(u"%%%d%%") == NONE);
static_assert(CheckPrintFormatFor<int>(u"100%% %q") == EXTRA);

// A conversion without an argument, an argument without a conversion.
static_assert(CheckPrintFormatFor<int>(u"%d and %d") == MISSING);
static_assert(CheckPrintFormatFor<>(u"%s") == MISSING);
static_assert(CheckPrintFormatFor<int, int>(u"%d") == EXTRA);
static_assert(CheckPrintFormatFor<int>(u"") == EXTRA);

// An argument of the wrong kind.
static_assert(CheckPrintFormatFor<Ucs2>(u"%d") == WRONG);
static_assert(CheckPrintFormatFor<UINT32>(u"%s") == WRONG);
static_assert(CheckPrintFormatFor<Ascii>(u"%s") == WRONG);
static_assert(CheckPrintFormatFor<CHAR16[5]>(u"%a") == WRONG);
static_assert(CheckPrintFormatFor<UINT32>(u"%p") == WRONG);
static_assert(CheckPrintFormatFor<VOID *>(u"%X") == WRONG);
static_assert(CheckPrintFormatFor<const UINT32 *>(u"%s") == WRONG);
static_assert(CheckPrintFormatFor<Null>(u"%d") == WRONG);
static_assert(CheckPrintFormatFor<bool>(u"%d") == WRONG);
static_assert(CheckPrintFormatFor<double>(u"%d") == WRONG);

// A narrow format reads the same: bytes past ASCII are characters, not
// conversions.
static_assert(CheckPrintFormatFor<int, Ucs2, Ascii, UINT64>("%d %s %a %016lX\n") == NONE);
static_assert(CheckPrintFormatFor<>("100% \xE9%") == NONE);
static_assert(CheckPrintFormatFor<int>("%\xE4") == EXTRA);
static_assert(CheckPrintFormatFor<int>("%d and %d") == MISSING);
static_assert(CheckPrintFormatFor<Ascii>("%s") == WRONG);

// The first fault decides.
static_assert(CheckPrintFormatFor<int>(u"%s %d") == WRONG);
static_assert(CheckPrintFormatFor<Ucs2>(u"%s %d") == MISSING);
static_assert(CheckPrintFormatFor<int, Ucs2>(u"%d %d") == WRONG);

} // namespace
