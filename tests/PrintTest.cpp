#include "FakeFirmware.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

std::u16string Format(const CHAR16 *Text, const std::vector<PrintArgument> &Arguments) {
  CHAR16 Buffer[PRINT_MAX_CHARACTERS + 1];
  const UINTN Length = UnicodeSPrintArguments(
      Buffer, Text, Span<const PrintArgument>(Arguments.data(), Arguments.size()));
  EXPECT_EQ(Buffer[Length], u'\0');
  return std::u16string(Buffer, Length);
}

struct FormatCase {
  const CHAR16 *Format;
  std::vector<PrintArgument> Arguments;
  const CHAR16 *Expected;
};
void PrintTo(const FormatCase &Case, std::ostream *Out) {
  *Out << fake::Ascii(Case.Format) << " -> " << fake::Ascii(Case.Expected);
}

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, Formats) {
  EXPECT_EQ(Format(GetParam().Format, GetParam().Arguments), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, FormatTest,
    ::testing::Values(
        // %d shows the low 32 bits as a signed number; l takes all 64.
        FormatCase{u"%d", {42}, u"42"}, FormatCase{u"%d", {0}, u"0"},
        FormatCase{u"%d", {-1}, u"-1"}, FormatCase{u"%d", {MAX_UINTN}, u"-1"},
        FormatCase{u"%d", {static_cast<UINTN>(0x100000005)}, u"5"},
        FormatCase{u"%d", {static_cast<INT32>(0x80000000)}, u"-2147483648"},
        FormatCase{u"%ld", {static_cast<INT64>(0x8000000000000000)}, u"-9223372036854775808"},
        FormatCase{u"%i", {7}, u"7"}, FormatCase{u"%05d", {-42}, u"-0042"},
        FormatCase{u"%5d|%-5d|", {-42, 42}, u"  -42|42   |"},
        FormatCase{u"%u", {0xFFFFFFFFU}, u"4294967295"},
        FormatCase{u"%lu", {~0ULL}, u"18446744073709551615"},
        // Hex: upper and lower case, zero fill, width, the low 32 bits.
        FormatCase{u"%08X", {0x1FU}, u"0000001F"}, FormatCase{u"%08X", {0xFFFFFFFFU}, u"FFFFFFFF"},
        FormatCase{u"%08X", {0U}, u"00000000"}, FormatCase{u"%X", {0xABCDEFU}, u"ABCDEF"},
        FormatCase{u"%x", {0xABCDEFU}, u"abcdef"}, FormatCase{u"%8X|", {0x1FU}, u"      1F|"},
        FormatCase{u"%-8X|", {0x1FU}, u"1F      |"},
        FormatCase{u"%X", {0x123456789ULL}, u"23456789"},
        FormatCase{u"%lX", {0x123456789ABCDEF0ULL}, u"123456789ABCDEF0"},
        FormatCase{u"%02X", {0x123U}, u"123"},
        // Strings, characters, pointers, percent.
        FormatCase{u"%s!", {u"abc"}, u"abc!"}, FormatCase{u"[%5s]", {u"abc"}, u"[  abc]"},
        FormatCase{u"[%-5s]", {u"abc"}, u"[abc  ]"},
        FormatCase{u"%s", {static_cast<const CHAR16 *>(nullptr)}, u"(null)"},
        FormatCase{u"%a", {"narrow"}, u"narrow"}, FormatCase{u"%c%c", {u'O', u'K'}, u"OK"},
        FormatCase{u"%p", {reinterpret_cast<VOID *>(0x1234)}, u"0000000000001234"},
        FormatCase{u"100%%", {}, u"100%"},
        // Line ends reach the console as CR LF.
        FormatCase{u"\n", {}, u"\r\n"}, FormatCase{u"a\nb\n", {}, u"a\r\nb\r\n"},
        // Mistakes show as written instead of reading the wrong thing.
        FormatCase{u"%s", {5}, u"%s"}, FormatCase{u"%d", {u"text"}, u"%d"},
        FormatCase{u"%d and %d", {1}, u"1 and %d"}, FormatCase{u"%s %d", {7, 8}, u"%s 8"},
        FormatCase{u"%q", {1}, u"%q"}, FormatCase{u"end %", {}, u"end %"},
        FormatCase{u"%d", {1, 2, 3}, u"1"}));

TEST(FormatLimitTest, HugeWidthIsCutAtTheBuffer) {
  EXPECT_EQ(Format(u"%99999999999999999999999d", {1}).size(), PRINT_MAX_CHARACTERS);
}

TEST(FormatLimitTest, TinyBuffersNeverOverrun) {
  CHAR16 Buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(UnicodeSPrint(Span<CHAR16>(Buffer, 0), u"abc"), 0U);
  EXPECT_EQ(Buffer[0], u'x');
  EXPECT_EQ(UnicodeSPrint(Span<CHAR16>(Buffer, 1), u"abc"), 0U);
  EXPECT_EQ(Buffer[0], u'\0');
  EXPECT_EQ(UnicodeSPrint(Span<CHAR16>(Buffer, 3), u"%d", 12345), 2U);
  EXPECT_EQ(std::u16string(Buffer), u"12");
  EXPECT_EQ(Buffer[3], u'x');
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
  const UINTN Length = Print(GetParam().Format.c_str());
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

TEST_F(PrintTest, WithoutAConsoleWritesNothing) {
  Firmware.SystemTable.ConOut = nullptr;
  EXPECT_EQ(Print(u"lost\n"), 0U);
  EXPECT_TRUE(Firmware.outputCalls().empty());
}

} // namespace
