// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the started application printed, as the bytes of \quarnel.txt.
#pragma once

#include <Base/Span.h>
#include <Uefi/UefiBaseType.h>

// Quarnel prints about 700 characters; a child that prints more than this
// is not giving the output the file is for.
constexpr UINTN OUTPUT_RECORD_CAPACITY = 4096;

// Keeps the text passed to OutputString as ASCII: printable characters, CR,
// LF and tab as they are, anything else as '?'. What does not fit is not
// kept, and the record says so: it is then not the whole output.
class OutputRecord {
public:
  void append(const CHAR16 *Text);

  bool overflowed() const { return Overflowed_; }
  Span<CHAR8> text() { return Span<CHAR8>(Bytes_, Length_); }

private:
  CHAR8 Bytes_[OUTPUT_RECORD_CAPACITY];
  UINTN Length_ = 0;
  bool Overflowed_ = false;
};
