// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "OutputRecord.h"

namespace {

CHAR8 AsAscii(CHAR16 Unit) {
  if ((Unit >= u' ' && Unit <= u'~') || Unit == u'\r' || Unit == u'\n' || Unit == u'\t') {
    return static_cast<CHAR8>(Unit);
  }
  return '?';
}

} // namespace

void OutputRecord::append(const CHAR16 *Text) {
  if (Text == nullptr) {
    return;
  }
  for (; *Text != u'\0'; ++Text) {
    if (Length_ == OUTPUT_RECORD_CAPACITY) {
      Overflowed_ = true;
      return;
    }
    Bytes_[Length_++] = AsAscii(*Text);
  }
}
