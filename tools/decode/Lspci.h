// SPDX-License-Identifier: BSD-2-Clause-Patent
// decode --decode: lspci reads the dump.
#pragma once

#include <string_view>

namespace decode {

// Runs lspci on the dump; its own output goes straight to ours. The
// temporary file is removed whatever ends the run. Returns lspci's status,
// or decode's own after saying what failed.
int RunLspci(std::string_view DumpText);

} // namespace decode
