// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FakeFirmware.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// What one UnicodeSPrint call left in a buffer of Size characters that has a
// guard character behind it.
struct Formatted {
  std::u16string Format;
  UINTN Size;
  std::vector<CHAR16> Buffer;
  UINTN Length;

  std::u16string text() const { return std::u16string(Buffer.data(), Length); }
};

constexpr CHAR16 GUARD = u'#';

template <typename... T>
Formatted FormatInto(UINTN Size, PrintFormat<PrintNonDeduced<T>...> Format, const T &...Arguments) {
  std::vector<CHAR16> Buffer(Size + 1, GUARD);
  const UINTN Length = UnicodeSPrint(Span<CHAR16>(Buffer.data(), Size), Format, Arguments...);
  return {Format.text(), Size, Buffer, Length};
}

template <typename... T>
Formatted Format(PrintFormat<PrintNonDeduced<T>...> Format, const T &...Arguments) {
  return FormatInto(PRINT_MAX_CHARACTERS + 1, Format, Arguments...);
}

// The same with a narrow format; Format keeps it widened, byte for byte.
template <typename... T>
Formatted NarrowInto(UINTN Size, AsciiPrintFormat<PrintNonDeduced<T>...> Format,
                     const T &...Arguments) {
  std::vector<CHAR16> Buffer(Size + 1, GUARD);
  const UINTN Length = UnicodeSPrint(Span<CHAR16>(Buffer.data(), Size), Format, Arguments...);
  std::u16string Shown;
  for (const CHAR8 *Byte = Format.text(); *Byte != '\0'; ++Byte) {
    Shown.push_back(static_cast<UINT8>(*Byte));
  }
  return {Shown, Size, Buffer, Length};
}

// The buffer is terminated inside, the guard untouched, and the returned
// length is where the text really ends.
void ExpectWellFormed(const Formatted &Result) {
  EXPECT_EQ(Result.Buffer[Result.Size], GUARD) << "written past the buffer";
  if (Result.Size == 0) {
    EXPECT_EQ(Result.Length, 0U);
    return;
  }
  ASSERT_LT(Result.Length, Result.Size);
  EXPECT_EQ(Result.Buffer[Result.Length], u'\0');
  EXPECT_EQ(Result.text().find(u'\0'), std::u16string::npos) << "a NUL inside the text";
}

struct FormatCase {
  Formatted Result;
  std::u16string Expected;
};
void PrintTo(const FormatCase &Case, std::ostream *Out) {
  *Out << fake::Ascii(Case.Result.Format) << " in " << Case.Result.Size << " -> "
       << fake::Ascii(Case.Expected);
}

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, Formats) {
  ExpectWellFormed(GetParam().Result);
  EXPECT_EQ(GetParam().Result.text(), GetParam().Expected);
}

CHAR16 MutableText[] = u"mutable";
CHAR8 ArgvEntry[] = "argv";
const CHAR8 LATIN1[] = {static_cast<CHAR8>(0xE9), 't', static_cast<CHAR8>(0xE9), '\0'};

INSTANTIATE_TEST_SUITE_P(
    Conversions, FormatTest,
    ::testing::Values(
        // %d shows the low 32 bits as a signed number; l takes all 64.
        FormatCase{Format(u"%d", 42), u"42"}, FormatCase{Format(u"%d", 0), u"0"},
        FormatCase{Format(u"%d", -1), u"-1"}, FormatCase{Format(u"%d", MAX_UINTN), u"-1"},
        FormatCase{Format(u"%d", static_cast<UINTN>(0x100000005)), u"5"},
        FormatCase{Format(u"%d", static_cast<INT32>(0x80000000)), u"-2147483648"},
        FormatCase{Format(u"%ld", static_cast<INT64>(0x8000000000000000)), u"-9223372036854775808"},
        FormatCase{Format(u"%i", 7), u"7"}, FormatCase{Format(u"%05d", -42), u"-0042"},
        FormatCase{Format(u"%5d|%-5d|", -42, 42), u"  -42|42   |"},
        FormatCase{Format(u"%-05d|", 42), u"42   |"},
        FormatCase{Format(u"%u", 0xFFFFFFFFU), u"4294967295"},
        FormatCase{Format(u"%lu", ~0ULL), u"18446744073709551615"},
        // Each integer type keeps its value: signed ones sign-extended, CHAR8 a byte.
        FormatCase{
            Format(u"%ld %ld %ld", static_cast<signed char>(-1), static_cast<short>(-2), -3L),
            u"-1 -2 -3"},
        FormatCase{Format(u"%lu %lu %lu", static_cast<unsigned char>(255),
                          static_cast<unsigned short>(65535), 4294967295UL),
                   u"255 65535 4294967295"},
        FormatCase{Format(u"%d %d", static_cast<CHAR8>(0xE9), static_cast<CHAR16>(0xFFFF)),
                   u"233 65535"},
        // Hex: upper and lower case, zero fill, width, the low 32 bits.
        FormatCase{Format(u"%08X", 0x1FU), u"0000001F"},
        FormatCase{Format(u"%08X", 0xFFFFFFFFU), u"FFFFFFFF"},
        FormatCase{Format(u"%08X", 0U), u"00000000"},
        FormatCase{Format(u"%X", 0xABCDEFU), u"ABCDEF"},
        FormatCase{Format(u"%x", 0xABCDEFU), u"abcdef"},
        FormatCase{Format(u"%8X|", 0x1FU), u"      1F|"},
        FormatCase{Format(u"%-8X|", 0x1FU), u"1F      |"},
        FormatCase{Format(u"%X", 0x123456789ULL), u"23456789"},
        FormatCase{Format(u"%lX", 0x123456789ABCDEF0ULL), u"123456789ABCDEF0"},
        FormatCase{Format(u"%02X", 0x123U), u"123"},
        // Strings, whether const or not, and characters.
        FormatCase{Format(u"%s!", u"abc"), u"abc!"},
        FormatCase{Format(u"[%5s]", u"abc"), u"[  abc]"},
        FormatCase{Format(u"[%-5s]", u"abc"), u"[abc  ]"},
        FormatCase{Format(u"%s", static_cast<const CHAR16 *>(nullptr)), u"(null)"},
        FormatCase{Format(u"%s %a", nullptr, nullptr), u"(null) (null)"},
        FormatCase{Format(u"%s", static_cast<CHAR16 *>(MutableText)), u"mutable"},
        FormatCase{Format(u"%a", static_cast<CHAR8 *>(ArgvEntry)), u"argv"},
        FormatCase{Format(u"%a", "narrow"), u"narrow"},
        // Bytes are unsigned: 0xE9 is U+00E9, not U+FFE9.
        FormatCase{Format(u"%a", LATIN1), u"\u00E9t\u00E9"},
        FormatCase{Format(u"%c%c", u'O', u'K'), u"OK"},
        // A NUL character ends nothing: only its padding is written.
        FormatCase{Format(u"[%c]%d", u'\0', 5), u"[]5"},
        FormatCase{Format(u"[%3c]", u'\0'), u"[   ]"},
        // Pointers have 16 digits, padded or not.
        FormatCase{Format(u"%p", reinterpret_cast<VOID *>(0x1234)), u"0000000000001234"},
        FormatCase{Format(u"%-20p|", reinterpret_cast<VOID *>(0xABC)), u"0000000000000abc    |"},
        FormatCase{Format(u"%18p|", reinterpret_cast<VOID *>(0xABC)), u"  0000000000000abc|"},
        FormatCase{Format(u"%p", static_cast<const CHAR16 *>(nullptr)), u"0000000000000000"},
        // A '%' that starts no conversion is text.
        FormatCase{Format(u"100%%"), u"100%"}, FormatCase{Format(u"end %"), u"end %"},
        FormatCase{Format(u"%q"), u"%q"}, FormatCase{Format(u"%5"), u"%5"},
        // Line ends reach the console as CR LF, also right after a lone '%'.
        FormatCase{Format(u"\n"), u"\r\n"}, FormatCase{Format(u"a\nb\n"), u"a\r\nb\r\n"},
        FormatCase{Format(u"100%\n"), u"100%\r\n"}, FormatCase{Format(u"%-\n"), u"%-\r\n"},
        // Argument text goes out as it is.
        FormatCase{Format(u"%s", u"a\nb"), u"a\nb"}));

// Cut at the buffer's end: never past it, never half a CR LF, wherever the
// CR LF comes from.
INSTANTIATE_TEST_SUITE_P(
    Cuts, FormatTest,
    ::testing::Values(
        FormatCase{FormatInto(0, u"abc"), u""}, FormatCase{FormatInto(1, u"abc"), u""},
        FormatCase{FormatInto(3, u"%d", 12345), u"12"}, FormatCase{FormatInto(4, u"a\n"), u"a\r\n"},
        FormatCase{FormatInto(3, u"ab\n"), u"ab"}, FormatCase{FormatInto(3, u"%s", u"a\r\n"), u"a"},
        FormatCase{FormatInto(4, u"%a", "ab\r\n"), u"ab"},
        FormatCase{FormatInto(4, u"%s", u"ab\r\n"), u"ab"},
        FormatCase{FormatInto(3, u"%c%c", u'\r', u'\n'), u"\r\n"},
        FormatCase{FormatInto(3, u"a%c%c", u'\r', u'\n'), u"a"},
        // a CR that is not part of a CR LF stays
        FormatCase{FormatInto(4, u"ab\rc"), u"ab\r"}, FormatCase{FormatInto(4, u"%-5d", 1), u"1  "},
        FormatCase{FormatInto(5, u"%05d", -42), u"-004"}));

// A narrow format gives what the same characters in UCS-2 give.
INSTANTIATE_TEST_SUITE_P(
    NarrowFormats, FormatTest,
    ::testing::Values(
        FormatCase{NarrowInto(64, "%d %-4s|%a %c %05lX %%", -7, u"ab", "cd", u'e', 0xABCULL),
                   u"-7 ab  |cd e 00ABC %"},
        FormatCase{NarrowInto(64, ""), u""},
        // Line ends become CR LF; a '%' that starts nothing is text.
        FormatCase{NarrowInto(64, "a\nb 100%\n%q"), u"a\r\nb 100%\r\n%q"},
        // Bytes are unsigned here too: 0xE9 is U+00E9, and never a conversion.
        FormatCase{NarrowInto(64, "\xE9t\xE9 %\xE9"), u"\u00E9t\u00E9 %\u00E9"},
        // Cut as a UCS-2 format is: never half a CR LF.
        FormatCase{NarrowInto(3, "ab\n"), u"ab"}, FormatCase{NarrowInto(4, "a\n"), u"a\r\n"}));

TEST(FormatLimitTest, HugeWidthIsCutAtTheBuffer) {
  const Formatted Result = Format(u"%99999999999999999999999999d|", 1);
  ExpectWellFormed(Result);
  EXPECT_EQ(Result.text(), std::u16string(PRINT_MAX_CHARACTERS, u' '));
}

// Print through the console of a fake firmware.
class PrintTest : public ::testing::Test {
protected:
  fake::Firmware Firmware;
  fake::KitGlobals Globals{Firmware}; // Print finds the console through gST
};

struct LimitCase {
  std::u16string Format;
  std::u16string Expected;
};
void PrintTo(const LimitCase &Case, std::ostream *Out) {
  *Out << Case.Format.size() << " characters in, " << Case.Expected.size() << " out";
}

class PrintLimitTest : public PrintTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PrintLimitTest, WritesAtMost320CharactersInOneCall) {
  // A format made at run time: it has no conversions, so it fits no arguments.
  const UINTN Length = PrintArguments(GetParam().Format.c_str(), nullptr);
  ASSERT_EQ(Firmware.outputCalls().size(), 1U);
  EXPECT_EQ(Firmware.outputCalls()[0], GetParam().Expected);
  EXPECT_EQ(Length, GetParam().Expected.size());
}

const std::u16string A318(318, u'a');
const std::u16string A319(319, u'a');
const std::u16string A320(320, u'a');

INSTANTIATE_TEST_SUITE_P(Lengths, PrintLimitTest,
                         ::testing::Values(LimitCase{A320, A320}, LimitCase{A320 + u"b", A320},
                                           LimitCase{std::u16string(5000, u'a'), A320},
                                           LimitCase{A318 + u"\n", A318 + u"\r\n"},
                                           // no room for the whole CR LF: no half of it
                                           LimitCase{A319 + u"\n", A319}, LimitCase{u"", u""}));

TEST_F(PrintTest, LongStringArgumentIsCut) {
  const std::u16string Long(1000, u'z');
  Print(u"[%s]", Long.c_str());
  ASSERT_EQ(Firmware.outputCalls().size(), 1U);
  EXPECT_EQ(Firmware.outputCalls()[0], u"[" + std::u16string(319, u'z'));
}

TEST_F(PrintTest, TakesArgumentsOfTheirOwnTypes) {
  const UINTN Bus = 3;
  const UINT32 Value = 0xC0FFEE;
  Print(u"Bus[%d] %08X %s\n", Bus, Value, u"ok");
  ASSERT_EQ(Firmware.outputCalls().size(), 1U);
  EXPECT_EQ(Firmware.outputCalls()[0], u"Bus[3] 00C0FFEE ok\r\n");
}

TEST_F(PrintTest, TakesANarrowFormatAndWritesUcs2) {
  Print("Bus[%d] %s %a\n", 3, u"wide", "narrow");
  ASSERT_EQ(Firmware.outputCalls().size(), 1U);
  EXPECT_EQ(Firmware.outputCalls()[0], u"Bus[3] wide narrow\r\n");
}

TEST_F(PrintTest, WithoutAConsoleWritesNothing) {
  Firmware.SystemTable.ConOut = nullptr;
  EXPECT_EQ(Print(u"lost\n"), 0U);
  EXPECT_EQ(Print("lost\n"), 0U);
  EXPECT_TRUE(Firmware.outputCalls().empty());
}

} // namespace
