// decode: turns a captured Quarnel run into the dump format that pciutils
// reads, and with --decode has lspci decode it.
#include "Capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *USAGE = "usage: decode [--dump N] [--decode] [--output FILE] [FILE|-]\n"
                              "Reads a captured Quarnel run (FILE, or standard input) and writes\n"
                              "its configuration space in lspci's dump format; with --decode,\n"
                              "prints what `lspci -F` makes of it.\n";

int Fail(const std::string &Message) {
  std::cerr << "decode: " << Message << "\n";
  return 1;
}

int Usage(const std::string &Message) {
  std::cerr << "decode: " << Message << "\n" << USAGE;
  return 2;
}

bool ReadAll(const std::string &Path, std::string &Bytes, std::string &Error) {
  if (Path == "-") {
    Bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
    return true;
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    Error = "cannot read " + Path + ": " + std::strerror(errno);
    return false;
  }
  Bytes.assign(std::istreambuf_iterator<char>(File), {});
  return true;
}

// Writes Text to Path through a temporary file, so a failure leaves no
// partial dump behind.
bool WriteWhole(const std::string &Path, const std::string &Text, std::string &Error) {
  const std::string Temporary = Path + ".partial";
  {
    std::ofstream File(Temporary, std::ios::binary | std::ios::trunc);
    File << Text;
    if (!File.flush()) {
      Error = "cannot write " + Temporary + ": " + std::strerror(errno);
      std::remove(Temporary.c_str());
      return false;
    }
  }
  if (std::rename(Temporary.c_str(), Path.c_str()) != 0) {
    Error = "cannot write " + Path + ": " + std::strerror(errno);
    std::remove(Temporary.c_str());
    return false;
  }
  return true;
}

// Runs lspci on the dump; its own output goes straight to ours.
int RunLspci(const std::string &DumpText) {
  char Path[] = "/tmp/quarnel-decode-XXXXXX";
  const int Fd = mkstemp(Path);
  if (Fd < 0) {
    return Fail(std::string("cannot make a temporary file: ") + std::strerror(errno));
  }
  const bool Written =
      write(Fd, DumpText.data(), DumpText.size()) == static_cast<ssize_t>(DumpText.size());
  close(Fd);
  if (!Written) {
    unlink(Path);
    return Fail("cannot write the temporary dump");
  }
  const pid_t Child = fork();
  if (Child == 0) {
    execlp("lspci", "lspci", "-F", Path, "-vv", "-nn", static_cast<char *>(nullptr));
    _exit(errno == ENOENT ? 127 : 126);
  }
  int Status = 0;
  const bool Waited = Child > 0 && waitpid(Child, &Status, 0) == Child;
  unlink(Path);
  if (!Waited) {
    return Fail("cannot run lspci");
  }
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 127) {
    return Fail("lspci not found: install pciutils (apt-get install pciutils)");
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 1;
}

} // namespace

int main(int argc, char **argv) {
  std::optional<size_t> Choice;
  bool Decode = false;
  std::string Output;
  std::string Input = "-";
  bool HaveInput = false;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--help" || Arg == "-h") {
      std::cout << USAGE;
      return 0;
    }
    if (Arg == "--decode") {
      Decode = true;
    } else if (Arg == "--dump" || Arg == "--output") {
      if (I + 1 >= argc) {
        return Usage(Arg + " needs a value");
      }
      const std::string Value = argv[++I];
      if (Arg == "--output") {
        Output = Value;
        continue;
      }
      char *End = nullptr;
      const unsigned long N = std::strtoul(Value.c_str(), &End, 10);
      if (Value.empty() || *End != '\0' || N == 0) {
        return Usage("--dump takes a dump number from 1, not '" + Value + "'");
      }
      Choice = N;
    } else if (Arg.size() > 1 && Arg[0] == '-') {
      return Usage("unknown option " + Arg);
    } else if (HaveInput) {
      return Usage("one input file at most");
    } else {
      Input = Arg;
      HaveInput = true;
    }
  }

  std::string Bytes;
  std::string Error;
  if (!ReadAll(Input, Bytes, Error)) {
    return Fail(Error);
  }
  const std::vector<std::string> Lines = capture::CleanLines(capture::DecodeText(Bytes));
  const capture::ParseResult Result = capture::FindDumps(Lines);
  const std::optional<capture::Dump> Dump = capture::ChooseDump(Result, Choice, Error);
  if (!Dump) {
    return Fail(Error);
  }
  const std::string Text = capture::LspciDump(*Dump);
  if (!Output.empty() && !WriteWhole(Output, Text, Error)) {
    return Fail(Error);
  }
  if (Decode) {
    return RunLspci(Text);
  }
  if (Output.empty()) {
    std::cout << Text;
  }
  return std::cout.flush() ? 0 : 1;
}
