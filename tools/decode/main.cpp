// SPDX-License-Identifier: BSD-2-Clause-Patent
// decode: turns a captured Quarnel run into the dump format that pciutils
// reads, and with --decode has lspci decode it.
#include "Capture.h"
#include "Usage.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::string_view VERSION = "decode (Quarnel) " QUARNEL_VERSION "\n";

// A capture is a few kilobytes; a serial log of a long session a few
// megabytes. This bounds what an endless input (a device, say) can cost:
// about 32 bytes of memory a line, so some 600 MiB for one all line ends.
constexpr size_t INPUT_LIMIT = size_t{16} << 20;

std::string Why() {
  return std::strerror(errno);
}

bool WriteAll(int Fd, std::string_view Text) {
  while (!Text.empty()) {
    const ssize_t Written = write(Fd, Text.data(), Text.size());
    if (Written < 0 && errno == EINTR) {
      continue;
    }
    if (Written <= 0) {
      return false;
    }
    Text.remove_prefix(static_cast<size_t>(Written));
  }
  return true;
}

int Fail(const std::string &Message) {
  WriteAll(STDERR_FILENO, "decode: " + Message + "\n");
  return 1;
}

int Usage(const std::string &Message) {
  WriteAll(STDERR_FILENO, "decode: " + Message + "\n" + std::string(USAGE));
  return 2;
}

// Holds back the signals that end a run from the terminal or a supervisor
// while a temporary file exists, so that it is always removed; a signal that
// came meanwhile takes effect when the holder goes.
class SignalsHeld {
public:
  SignalsHeld() {
    sigset_t Held;
    sigemptyset(&Held);
    for (const int Signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
      sigaddset(&Held, Signal);
    }
    sigprocmask(SIG_BLOCK, &Held, &Before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &Before_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;
  const sigset_t &before() const { return Before_; }

private:
  sigset_t Before_{};
};

bool ReadAll(int Fd, const std::string &Name, std::string &Bytes, std::string &Error) {
  char Buffer[1 << 16];
  for (;;) {
    const ssize_t Got = read(Fd, Buffer, sizeof(Buffer));
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    if (Got < 0) {
      Error = "cannot read " + Name + ": " + Why();
      return false;
    }
    if (Got == 0) {
      return true;
    }
    if (Bytes.size() + static_cast<size_t>(Got) > INPUT_LIMIT) {
      Error = "cannot read " + Name + ": it is larger than 16 MiB, which no capture is";
      return false;
    }
    Bytes.append(Buffer, static_cast<size_t>(Got));
  }
}

bool ReadInput(const std::string &Path, std::string &Bytes, std::string &Error) {
  if (Path == "-") {
    return ReadAll(STDIN_FILENO, "standard input", Bytes, Error);
  }
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0) {
    Error = "cannot read " + Path + ": " + Why();
    return false;
  }
  const bool Read = ReadAll(Fd, Path, Bytes, Error);
  close(Fd);
  return Read;
}

std::string Folder(const std::string &Path) {
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) {
    return ".";
  }
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

// The descriptor that "-" and names such as /dev/stdout stand for: writing
// to the descriptor itself keeps its offset and mode (an appending log stays
// so), where opening the name again would start at its beginning.
std::optional<int> NamedDescriptor(const std::string &Path) {
  if (Path == "-" || Path == "/dev/stdout") {
    return STDOUT_FILENO;
  }
  if (Path == "/dev/stderr") {
    return STDERR_FILENO;
  }
  for (const std::string_view Prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (Path.size() > Prefix.size() && Path.size() <= Prefix.size() + 9 &&
        Path.compare(0, Prefix.size(), Prefix) == 0 &&
        Path.find_first_not_of("0123456789", Prefix.size()) == std::string::npos) {
      return std::atoi(Path.c_str() + Prefix.size());
    }
  }
  return std::nullopt;
}

// Writes Text as the regular file Target through a temporary file beside
// it, so that Target is replaced whole or not at all. Old is what stands at
// Target now, if anything: its permission bits and owner carry over.
bool ReplaceFile(const std::string &Path, const std::string &Target, const struct stat *Old,
                 std::string_view Text, std::string &Error) {
  const SignalsHeld Held;
  const std::string Where = Folder(Target);
  std::string Temporary = Where + "/.decode-XXXXXX";
  const int Fd = mkostemp(Temporary.data(), O_CLOEXEC); // O_EXCL, mode 0600
  if (Fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    Error = "cannot write " + Path + ": " + Why(); // the folder is missing
    return false;
  }
  if (Fd < 0) {
    Error = "cannot write " + Path + ": cannot make a temporary file in " + Where + ": " + Why();
    return false;
  }
  mode_t Mode = 0;
  if (Old != nullptr) {
    // Before the mode: a change of owner clears the set-ID bits. Only root
    // may give a file away; others may still keep its group.
    if (fchown(Fd, Old->st_uid, Old->st_gid) != 0 &&
        fchown(Fd, static_cast<uid_t>(-1), Old->st_gid) != 0) {
      // Neither: the file is ours, as any new file would be.
    }
    Mode = Old->st_mode & 07777;
  } else {
    const mode_t Mask = umask(0);
    umask(Mask);
    Mode = 0666 & ~Mask;
  }
  const bool Written = fchmod(Fd, Mode) == 0 && WriteAll(Fd, Text) && fsync(Fd) == 0;
  const int WriteErrno = errno;
  if (close(Fd) != 0 || !Written) {
    Error = "cannot write " + Path + ": " + std::strerror(Written ? errno : WriteErrno);
    unlink(Temporary.c_str());
    return false;
  }
  if (rename(Temporary.c_str(), Target.c_str()) != 0) {
    Error = "cannot write " + Path + ": " + Why();
    unlink(Temporary.c_str());
    return false;
  }
  return true;
}

// Writes Text into what stands at Path (a FIFO, a device): never renamed
// over, as that would put a file in its place.
bool WriteInto(const std::string &Path, std::string_view Text, std::string &Error) {
  const int Fd = open(Path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0) {
    Error = "cannot write " + Path + ": " + Why();
    return false;
  }
  const bool Written = WriteAll(Fd, Text);
  const int WriteErrno = errno;
  if (close(Fd) != 0 || !Written) {
    Error = "cannot write " + Path + ": " + std::strerror(Written ? errno : WriteErrno);
    return false;
  }
  return true;
}

// --output: a regular file (also at the end of symbolic links) is replaced
// whole, anything else is written into; nothing else at Path changes.
bool WriteOutput(const std::string &Path, std::string_view Text, std::string &Error) {
  if (const std::optional<int> Fd = NamedDescriptor(Path)) {
    if (!WriteAll(*Fd, Text)) {
      Error = "cannot write " + Path + ": " + Why();
      return false;
    }
    return true;
  }
  struct stat Old {};
  if (stat(Path.c_str(), &Old) == 0) {
    if (S_ISDIR(Old.st_mode)) {
      Error = "cannot write " + Path + ": " + std::strerror(EISDIR);
      return false;
    }
    if (!S_ISREG(Old.st_mode)) {
      return WriteInto(Path, Text, Error);
    }
    // Renaming over a file we may not write would get round its mode.
    if (access(Path.c_str(), W_OK) != 0) {
      Error = "cannot write " + Path + ": " + Why();
      return false;
    }
    const std::unique_ptr<char, decltype(&std::free)> Real(realpath(Path.c_str(), nullptr),
                                                           &std::free);
    if (!Real) {
      Error = "cannot write " + Path + ": " + Why();
      return false;
    }
    return ReplaceFile(Path, Real.get(), &Old, Text, Error);
  }
  if (errno != ENOENT) {
    Error = "cannot write " + Path + ": " + Why();
    return false;
  }
  // Nothing there, or symbolic links that end at nothing: the file is made
  // where the last link points, so the links stay.
  std::string Target = Path;
  for (int Links = 0;; ++Links) {
    struct stat Link {};
    if (lstat(Target.c_str(), &Link) != 0 || !S_ISLNK(Link.st_mode)) {
      break;
    }
    if (Links == 40) {
      Error = "cannot write " + Path + ": " + std::strerror(ELOOP);
      return false;
    }
    std::string Points(PATH_MAX, '\0');
    const ssize_t Length = readlink(Target.c_str(), Points.data(), Points.size());
    if (Length <= 0 || static_cast<size_t>(Length) >= Points.size()) {
      Error = "cannot write " + Path + ": cannot follow the link ";
      Error += Target;
      return false;
    }
    Points.resize(static_cast<size_t>(Length));
    if (Points.front() == '/') {
      Target = Points;
    } else {
      Target = Folder(Target);
      Target += '/';
      Target += Points;
    }
  }
  return ReplaceFile(Path, Target, nullptr, Text, Error);
}

std::string TemporaryFolder() {
  const char *Folder = std::getenv("TMPDIR");
  return Folder != nullptr && *Folder != '\0' ? Folder : "/tmp";
}

// Runs lspci on the dump; its own output goes straight to ours. The
// temporary file is removed whatever ends the run.
int RunLspci(std::string_view DumpText) {
  const SignalsHeld Held;
  std::string Path = TemporaryFolder() + "/quarnel-decode-XXXXXX";
  const int Fd = mkostemp(Path.data(), O_CLOEXEC);
  if (Fd < 0) {
    return Fail("cannot make a temporary file in " + TemporaryFolder() + ": " + Why());
  }
  const bool Written = WriteAll(Fd, DumpText);
  const int WriteErrno = errno;
  if (close(Fd) != 0 || !Written) {
    const int Error = Written ? errno : WriteErrno;
    unlink(Path.c_str());
    return Fail("cannot write the temporary dump " + Path + ": " + std::strerror(Error));
  }
  const pid_t Child = fork();
  if (Child == 0) {
    sigprocmask(SIG_SETMASK, &Held.before(), nullptr);
    execlp("lspci", "lspci", "-F", Path.c_str(), "-vv", "-nn", static_cast<char *>(nullptr));
    _exit(errno == ENOENT ? 127 : 126);
  }
  int Status = 0;
  pid_t Waited = -1;
  if (Child > 0) {
    do {
      Waited = waitpid(Child, &Status, 0);
    } while (Waited < 0 && errno == EINTR);
  }
  unlink(Path.c_str());
  if (Child < 0 || Waited != Child) {
    return Fail("cannot run lspci: " + Why());
  }
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 127) {
    return Fail("lspci not found: install pciutils (apt-get install pciutils)");
  }
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 126) {
    return Fail("cannot run lspci");
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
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
  if (!ReadInput(Input, Bytes, Error)) {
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
  if (Output && !WriteOutput(*Output, Text, Error)) {
    return Fail(Error);
  }
  if (Decode) {
    return RunLspci(Text);
  }
  if (!Output && !WriteAll(STDOUT_FILENO, Text)) {
    return Fail("cannot write standard output: " + Why());
  }
  return 0;
}
