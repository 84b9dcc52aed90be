#include "Capture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A run as the console shows it, values chosen so that each differs.
std::string CapturedRun(const std::string &Location = "Bus[0] Dev[31] Fun[2]") {
  std::string Text = "Found PCI controller " + Location + "\r\n";
  char Value[16];
  for (unsigned I = 0; I < 64; ++I) {
    // The product wraps at 32 bits from the fifteenth value on, which prints as 010100FC and so
    // needs the zero padding.
    std::snprintf(Value, sizeof(Value), "%08X ", 0x11223344U * (I + 1));
    Text += Value;
    // Four values make a data line, and each keeps its trailing space, as in "89119A20 \r\n".
    if (I % 4 == 3) {
      Text += "\r\n";
    }
  }
  return Text;
}

// Runs the whole path from raw bytes to dumps: decode the text, split it into clean lines, then
// search those for runs.
capture::ParseResult Parse(const std::string &Bytes) {
  return capture::FindDumps(capture::CleanLines(capture::DecodeText(Bytes)));
}

// Widens each byte to a two-byte unit, so it is right for ASCII input only. Mark puts the byte
// order mark in front.
std::string Utf16(const std::string &Ascii, bool BigEndian, bool Mark) {
  std::string Out = Mark ? (BigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char C : Ascii) {
    // The braces build a string of exactly two chars, so the zero byte is kept; a C string would
    // end at it.
    Out += BigEndian ? std::string{'\0', C} : std::string{C, '\0'};
  }
  return Out;
}

// Name becomes the test's suffix, so it must be unique in its table and made of characters
// googletest accepts in a test name.
struct CaptureCase {
  const char *Name;
  std::string Bytes;
};
// googletest finds this overload by argument-dependent lookup and prints the name in place of the
// capture, which can run to hundreds of thousands of bytes.
void PrintTo(const CaptureCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class GoodCaptureTest : public ::testing::TestWithParam<CaptureCase> {};

// However the run was captured, the values come back as the run printed them.
TEST_P(GoodCaptureTest, FindsTheOneDump) {
  const capture::ParseResult Result = Parse(GetParam().Bytes);
  // The ASSERT lines leave the test at the first failure, so Dumps[0] is not read when the list is
  // empty.
  ASSERT_EQ(Result.Error, "");
  ASSERT_EQ(Result.Dumps.size(), 1U);
  const capture::Dump &Dump = Result.Dumps[0];
  // The run prints its location in decimal and location() gives it in hexadecimal: device 31
  // becomes 1f.
  EXPECT_EQ(Dump.location(), "00:1f.2");
  for (unsigned I = 0; I < 64; ++I) {
    EXPECT_EQ(Dump.Values[I], 0x11223344U * (I + 1)) << I;
  }
}

std::string StripTrailingSpaces(std::string Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    // When the last character is a space, Text[I + 1] is the string's own null character, so that
    // space is kept. Only the space directly before a line end goes, which is enough for the
    // single one a data line has.
    if (Text[I] == ' ' && (Text[I + 1] == '\r' || Text[I + 1] == '\n')) {
      continue;
    }
    Out += Text[I];
  }
  return Out;
}

std::string WithoutCr(std::string Text) {
  std::erase(Text, '\r');
  return Text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GoodCaptureTest,
    ::testing::Values(CaptureCase{"Plain", CapturedRun()},
                      CaptureCase{"LineFeedsOnly", WithoutCr(CapturedRun())},
                      CaptureCase{"PromptAndEcho", "\x1b[1m\x1b[33mFS0:\\> \x1b[0mQuarnel.efi\r\n" +
                                                       CapturedRun() + "FS0:\\> "},
                      CaptureCase{"EscapesInside",
                                  "\x1b[2J\x1b]0;title\a" + CapturedRun() + "\x1b[0m"},
                      CaptureCase{"TrailingSpacesLost", StripTrailingSpaces(CapturedRun())},
                      CaptureCase{"Utf8Mark", "\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F"
                                              "e\n" +
                                                  CapturedRun()},
                      CaptureCase{"Ucs2LittleEndianMark", Utf16(CapturedRun(), false, true)},
                      CaptureCase{"Ucs2BigEndianMark", Utf16(CapturedRun(), true, true)},
                      CaptureCase{"Ucs2WithoutMark", Utf16(CapturedRun(), false, false)}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Error is the full expected message, compared exactly, so a change of wording in the parser has
// to be made here too.
struct BrokenCase {
  const char *Name;
  std::string Bytes;
  std::string Error;
};
void PrintTo(const BrokenCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class BrokenCaptureTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenCaptureTest, NamesTheLineAndWhatIsWrong) {
  std::string Error;
  // No dump number is given, so the choice succeeds only when the input holds exactly one sound
  // dump. Parse errors and the message about several dumps both arrive through Error.
  const auto Dump = capture::ChooseDump(Parse(GetParam().Bytes), std::nullopt, Error);
  EXPECT_FALSE(Dump.has_value());
  EXPECT_EQ(Error, GetParam().Error);
}

// Changes the first match only. From must occur in Text: otherwise find gives npos and replace
// throws, so a case whose pattern no longer matches the run fails and does not pass unchanged.
std::string Replace(std::string Text, const std::string &From, const std::string &To) {
  Text.replace(Text.find(From), From.size(), To);
  return Text;
}

// Returns the first Count lines with their line ends. Text must hold that many line feeds: a
// failed find gives npos, and adding 1 wraps End to 0, which starts the count over.
std::string FirstLines(const std::string &Text, size_t Count) {
  size_t End = 0;
  for (size_t I = 0; I < Count; ++I) {
    End = Text.find('\n', End) + 1;
  }
  return Text.substr(0, End);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BrokenCaptureTest,
    ::testing::Values(
        BrokenCase{"Empty", "", "no 'Found PCI controller' line in the input"},
        BrokenCase{"NoDump", "FS0:\\> dir\r\n", "no 'Found PCI controller' line in the input"},
        BrokenCase{"RunWithoutPciIo", "FS0:\\> Quarnel.efi\r\nCouldn't find PCIIO Protocol\r\n",
                   "line 2: the run found no PCI I/O protocol, so there is no dump"},
        BrokenCase{"CutShort", "log\n" + FirstLines(CapturedRun(), 10),
                   "line 2: the dump ends after 9 of 16 data lines"},
        BrokenCase{"ShortLine", Replace(CapturedRun(), "66CD3398 ", ""),
                   "line 3: data line 2 of the dump at line 1 has 3 values, expected 4"},
        BrokenCase{"NotHex", Replace(CapturedRun(), "66CD3398", "66CD339G"),
                   "line 3: '66CD339G' is not an 8-digit hexadecimal value"},
        BrokenCase{"TooFewDigits", Replace(CapturedRun(), "66CD3398", "66CD339"),
                   "line 3: '66CD339' is not an 8-digit hexadecimal value"},
        BrokenCase{"UnknownLocation", CapturedRun("Bus[-1] Dev[-1] Fun[-1]"),
                   "line 1: the location Bus[-1] Dev[-1] Fun[-1] is not a PCI location"},
        BrokenCase{"TwoDumps", CapturedRun() + "FS0:\\>\n" + CapturedRun("Bus[0] Dev[0] Fun[0]"),
                   "2 dumps in the input; choose one with --dump N:\n"
                   "  1: line 1, 00:1f.2\n  2: line 19, 00:00.0"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ChooseDumpTest, PicksTheNamedDumpOrSaysThereIsNone) {
  const capture::ParseResult Result = Parse(CapturedRun() + CapturedRun("Bus[0] Dev[0] Fun[0]"));
  std::string Error;
  EXPECT_EQ(capture::ChooseDump(Result, 2, Error)->location(), "00:00.0");
  EXPECT_FALSE(capture::ChooseDump(Result, 3, Error).has_value());
  EXPECT_EQ(Error, "--dump 3: the input has 2 dumps");
}

// The byte dump, read back as little-endian dwords, gives the printed values.
TEST(LspciDumpTest, RoundTripsToTheValues) {
  const capture::Dump Dump = Parse(CapturedRun()).Dumps.at(0);
  const std::string Text = capture::LspciDump(Dump);
  ASSERT_EQ(Text.substr(0, Text.find('\n')), "00:1f.2 Quarnel capture");
  std::vector<unsigned> Bytes;
  size_t Line = Text.find('\n') + 1;
  for (unsigned Row = 0; Row < 16; ++Row) {
    char Offset[4];
    std::snprintf(Offset, sizeof(Offset), "%02x:", Row * 16);
    ASSERT_EQ(Text.substr(Line, 3), Offset);
    std::istringstream Fields(Text.substr(Line + 3, 48));
    for (unsigned B = 0; B < 16; ++B) {
      unsigned Value = 0;
      Fields >> std::hex >> Value;
      Bytes.push_back(Value);
    }
    Line = Text.find('\n', Line) + 1;
  }
  ASSERT_EQ(Bytes.size(), 256U);
  for (unsigned I = 0; I < 64; ++I) {
    const unsigned Value =
        Bytes[I * 4] | Bytes[I * 4 + 1] << 8 | Bytes[I * 4 + 2] << 16 | Bytes[I * 4 + 3] << 24;
    EXPECT_EQ(Value, Dump.Values[I]) << I;
  }
}

} // namespace
