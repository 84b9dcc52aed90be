// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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
    std::snprintf(Value, sizeof(Value), "%08X ", 0x11223344U * (I + 1));
    Text += Value;
    if (I % 4 == 3) {
      Text += "\r\n";
    }
  }
  return Text;
}

capture::ParseResult Parse(const std::string &Bytes) {
  return capture::FindDumps(capture::CleanLines(capture::DecodeText(Bytes)));
}

std::string Utf16(const std::string &Ascii, bool BigEndian, bool Mark) {
  std::string Out = Mark ? (BigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char C : Ascii) {
    Out += BigEndian ? std::string{'\0', C} : std::string{C, '\0'};
  }
  return Out;
}

struct CaptureCase {
  const char *Name;
  std::string Bytes;
};
void PrintTo(const CaptureCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class GoodCaptureTest : public ::testing::TestWithParam<CaptureCase> {};

// However the run was captured, the values come back as the run printed them.
TEST_P(GoodCaptureTest, FindsTheOneDump) {
  const capture::ParseResult Result = Parse(GetParam().Bytes);
  ASSERT_EQ(Result.Error, "");
  ASSERT_EQ(Result.Dumps.size(), 1U);
  const capture::Dump &Dump = Result.Dumps[0];
  EXPECT_EQ(Dump.location(), "00:1f.2");
  for (unsigned I = 0; I < 64; ++I) {
    EXPECT_EQ(Dump.Values[I], 0x11223344U * (I + 1)) << I;
  }
}

std::string StripTrailingSpaces(std::string Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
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

std::string Replace(std::string Text, const std::string &From, const std::string &To) {
  Text.replace(Text.find(From), From.size(), To);
  return Text;
}

std::string ReplaceAll(std::string Text, const std::string &From, const std::string &To) {
  for (size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + To.size())) {
    Text.replace(At, From.size(), To);
  }
  return Text;
}

std::string FirstLines(const std::string &Text, size_t Count) {
  size_t End = 0;
  for (size_t I = 0; I < Count; ++I) {
    End = Text.find('\n', End) + 1;
  }
  return Text.substr(0, End);
}

// The run with its line ends taking turns: CR LF, LF, CR.
std::string MixedLineEnds(const std::string &Text) {
  const char *Ends[] = {"\r\n", "\n", "\r"};
  std::string Out;
  size_t Line = 0;
  for (size_t At = 0; At < Text.size(); ++At) {
    if (Text.compare(At, 2, "\r\n") == 0) {
      Out += Ends[Line++ % 3];
      ++At;
    } else {
      Out += Text[At];
    }
  }
  return Out;
}

const std::string LONG(300000, 'A');

INSTANTIATE_TEST_SUITE_P(
    Forms, GoodCaptureTest,
    ::testing::Values(
        CaptureCase{"Plain", CapturedRun()}, CaptureCase{"LineFeedsOnly", WithoutCr(CapturedRun())},
        CaptureCase{"PromptAndEcho",
                    "\x1b[1m\x1b[33mFS0:\\> \x1b[0mQuarnel.efi\r\n" + CapturedRun() + "FS0:\\> "},
        CaptureCase{"EscapesInside", "\x1b[2J\x1b]0;title\a" + CapturedRun() + "\x1b[0m"},
        CaptureCase{"TrailingSpacesLost", StripTrailingSpaces(CapturedRun())},
        CaptureCase{"Utf8Mark", "\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F"
                                "e\n" +
                                    CapturedRun()},
        CaptureCase{"Ucs2LittleEndianMark", Utf16(CapturedRun(), false, true)},
        CaptureCase{"Ucs2BigEndianMark", Utf16(CapturedRun(), true, true)},
        CaptureCase{"Ucs2WithoutMark", Utf16(CapturedRun(), false, false)},
        // What the shell's '>' and '>a' write, with echo lines around the run.
        CaptureCase{"Ucs2ShellFileWithEchoLines",
                    Utf16("before\r\n" + CapturedRun() + "after\r\n", false, true)},
        CaptureCase{"AsciiShellFileWithEchoLines", "before\r\n" + CapturedRun() + "after\r\n"},
        CaptureCase{"Ucs2MarkAgainWhereAppended",
                    Utf16("before\r\n", false, true) + Utf16(CapturedRun(), false, true)},
        CaptureCase{"CarriageReturnsOnly", ReplaceAll(CapturedRun(), "\r\n", "\r")},
        CaptureCase{"MixedLineEnds", MixedLineEnds(CapturedRun())},
        CaptureCase{"DoubledCarriageReturns", ReplaceAll(CapturedRun(), "\r\n", "\r\r\n")},
        CaptureCase{"ManyLoneCarriageReturnsBefore", std::string(300000, '\r') + CapturedRun()},
        // A sequence cut short by the line end ends there.
        CaptureCase{"CsiCutAtLineEnd", "FS0:\\> \x1b[\r\n" + CapturedRun()},
        CaptureCase{"OscCutAtLineEnd", "\x1b]0;title\r\n" + CapturedRun()},
        CaptureCase{"EscapeAloneEndsADataLine",
                    Replace(CapturedRun(), "89119A20 \r\n", "89119A20 \x1b\n")},
        CaptureCase{"CsiCutEndsADataLine",
                    Replace(CapturedRun(), "89119A20 \r\n", "89119A20 \x1b[1;\r\n")},
        CaptureCase{"EscapeAtTheEnd", CapturedRun() + "\x1b"},
        CaptureCase{"LongLinesAround",
                    LONG + "\r\n" + CapturedRun() + std::string(300000, ' ') + LONG}),
    [](const auto &Info) { return std::string(Info.param.Name); });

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
  const auto Dump = capture::ChooseDump(Parse(GetParam().Bytes), std::nullopt, Error);
  EXPECT_FALSE(Dump.has_value());
  EXPECT_EQ(Error, GetParam().Error);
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
        // Only all three at -1 is the application's mark of a failed GetLocation.
        BrokenCase{"PartlyUnknownLocation", CapturedRun("Bus[-1] Dev[0] Fun[0]"),
                   "line 1: the location Bus[-1] Dev[0] Fun[0] is not a PCI location, nor the mark "
                   "of a run that could not get its location (Bus[-1] Dev[-1] Fun[-1])"},
        BrokenCase{"UnknownButTheDevice", CapturedRun("Bus[-1] Dev[0] Fun[-1]"),
                   "line 1: the location Bus[-1] Dev[0] Fun[-1] is not a PCI location, nor the "
                   "mark of a run that could not get its location (Bus[-1] Dev[-1] Fun[-1])"},
        BrokenCase{"UnknownButTheBus", CapturedRun("Bus[0] Dev[-1] Fun[-1]"),
                   "line 1: the location Bus[0] Dev[-1] Fun[-1] is not a PCI location, nor the "
                   "mark of a run that could not get its location (Bus[-1] Dev[-1] Fun[-1])"},
        BrokenCase{"UnknownButTheFunction", CapturedRun("Bus[-1] Dev[-1] Fun[0]"),
                   "line 1: the location Bus[-1] Dev[-1] Fun[0] is not a PCI location, nor the "
                   "mark of a run that could not get its location (Bus[-1] Dev[-1] Fun[-1])"},
        BrokenCase{"LocationPast64Bits", CapturedRun("Bus[18446744073709551616] Dev[31] Fun[2]"),
                   "line 1: the location Bus[18446744073709551616] Dev[31] Fun[2] is not a PCI "
                   "location"},
        BrokenCase{"LocationOf300000Digits",
                   CapturedRun("Bus[0] Dev[" + std::string(300000, '9') + "] Fun[2]"),
                   "line 1: the location Bus[0] Dev[" + std::string(40, '9') +
                       "...] Fun[2] is not a PCI location"},
        BrokenCase{"LocationPastItsRange", CapturedRun("Bus[0] Dev[32] Fun[2]"),
                   "line 1: the location Bus[0] Dev[32] Fun[2] is not a PCI location"},
        BrokenCase{"LocationLineCut", "FS0:\\> Quarnel.efi\r\nFound PCI controller Bus[0] Dev[3",
                   "line 2: 'Found PCI controller Bus[0] Dev[3' is not a location line (Found PCI "
                   "controller Bus[N] Dev[N] Fun[N])"},
        BrokenCase{"TokenOf300000Bytes", Replace(CapturedRun(), "66CD3398", LONG),
                   "line 3: '" + std::string(40, 'A') +
                       "...' (300000 bytes) is not an 8-digit hexadecimal value"},
        BrokenCase{"LineOf300000BytesWithoutLineEnd", FirstLines(CapturedRun(), 16) + LONG,
                   "line 17: data line 16 of the dump at line 1 has 1 value, expected 4"},
        BrokenCase{"LineOf150000Tokens",
                   FirstLines(CapturedRun(), 3) + ReplaceAll(LONG, "AA", "A "),
                   "line 4: data line 3 of the dump at line 1 has 150000 values, expected 4"},
        BrokenCase{"ControlBytesInAToken",
                   Replace(CapturedRun(), "66CD3398",
                           "66\x01"
                           "D33\x7F"
                           "8"),
                   "line 3: '66\\x01D33\\x7F8' is not an 8-digit hexadecimal value"},
        BrokenCase{"OtherBytesInAToken", Replace(CapturedRun(), "66CD3398", "\xC3\xA9\xFF\xFE\x80"),
                   "line 3: '\xC3\xA9\xFF\xFE\x80' is not an 8-digit hexadecimal value"},
        BrokenCase{"EmptyLineInADump", Replace(CapturedRun(), "89119A20 \r\n", "89119A20 \r\n\r\n"),
                   "line 4: data line 3 of the dump at line 1 has 0 values, expected 4"},
        BrokenCase{"AnotherRunInsideADump", FirstLines(CapturedRun(), 5) + CapturedRun(),
                   "line 1: the dump ends after 4 of 16 data lines"},
        BrokenCase{"TwoDumps", CapturedRun() + "FS0:\\>\n" + CapturedRun("Bus[0] Dev[0] Fun[0]"),
                   "2 dumps in the input; choose one with --dump N, or --all:\n"
                   "  1: line 1, 00:1f.2\n  2: line 19, 00:00.0"},
        BrokenCase{"TwoDumpsOneWithoutLocation",
                   CapturedRun() + CapturedRun("Bus[-1] Dev[-1] Fun[-1]"),
                   "2 dumps in the input; choose one with --dump N, or --all:\n"
                   "  1: line 1, 00:1f.2\n  2: line 18, location unknown"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ChooseDumpTest, PicksTheNamedDumpOrSaysThereIsNone) {
  const capture::ParseResult Result = Parse(CapturedRun() + CapturedRun("Bus[0] Dev[0] Fun[0]"));
  std::string Error;
  EXPECT_EQ(capture::ChooseDump(Result, capture::DumpChoice{2, "2"}, Error)->location(), "00:00.0");
  EXPECT_FALSE(capture::ChooseDump(Result, capture::DumpChoice{3, "3"}, Error).has_value());
  EXPECT_EQ(Error, "--dump 3: the input has 2 dumps");
  // A number past size_t is named as typed.
  EXPECT_FALSE(
      capture::ChooseDump(Result, capture::DumpChoice{SIZE_MAX, "99999999999999999999"}, Error)
          .has_value());
  EXPECT_EQ(Error, "--dump 99999999999999999999: the input has 2 dumps");
}

struct LocationCase {
  const char *Text;
  std::optional<capture::Location> Location;
};
void PrintTo(const LocationCase &Case, std::ostream *Out) {
  *Out << "'" << Case.Text << "'";
}

class ParseLocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(ParseLocationTest, TakesLspcisFormOnly) {
  EXPECT_EQ(capture::ParseLocation(GetParam().Text), GetParam().Location);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseLocationTest,
    ::testing::Values(LocationCase{"00:1f.2", capture::Location{0, 31, 2}},
                      LocationCase{"C8:1F.7", capture::Location{200, 31, 7}},
                      LocationCase{"ff:00.0", capture::Location{255, 0, 0}},
                      LocationCase{"00:20.0", std::nullopt}, // device past 31
                      LocationCase{"00:1f.8", std::nullopt}, // function past 7
                      LocationCase{"0:1f.2", std::nullopt}, LocationCase{"000:1f.2", std::nullopt},
                      LocationCase{"0000:00:1f.2", std::nullopt}, // no segment in a dump
                      LocationCase{"00:1f", std::nullopt}, LocationCase{"00-1f.2", std::nullopt},
                      LocationCase{"0g:1f.2", std::nullopt}, LocationCase{"", std::nullopt},
                      // Text after a location is no part of it.
                      LocationCase{"00:1f.2x", std::nullopt},
                      LocationCase{"00:1f.2 ", std::nullopt},
                      LocationCase{"00:1f.20", std::nullopt}));

struct PlaceCase {
  const char *Name;
  const char *Printed;  // the location line's fields
  const char *Given;    // --location, or nullptr
  std::string Expected; // the dump's location, or the error
};
void PrintTo(const PlaceCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class PlaceDumpTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceDumpTest, TakesTheGivenLocationOnlyWhereTheRunHadNone) {
  // A failed read is printed FFFFFFFF and kept as it is.
  const std::string Run = Replace(CapturedRun(GetParam().Printed), "22446688", "FFFFFFFF");
  capture::Dump Dump = Parse(Run).Dumps.at(0);
  const char *Given = GetParam().Given;
  std::string Error;
  std::optional<capture::GivenLocation> Named;
  if (Given != nullptr) {
    Named = capture::GivenLocation{capture::ParseLocation(Given).value(), Given};
  }
  const bool Placed = capture::PlaceDump(Dump, Named, Error);
  EXPECT_EQ(Placed ? Dump.location() : Error, GetParam().Expected);
  if (Placed) {
    EXPECT_NE(capture::LspciDump(Dump).find("\n00: 44 33 22 11 ff ff ff ff cc 99 66 33"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Locations, PlaceDumpTest,
    ::testing::Values(
        PlaceCase{"UnknownGiven", "Bus[-1] Dev[-1] Fun[-1]", "02:00.1", "02:00.1"},
        PlaceCase{"UnknownNotGiven", "Bus[-1] Dev[-1] Fun[-1]", nullptr,
                  "line 1: the run could not get its location (Bus[-1] Dev[-1] Fun[-1]); name it "
                  "with --location BB:DD.F"},
        PlaceCase{"KnownNotGiven", "Bus[0] Dev[31] Fun[2]", nullptr, "00:1f.2"},
        PlaceCase{"KnownGivenTheSame", "Bus[0] Dev[31] Fun[2]", "00:1F.2", "00:1f.2"},
        PlaceCase{"KnownGivenOtherwise", "Bus[0] Dev[31] Fun[2]", "00:1f.3",
                  "line 1: the run found 00:1f.2, not --location 00:1f.3"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct AllCase {
  const char *Name;
  std::string Bytes;
  std::string Expected; // the dumps' locations, or the error
};
void PrintTo(const AllCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class AllDumpsTest : public ::testing::TestWithParam<AllCase> {};

TEST_P(AllDumpsTest, GivesEveryDumpWithItsOwnLocation) {
  std::string Error;
  const auto Dumps = capture::AllDumps({capture::Input{"log.txt", Parse(GetParam().Bytes)}}, Error);
  std::string Got = Error;
  for (const capture::Dump &Dump : Dumps.value_or(std::vector<capture::Dump>{})) {
    Got += Got.empty() ? Dump.location() : " " + Dump.location();
  }
  EXPECT_EQ(Got, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, AllDumpsTest,
    ::testing::Values(
        AllCase{"One", CapturedRun(), "00:1f.2"},
        AllCase{"Three",
                CapturedRun() + "FS0:\\>\n" + CapturedRun("Bus[0] Dev[0] Fun[0]") +
                    CapturedRun("Bus[255] Dev[0] Fun[7]"),
                "00:1f.2 00:00.0 ff:00.7"},
        // A location twice puts every run in a domain of its own.
        AllCase{"SameLocationTwice",
                CapturedRun() + CapturedRun("Bus[0] Dev[0] Fun[0]") + CapturedRun(),
                "0000:00:1f.2 0001:00:00.0 0002:00:1f.2"},
        // Locations that differ only where a wrong routing ID would merge
        // them: the function; a device's low bits against functions; the
        // bus's low bit against devices.
        AllCase{"TwoFunctionsOfOneDevice", CapturedRun() + CapturedRun("Bus[0] Dev[31] Fun[3]"),
                "00:1f.2 00:1f.3"},
        AllCase{"DeviceOneAndFunctionFour",
                CapturedRun("Bus[0] Dev[1] Fun[0]") + CapturedRun("Bus[0] Dev[0] Fun[4]"),
                "00:01.0 00:00.4"},
        AllCase{"BusOneAndDeviceSixteen",
                CapturedRun("Bus[1] Dev[0] Fun[0]") + CapturedRun("Bus[0] Dev[16] Fun[0]"),
                "01:00.0 00:10.0"},
        AllCase{"OneWithoutLocation", CapturedRun() + CapturedRun("Bus[-1] Dev[-1] Fun[-1]"),
                "line 18: the run could not get its location (Bus[-1] Dev[-1] Fun[-1]); decode "
                "it alone with --dump 2 --location BB:DD.F"},
        AllCase{"None", "FS0:\\> dir\r\n", "no 'Found PCI controller' line in the input"},
        AllCase{"Broken", CapturedRun() + FirstLines(CapturedRun(), 3),
                "line 18: the dump ends after 2 of 16 data lines"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct LinesCase {
  const char *Name;
  std::string Text;
  std::vector<std::string> Lines;
};
void PrintTo(const LinesCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class CleanLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(CleanLinesTest, SplitsAtLineEndsAndDropsSequences) {
  EXPECT_EQ(capture::CleanLines(GetParam().Text), GetParam().Lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CleanLinesTest,
    ::testing::Values(LinesCase{"Empty", "", {}},
                      LinesCase{"EveryLineEnd", "a\nb\r\nc\rd\r\r\ne", {"a", "b", "c", "d", "e"}},
                      LinesCase{"LoneCarriageReturnsEachEndALine", "a\r\r\rb", {"a", "", "", "b"}},
                      LinesCase{"LastLineEndOptional", "a\nb", {"a", "b"}},
                      LinesCase{"EmptyLinesKept", "\n\na\n", {"", "", "a"}},
                      LinesCase{"Csi", "x\x1b[1;33mred\x1b[0m\x1b[?25l", {"xred"}},
                      LinesCase{"CsiCut", "x\x1b[12\ny\x1b[\rz", {"x", "y", "z"}},
                      LinesCase{"CsiBrokenByAnotherByte", "x\x1b[1\x01y", {"x\x01y"}},
                      LinesCase{"OscByBell", "\x1b]0;title\ax", {"x"}},
                      LinesCase{"OscByStringTerminator", "\x1b]0;title\x1b\\x", {"x"}},
                      LinesCase{"OscCut", "\x1b]0;title\r\nx", {"", "x"}},
                      LinesCase{"OscCutByAnotherEscape", "\x1b]0;title\x1b[1mx", {"x"}},
                      LinesCase{"CharacterSet", "x\x1b(By", {"xy"}},
                      LinesCase{"TwoBytes",
                                "x\x1b"
                                "7y\x1b"
                                "c",
                                {"xy"}},
                      LinesCase{"EscapeBeforeLineEnd", "x\x1b\ny\x1b\r\nz\x1b", {"x", "y", "z"}},
                      LinesCase{"NulAndMarksDropped",
                                std::string("a\0b\xEF\xBB\xBF"
                                            "c",
                                            7),
                                {"abc"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Several inputs: messages name the input, and domains count across them.
TEST(AllDumpsTest, NamesTheInputOfSeveral) {
  const std::string Pc = CapturedRun("Bus[0] Dev[0] Fun[0]");
  std::string Error;
  const auto Dumps = capture::AllDumps(
      {capture::Input{"a.txt", Parse(Pc)}, capture::Input{"b.txt", Parse("echo\r\n" + Pc + Pc)}},
      Error);
  ASSERT_TRUE(Dumps.has_value()) << Error;
  std::string Got;
  for (const capture::Dump &Dump : *Dumps) {
    Got +=
        Dump.location() + " " + std::to_string(Dump.Input) + ":" + std::to_string(Dump.Line) + " ";
  }
  EXPECT_EQ(Got, "0000:00:00.0 0:1 0001:00:00.0 1:2 0002:00:00.0 1:19 ");
  EXPECT_NE(capture::LspciDump(Dumps->at(1)).rfind("0001:00:00.0 Quarnel capture\n", 0),
            std::string::npos);

  const struct {
    std::string Second;
    std::string Error;
  } Refused[] = {
      {Pc + CapturedRun("Bus[-1] Dev[-1] Fun[-1]"),
       "b.txt: line 18: the run could not get its location (Bus[-1] Dev[-1] Fun[-1]); decode "
       "b.txt alone with --dump 2 --location BB:DD.F"},
      {"FS0:\\> dir\r\n", "b.txt: no 'Found PCI controller' line in the input"},
      {FirstLines(Pc, 3), "b.txt: line 1: the dump ends after 2 of 16 data lines"},
  };
  for (const auto &Case : Refused) {
    EXPECT_FALSE(capture::AllDumps({capture::Input{"a.txt", Parse(Pc)},
                                    capture::Input{"b.txt", Parse(Case.Second)}},
                                   Error)
                     .has_value());
    EXPECT_EQ(Error, Case.Error);
  }
}

// Past the domains lspci can number, repeated locations cannot all be kept.
TEST(AllDumpsTest, RefusesMoreRunsThanDomains) {
  capture::ParseResult Many;
  Many.Dumps.resize(capture::DOMAINS);
  std::string Error;
  EXPECT_EQ(capture::AllDumps({capture::Input{"log", Many}}, Error)->back().location(),
            "ffff:00:00.0");
  Many.Dumps.emplace_back();
  EXPECT_FALSE(capture::AllDumps({capture::Input{"log", Many}}, Error).has_value());
  EXPECT_EQ(Error, "65537 runs whose locations repeat: more than the 65536 PCI domains that can "
                   "tell them apart");
}

struct JoinedCase {
  const char *Name;
  std::string Bytes;
  std::vector<size_t> Lines; // of the dumps found, all of them whole
};
void PrintTo(const JoinedCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class JoinedLogTest : public ::testing::TestWithParam<JoinedCase> {};

// A log that joins captures of different encodings (cat of the shell's
// UCS-2 file and the stick's ASCII one) gives every dump, at its own line.
TEST_P(JoinedLogTest, ReadsEachStretchInItsEncoding) {
  const capture::ParseResult Result = Parse(GetParam().Bytes);
  ASSERT_EQ(Result.Error, "");
  std::vector<size_t> Lines;
  for (const capture::Dump &Dump : Result.Dumps) {
    Lines.push_back(Dump.Line);
    EXPECT_EQ(Dump.location(), "00:1f.2");
    EXPECT_EQ(Dump.Values, Parse(CapturedRun()).Dumps.at(0).Values);
  }
  EXPECT_EQ(Lines, GetParam().Lines);
}

// U+010A in UTF-16 LE: its first byte is an LF, which a stretch read in
// the wrong encoding would take for a line end, moving every line after.
const std::string C_DOT = "\x0A\x01";
// The shell's file: an echo line with that character, then the run at line 3.
std::string ShellFile(bool Mark = true) {
  return (Mark ? "\xFF\xFE" : "") + Utf16("echo\r\necho ", false, false) + C_DOT +
         Utf16("\r\n" + CapturedRun(), false, false);
}
const std::string STICK_FILE = CapturedRun();

INSTANTIATE_TEST_SUITE_P(
    Logs, JoinedLogTest,
    ::testing::Values(
        JoinedCase{"Ucs2ThenAscii", ShellFile() + STICK_FILE, {3, 20}},
        JoinedCase{"AsciiThenUcs2", STICK_FILE + ShellFile(), {1, 20}},
        JoinedCase{"Ucs2ThenAsciiThenUcs2", ShellFile() + STICK_FILE + ShellFile(), {3, 20, 39}},
        JoinedCase{"Ucs2BigEndianThenAscii",
                   Utf16("echo\r\n" + CapturedRun(), true, true) + STICK_FILE,
                   {2, 19}},
        JoinedCase{"Ucs2ThenUtf8Marked", ShellFile() + "\xEF\xBB\xBF" + STICK_FILE, {3, 20}},
        // UCS-2 appended without a mark (the shell's >>) after ASCII.
        JoinedCase{"AsciiThenUcs2WithoutMark", STICK_FILE + ShellFile(false), {1, 20}},
        // A UCS-2 line that starts with U+4E2D, whose bytes are both ASCII:
        // read as bytes, up to its line end only.
        JoinedCase{"Ucs2LineStartingWithCjk",
                   "\xFF\xFE\x2D\x4E" + Utf16("\r\n", false, false) + ShellFile(false) + STICK_FILE,
                   {4, 21}},
        // An ASCII file whose last line has no line end: the mark still
        // starts the UCS-2 one.
        JoinedCase{"AsciiWithoutLastLineEndThenUcs2",
                   STICK_FILE + "FS0:\\>\xFF\xFE" + Utf16("echo ", false, false) + C_DOT +
                       Utf16("\r\n" + CapturedRun(), false, false),
                   {1, 19}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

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
  for (size_t I = 0; I < 64; ++I) {
    const unsigned Value =
        Bytes[I * 4] | Bytes[I * 4 + 1] << 8 | Bytes[I * 4 + 2] << 16 | Bytes[I * 4 + 3] << 24;
    EXPECT_EQ(Value, Dump.Values[I]) << I;
  }
}

} // namespace
