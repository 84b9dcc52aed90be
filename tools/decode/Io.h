// SPDX-License-Identifier: BSD-2-Clause-Patent
// decode's reading and writing of descriptors, and its messages.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

namespace decode {

// The reason the last call failed, from errno.
std::string Why();

// Writes all of Text to Fd, going on after interruptions and short writes.
bool WriteAll(int Fd, std::string_view Text);

// Closes Fd after writing to it, which went well or not (Written). False
// when the writing or the close failed, with errno saying why: the
// writing's error when it failed, else the close's.
bool CloseWritten(int Fd, bool Written);

// Says "decode: Message" on standard error; returns decode's status for it.
int Fail(const std::string &Message);

// Reads the input at Path ("-" for standard input) whole, up to its limit.
bool ReadInput(const std::string &Path, std::string &Bytes, std::string &Error);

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

} // namespace decode
