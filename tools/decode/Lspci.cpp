// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Lspci.h"
#include "Io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace decode {

namespace {

std::string TemporaryFolder() {
  const char *Folder = std::getenv("TMPDIR");
  return Folder != nullptr && *Folder != '\0' ? Folder : "/tmp";
}

} // namespace

int RunLspci(std::string_view DumpText) {
  const SignalsHeld Held;
  std::string Path = TemporaryFolder() + "/quarnel-decode-XXXXXX";
  const int Fd = mkostemp(Path.data(), O_CLOEXEC);
  if (Fd < 0) {
    return Fail("cannot make a temporary file in " + TemporaryFolder() + ": " + Why());
  }
  if (!CloseWritten(Fd, WriteAll(Fd, DumpText))) {
    const std::string Reason = Why(); // before unlink sets errno
    unlink(Path.c_str());
    return Fail("cannot write the temporary dump " + Path + ": " + Reason);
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

} // namespace decode
