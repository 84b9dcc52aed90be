// SPDX-License-Identifier: BSD-2-Clause-Patent
// decode: turns a captured Quarnel run into the dump format that pciutils
// reads, and with --decode has lspci decode it.
#include "Capture.h"
#include "Io.h"
#include "Lspci.h"
#include "Output.h"
#include "Usage.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using decode::Fail;
using decode::Why;
using decode::WriteAll;

namespace {

constexpr std::string_view VERSION = "decode (Quarnel) " QUARNEL_VERSION "\n";

int Usage(const std::string &Message) {
  WriteAll(STDERR_FILENO, "decode: " + Message + "\n" + std::string(USAGE));
  return 2;
}

// --dump's value: decimal digits only, from 1. A number past size_t is
// still a number, just one larger than any count of dumps.
std::optional<size_t> DumpNumber(const std::string &Text) {
  if (Text.empty() || Text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  size_t Value = 0;
  for (const char C : Text) {
    const auto Digit = static_cast<size_t>(C - '0');
    constexpr size_t MAX = std::numeric_limits<size_t>::max();
    Value = Value > (MAX - Digit) / 10 ? MAX : Value * 10 + Digit;
  }
  return Value == 0 ? std::nullopt : std::optional<size_t>(Value);
}

// The dumps to write: the one chosen, placed where --location says, or all.
std::optional<std::vector<capture::Dump>>
SelectDumps(const capture::ParseResult &Result, bool All, std::optional<size_t> Choice,
            const std::string &ChoiceText, const std::optional<capture::Location> &Given,
            const std::string &GivenText, std::string &Error) {
  if (All) {
    return capture::AllDumps(Result, Error);
  }
  std::optional<capture::Dump> Dump = capture::ChooseDump(Result, Choice, ChoiceText, Error);
  if (!Dump || !capture::PlaceDump(*Dump, Given, GivenText, Error)) {
    return std::nullopt;
  }
  return std::vector<capture::Dump>{*Dump};
}

} // namespace

int main(int argc, char **argv) {
  std::optional<size_t> Choice;
  std::string ChoiceText;
  bool All = false;
  std::optional<capture::Location> Given;
  std::string GivenText;
  bool Decode = false;
  std::optional<std::string> Output;
  std::string Input = "-";
  bool HaveInput = false;
  bool Options = true;
  for (int I = 1; I < argc; ++I) {
    std::string Arg = argv[I];
    if (Options && (Arg == "--help" || Arg == "-h")) {
      return WriteAll(STDOUT_FILENO, USAGE) ? 0 : Fail("cannot write standard output: " + Why());
    }
    if (Options && Arg == "--version") {
      return WriteAll(STDOUT_FILENO, VERSION) ? 0 : Fail("cannot write standard output: " + Why());
    }
    std::optional<std::string> Value;
    if (Options && Arg.rfind("--", 0) == 0 && Arg.find('=') != std::string::npos) {
      Value = Arg.substr(Arg.find('=') + 1);
      Arg.resize(Arg.find('='));
    }
    if (Options && Arg == "--") {
      Options = false;
    } else if (Options && (Arg == "--decode" || Arg == "--all")) {
      if (Value) {
        return Usage(Arg + " takes no value, not '" + *Value + "'");
      }
      (Arg == "--all" ? All : Decode) = true;
    } else if (Options && (Arg == "--dump" || Arg == "--output" || Arg == "--location")) {
      if (!Value) {
        if (I + 1 >= argc) {
          return Usage(Arg + " needs a value");
        }
        Value = argv[++I];
      }
      if (Arg == "--output") {
        if (Value->empty()) {
          return Usage("--output needs a file name, not ''");
        }
        Output = *Value;
        continue;
      }
      if (Arg == "--location") {
        Given = capture::ParseLocation(*Value);
        if (!Given) {
          return Usage("--location takes BB:DD.F in hexadecimal, as lspci shows it, not '" +
                       *Value + "'");
        }
        GivenText = *Value;
        continue;
      }
      Choice = DumpNumber(*Value);
      if (!Choice) {
        return Usage("--dump takes a dump number from 1, not '" + *Value + "'");
      }
      ChoiceText = *Value;
    } else if (Options && Arg.size() > 1 && Arg[0] == '-') {
      return Usage("unknown option " + std::string(argv[I]));
    } else if (HaveInput) {
      return Usage("one input file at most");
    } else {
      Input = Arg;
      HaveInput = true;
    }
  }

  if (All && Choice) {
    return Usage("--all and --dump choose differently; give one");
  }
  if (All && Given) {
    return Usage("--location names one dump; with --all each dump needs its own");
  }

  std::string Bytes;
  std::string Error;
  if (!decode::ReadInput(Input, Bytes, Error)) {
    return Fail(Error);
  }
  const std::vector<std::string> Lines = capture::CleanLines(capture::DecodeText(Bytes));
  const capture::ParseResult Result = capture::FindDumps(Lines);
  const std::optional<std::vector<capture::Dump>> Dumps =
      SelectDumps(Result, All, Choice, ChoiceText, Given, GivenText, Error);
  if (!Dumps) {
    return Fail(Error);
  }
  std::string Text;
  for (const capture::Dump &Dump : *Dumps) {
    Text += capture::LspciDump(Dump);
  }
  if (Output && !decode::WriteOutput(*Output, Text, Error)) {
    return Fail(Error);
  }
  if (Decode) {
    return decode::RunLspci(Text);
  }
  if (!Output && !WriteAll(STDOUT_FILENO, Text)) {
    return Fail("cannot write standard output: " + Why());
  }
  return 0;
}
