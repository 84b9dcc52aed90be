// SPDX-License-Identifier: BSD-2-Clause-Patent
// decode: turns a captured Quarnel run into the dump format that pciutils
// reads, and with --decode has lspci decode it.
#include "Arguments.h"
#include "Capture.h"
#include "Io.h"
#include "Lspci.h"
#include "Output.h"
#include "Usage.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using decode::Arguments;
using decode::Fail;
using decode::Why;
using decode::WriteAll;

namespace {

constexpr std::string_view VERSION = "decode (Quarnel) " QUARNEL_VERSION "\n";

// The status of a usage error, one for all of the project's commands
// (scripts/usage-error.sh; the run command keeps 1..99 for the
// application's status).
constexpr int USAGE_STATUS = QUARNEL_USAGE_ERROR;

int Usage(const std::string &Message) {
  WriteAll(STDERR_FILENO, "decode: " + Message + "\n" + std::string(USAGE));
  return USAGE_STATUS;
}

std::string InputName(const std::string &Path) {
  return Path == "-" ? "standard input" : Path;
}

bool SameFile(const struct stat &A, const struct stat &B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// An input that is also where the dump goes, under any name or link: it
// would be replaced (or, redirected by the shell, was emptied already).
// Checked before anything is written. Only regular files are at stake: a
// device or a FIFO is written into, which destroys nothing.
std::optional<std::string> OutputOverInput(const Arguments &Args) {
  std::optional<struct stat> Output;
  std::string OutputName;
  if (Args.Output) {
    Output = decode::OutputFile(*Args.Output);
    OutputName = "--output " + *Args.Output;
  }
  struct stat Standard {};
  for (const std::string &Path : Args.Inputs) {
    struct stat Input {};
    if (Path == "-" ? fstat(STDIN_FILENO, &Input) != 0 : stat(Path.c_str(), &Input) != 0) {
      continue; // reading it says why
    }
    if (!S_ISREG(Input.st_mode)) {
      continue;
    }
    if (Output && SameFile(*Output, Input)) {
      return OutputName + " is the input " + InputName(Path) + "; write the dump to another file";
    }
    // Standard output gets the dump, or lspci's words.
    if ((!Args.Output || Args.Lspci) && fstat(STDOUT_FILENO, &Standard) == 0 &&
        SameFile(Standard, Input)) {
      return "standard output is the input " + InputName(Path) + "; redirect it to another file";
    }
  }
  return std::nullopt;
}

// The dumps to write: the one chosen, placed where --location says, or all.
std::optional<std::vector<capture::Dump>> SelectDumps(const std::vector<capture::Input> &Inputs,
                                                      const Arguments &Args, std::string &Error) {
  if (Args.All) {
    return capture::AllDumps(Inputs, Error);
  }
  std::optional<capture::Dump> Dump = capture::ChooseDump(Inputs[0].Result, Args.Choice, Error);
  if (!Dump || !capture::PlaceDump(*Dump, Args.Given, Error)) {
    return std::nullopt;
  }
  return std::vector<capture::Dump>{*Dump};
}

// With domains, which run each one holds, as lspci -s names it.
std::string DomainNote(const std::vector<capture::Dump> &Dumps,
                       const std::vector<capture::Input> &Inputs) {
  if (Dumps.empty() || !Dumps[0].Domain) {
    return "";
  }
  std::string Note = "decode: locations repeat, so each run is in a PCI domain of its own:\n";
  for (const capture::Dump &Dump : Dumps) {
    Note += "  " + Dump.location() + "  " + Inputs[Dump.Input].Name + ", line " +
            std::to_string(Dump.Line) + "\n";
  }
  return Note;
}

int Decode(const Arguments &Args) {
  if (const std::optional<std::string> Clash = OutputOverInput(Args)) {
    return Fail(*Clash);
  }
  std::vector<capture::Input> Inputs;
  std::string Error;
  for (const std::string &Path : Args.Inputs) {
    std::string Bytes;
    if (!decode::ReadInput(Path, Bytes, Error)) {
      return Fail(Error);
    }
    Inputs.push_back(capture::Input{
        InputName(Path), capture::FindDumps(capture::CleanLines(capture::DecodeText(Bytes)))});
  }
  const std::optional<std::vector<capture::Dump>> Dumps = SelectDumps(Inputs, Args, Error);
  if (!Dumps) {
    return Fail(Error);
  }
  std::string Text;
  for (const capture::Dump &Dump : *Dumps) {
    Text += capture::LspciDump(Dump);
  }
  if (Args.Output && !decode::WriteOutput(*Args.Output, Text, Error)) {
    return Fail(Error);
  }
  WriteAll(STDERR_FILENO, DomainNote(*Dumps, Inputs));
  if (Args.Lspci) {
    return decode::RunLspci(Text);
  }
  if (!Args.Output && !WriteAll(STDOUT_FILENO, Text)) {
    return Fail("cannot write standard output: " + Why());
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::string Error;
  const std::optional<Arguments> Args = decode::ParseArguments(argc, argv, Error);
  if (!Args) {
    return Usage(Error);
  }
  switch (Args->Asked) {
  case Arguments::Ask::Help:
  case Arguments::Ask::Version:
    return WriteAll(STDOUT_FILENO, Args->Asked == Arguments::Ask::Help ? USAGE : VERSION)
               ? 0
               : Fail("cannot write standard output: " + Why());
  case Arguments::Ask::Decode:
    break;
  }
  return Decode(*Args);
}
