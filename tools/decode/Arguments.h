// SPDX-License-Identifier: BSD-2-Clause-Patent
// decode's command line, as usage.txt gives it.
#pragma once

#include "Capture.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace decode {

struct Arguments {
  enum class Ask : uint8_t { Decode, Help, Version };
  Ask Asked = Ask::Decode;
  std::optional<capture::DumpChoice> Choice;   // --dump N
  bool All = false;                            // --all
  std::optional<capture::GivenLocation> Given; // --location BB:DD.F
  bool Lspci = false;                          // --decode
  std::optional<std::string> Output;           // --output FILE
  std::vector<std::string> Inputs{"-"};        // FILE..., or standard input
};

// The arguments of argv, or nothing with Error set to the usage error.
std::optional<Arguments> ParseArguments(int Argc, const char *const *Argv, std::string &Error);

} // namespace decode
