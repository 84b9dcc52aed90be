// SPDX-License-Identifier: BSD-2-Clause-Patent
// UCS-2 to UTF-8 conversion for the command-line arguments. Surrogate pairs
// become one four-byte sequence; an unpaired surrogate becomes U+FFFD, so any
// sequence of code units converts.
#pragma once

#include <Base/Span.h>
#include <Uefi/UefiBaseType.h>

// Bytes the UTF-8 form of String takes, without its terminator.
UINTN Utf8Length(const CHAR16 *String);

// Writes the UTF-8 form of String and a terminator into Destination, never
// past its end; a character that does not fit whole is left out together
// with everything after it. Returns the bytes written, not counting the
// terminator.
UINTN Ucs2ToUtf8(const CHAR16 *String, Span<CHAR8> Destination);
