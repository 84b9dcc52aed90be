// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace decode {

namespace {

// A capture is a few kilobytes; a serial log of a long session a few
// megabytes. This bounds what an endless input (a device, say) can cost:
// about 32 bytes of memory a line, so some 600 MiB for one all line ends.
constexpr size_t INPUT_LIMIT = size_t{16} << 20;

} // namespace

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

bool CloseWritten(int Fd, bool Written) {
  const int WriteErrno = errno;
  const bool Closed = close(Fd) == 0;
  if (!Written) {
    errno = WriteErrno;
    return false;
  }
  return Closed;
}

int Fail(const std::string &Message) {
  WriteAll(STDERR_FILENO, "decode: " + Message + "\n");
  return 1;
}

namespace {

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

} // namespace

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

} // namespace decode
