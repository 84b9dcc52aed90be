// SPDX-License-Identifier: BSD-2-Clause-Patent
// decode's --output: the dump written whole, or not at all.
#pragma once

#include <string>
#include <string_view>

namespace decode {

// --output: a regular file (also at the end of symbolic links) is replaced
// whole, anything else is written into; nothing else at Path changes.
bool WriteOutput(const std::string &Path, std::string_view Text, std::string &Error);

} // namespace decode
