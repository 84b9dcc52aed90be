// SPDX-License-Identifier: BSD-2-Clause-Patent
// decode's --output: the dump written whole, or not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace decode {

// --output: a regular file (also at the end of symbolic links) is replaced
// whole, anything else is written into; nothing else at Path changes.
bool WriteOutput(const std::string &Path, std::string_view Text, std::string &Error);

// What --output Path would write: the file at the end of its links, or the
// descriptor it names; nothing when there is nothing there yet.
std::optional<struct stat> OutputFile(const std::string &Path);

} // namespace decode
