// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzzes decode's capture parser with any bytes. Besides the sanitizers'
// findings it checks that the lines are clean, that errors name a line, and
// that every dump found reads back the same once printed again the way the
// application prints it, in ASCII and as the shell's '>' writes it, and in
// logs that join the two.
#include "Capture.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

void Check(bool Holds, const char *What) {
  if (!Holds) {
    std::fprintf(stderr, "capture fuzzer: %s\n", What);
    std::abort();
  }
}

// The application's output for a dump: "%08X " four to a line, CR LF.
std::string AsPrinted(const capture::Dump &Dump) {
  char Text[64];
  if (Dump.LocationKnown) {
    std::snprintf(Text, sizeof(Text), "Found PCI controller Bus[%u] Dev[%u] Fun[%u]\r\n",
                  Dump.Where.Bus, Dump.Where.Device, Dump.Where.Function);
  } else {
    std::snprintf(Text, sizeof(Text), "Found PCI controller Bus[-1] Dev[-1] Fun[-1]\r\n");
  }
  std::string Out = Text;
  for (size_t I = 0; I < Dump.Values.size(); ++I) {
    std::snprintf(Text, sizeof(Text), "%08X ", static_cast<unsigned>(Dump.Values[I]));
    Out += Text;
    if (I % 4 == 3) {
      Out += "\r\n";
    }
  }
  return Out;
}

// ASCII text as UCS-2 LE with a byte-order mark.
std::string AsUcs2(const std::string &Ascii) {
  std::string Out = "\xFF\xFE";
  for (const char C : Ascii) {
    Out += C;
    Out += '\0';
  }
  return Out;
}

// Bytes holds Dump printed Count times, each 17 lines on from the last.
void ReadsBackTheSame(const capture::Dump &Dump, const std::string &Bytes, size_t Count = 1) {
  const capture::ParseResult Again =
      capture::FindDumps(capture::CleanLines(capture::DecodeText(Bytes)));
  Check(Again.Error.empty() && Again.Dumps.size() == Count, "a dump printed again does not parse");
  for (size_t I = 0; I < Count; ++I) {
    const capture::Dump &Same = Again.Dumps[I];
    Check(Same.Line == 1 + 17 * I && Same.LocationKnown == Dump.LocationKnown &&
              Same.Where == Dump.Where && Same.Values == Dump.Values,
          "a dump printed again reads back otherwise");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::string Bytes(reinterpret_cast<const char *>(Data), Size);
  const std::vector<std::string> Lines = capture::CleanLines(capture::DecodeText(Bytes));
  for (const std::string &Line : Lines) {
    Check(Line.find_first_of(std::string("\r\n\x1b\0", 4)) == std::string::npos,
          "a clean line holds a line end, an ESC or a NUL");
  }
  const capture::ParseResult Result = capture::FindDumps(Lines);
  Check(Result.Error.empty() || Result.Error.rfind("line ", 0) == 0, "an error names no line");
  std::string Error;
  const std::optional<capture::Dump> Chosen = capture::ChooseDump(Result, std::nullopt, Error);
  Check(Chosen.has_value() == Error.empty(), "a choice both failed and did not");
  // Every dump, as --all writes them: each placed, no location twice.
  std::string AllError;
  const std::optional<std::vector<capture::Dump>> All =
      capture::AllDumps({capture::Input{"input", Result}}, AllError);
  Check(All.has_value() == AllError.empty(), "--all both failed and did not");
  if (All) {
    Check(All->size() == Result.Dumps.size(), "--all left out a dump");
    std::set<std::string> Seen;
    for (const capture::Dump &Dump : *All) {
      Check(Dump.LocationKnown, "--all gave a dump without a location");
      Check(Dump.Domain.has_value() == All->front().Domain.has_value(),
            "--all gave some dumps a domain and others none");
      Check(Seen.insert(Dump.location()).second, "--all gave a location twice");
    }
  }
  size_t Next = 1;
  for (const capture::Dump &Dump : Result.Dumps) {
    Check(Dump.Where.Bus <= 255 && Dump.Where.Device <= 31 && Dump.Where.Function <= 7,
          "a dump's location is no PCI location");
    Check(Dump.LocationKnown || Dump.Where == capture::Location{},
          "an unknown location holds numbers");
    capture::Dump Placed = Dump;
    const bool WasKnown = Dump.LocationKnown;
    Check(capture::PlaceDump(Placed, std::nullopt, Error) == WasKnown,
          "a dump without a location was taken without one");
    Check(capture::PlaceDump(Placed, capture::GivenLocation{{1, 2, 3}, "01:02.3"}, Error) ==
              (!WasKnown || Dump.location() == "01:02.3"),
          "--location was taken against the run's own");
    Check(Dump.Line >= Next && Dump.Line + 16 <= Lines.size(), "a dump's lines overlap or run out");
    Next = Dump.Line + 17;
    Check(capture::LspciDump(Dump).size() == 24 + 16 * 52, "an lspci dump of the wrong size");
    const std::string Printed = AsPrinted(Dump);
    ReadsBackTheSame(Dump, Printed);
    ReadsBackTheSame(Dump, AsUcs2(Printed));
    // Joined logs: the shell's UCS-2 file and the stick's ASCII one.
    ReadsBackTheSame(Dump, AsUcs2(Printed) + Printed, 2);
    ReadsBackTheSame(Dump, Printed + AsUcs2(Printed), 2);
  }
  return 0;
}
