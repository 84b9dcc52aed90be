// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Output.h"
#include "Io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace decode {

namespace {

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
  if (!CloseWritten(Fd, fchmod(Fd, Mode) == 0 && WriteAll(Fd, Text) && fsync(Fd) == 0)) {
    Error = "cannot write " + Path + ": " + Why();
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
  if (!CloseWritten(Fd, WriteAll(Fd, Text))) {
    Error = "cannot write " + Path + ": " + Why();
    return false;
  }
  return true;
}

} // namespace

std::optional<struct stat> OutputFile(const std::string &Path) {
  struct stat Found {};
  const std::optional<int> Fd = NamedDescriptor(Path);
  if (Fd ? fstat(*Fd, &Found) != 0 : stat(Path.c_str(), &Found) != 0) {
    return std::nullopt;
  }
  return Found;
}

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

} // namespace decode
