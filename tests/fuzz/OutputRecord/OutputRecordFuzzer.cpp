// SPDX-License-Identifier: BSD-2-Clause-Patent
// What a child prints, into the launcher's record: the input is UCS-2 code
// units, one OutputString call per NUL-terminated run of them. The record
// must hold the first OUTPUT_RECORD_CAPACITY units as ASCII (printable,
// CR, LF and tab kept, anything else '?'), say that it overflowed exactly
// when there were more, and never write past its buffer (ASan).
#include "OutputRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::u16string Units(Size / 2, u'\0');
  std::memcpy(Units.data(), Data, Units.size() * 2);
  Units.push_back(u'\0');

  static OutputRecord Record;
  Record = OutputRecord();
  std::string Model;
  size_t Printed = 0;
  for (size_t Start = 0; Start < Units.size();
       Start += std::char_traits<char16_t>::length(Units.c_str() + Start) + 1) {
    const char16_t *Call = Units.c_str() + Start;
    Record.append(Call);
    for (; *Call != u'\0'; ++Call, ++Printed) {
      const char16_t Unit = *Call;
      const bool Kept =
          (Unit >= 0x20 && Unit < 0x7F) || Unit == u'\r' || Unit == u'\n' || Unit == u'\t';
      if (Model.size() < OUTPUT_RECORD_CAPACITY) {
        Model += Kept ? static_cast<char>(Unit) : '?';
      }
    }
  }
  const Span<CHAR8> Text = Record.text();
  if (std::string(Text.data(), Text.size()) != Model ||
      Record.overflowed() != (Printed > OUTPUT_RECORD_CAPACITY)) {
    std::abort();
  }
  return 0;
}
