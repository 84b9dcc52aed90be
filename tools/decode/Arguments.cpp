// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Arguments.h"

#include <limits>

namespace decode {

namespace {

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

// Takes the value of an option that has one into Args; false with Error set
// when the value is not what the option takes.
bool TakeValue(const std::string &Option, const std::string &Value, Arguments &Args,
               std::string &Error) {
  if (Option == "--output") {
    if (Value.empty()) {
      Error = "--output needs a file name, not ''";
      return false;
    }
    Args.Output = Value;
  } else if (Option == "--location") {
    const std::optional<capture::Location> Where = capture::ParseLocation(Value);
    if (!Where) {
      Error = "--location takes BB:DD.F in hexadecimal, as lspci shows it, not '" + Value + "'";
      return false;
    }
    Args.Given = capture::GivenLocation{*Where, Value};
  } else {
    const std::optional<size_t> Number = DumpNumber(Value);
    if (!Number) {
      Error = "--dump takes a dump number from 1, not '" + Value + "'";
      return false;
    }
    Args.Choice = capture::DumpChoice{*Number, Value};
  }
  return true;
}

// What the options given together cannot mean.
bool Consistent(const Arguments &Args, std::string &Error) {
  if (Args.All && Args.Choice) {
    Error = "--all and --dump choose differently; give one";
  } else if (Args.All && Args.Given) {
    Error = "--location names one dump; with --all each dump needs its own";
  } else if (!Args.All && Args.Inputs.size() > 1) {
    Error = "several input files go together only with --all";
  }
  return Error.empty();
}

} // namespace

std::optional<Arguments> ParseArguments(int Argc, const char *const *Argv, std::string &Error) {
  Arguments Args;
  bool HaveInput = false;
  bool Options = true;
  for (int I = 1; I < Argc; ++I) {
    std::string Arg = Argv[I];
    if (Options && (Arg == "--help" || Arg == "-h")) {
      Args.Asked = Arguments::Ask::Help;
      return Args;
    }
    if (Options && Arg == "--version") {
      Args.Asked = Arguments::Ask::Version;
      return Args;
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
        Error = Arg + " takes no value, not '" + *Value + "'";
        return std::nullopt;
      }
      (Arg == "--all" ? Args.All : Args.Lspci) = true;
    } else if (Options && (Arg == "--dump" || Arg == "--output" || Arg == "--location")) {
      if (!Value) {
        if (I + 1 >= Argc) {
          Error = Arg + " needs a value";
          return std::nullopt;
        }
        Value = Argv[++I];
      }
      if (!TakeValue(Arg, *Value, Args, Error)) {
        return std::nullopt;
      }
    } else if (Options && Arg.size() > 1 && Arg[0] == '-') {
      Error = "unknown option " + std::string(Argv[I]);
      return std::nullopt;
    } else {
      if (!HaveInput) {
        Args.Inputs.clear();
        HaveInput = true;
      }
      Args.Inputs.push_back(Arg);
    }
  }
  if (!Consistent(Args, Error)) {
    return std::nullopt;
  }
  return Args;
}

} // namespace decode
