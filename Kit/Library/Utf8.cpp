// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <Library/Utf8.h>

namespace {

constexpr UINT32 REPLACEMENT_CHARACTER = 0xFFFD;

constexpr bool IsHighSurrogate(UINT32 Unit) {
  return Unit >= 0xD800 && Unit <= 0xDBFF;
}
constexpr bool IsLowSurrogate(UINT32 Unit) {
  return Unit >= 0xDC00 && Unit <= 0xDFFF;
}

// Decodes the code point at String[Index] and advances Index past it.
UINT32 NextCodePoint(const CHAR16 *String, UINTN &Index) {
  const UINT32 Unit = String[Index++];
  // Index is already past Unit here. At worst it points at the terminator, which is no low
  // surrogate, so a high half at the end reads no further.
  if (IsHighSurrogate(Unit) && IsLowSurrogate(String[Index])) {
    const UINT32 Low = String[Index++];
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((Unit - 0xD800) << 10) + (Low - 0xDC00);
  }
  if (IsHighSurrogate(Unit) || IsLowSurrogate(Unit)) {
    return REPLACEMENT_CHARACTER;
  }
  return Unit;
}

constexpr UINTN EncodedLength(UINT32 CodePoint) {
  if (CodePoint < 0x80) {
    return 1;
  }
  if (CodePoint < 0x800) {
    return 2;
  }
  return CodePoint < 0x10000 ? 3 : 4;
}

} // namespace

// Counts bytes without the terminator. It shares its decoder and lengths with Ucs2ToUtf8, so a
// buffer of this size plus one holds the whole text.
UINTN Utf8Length(const CHAR16 *String) {
  UINTN Length = 0;
  for (UINTN Index = 0; String[Index] != u'\0';) {
    Length += EncodedLength(NextCodePoint(String, Index));
  }
  return Length;
}

UINTN Ucs2ToUtf8(const CHAR16 *String, Span<CHAR8> Destination) {
  if (Destination.empty()) {
    return 0;
  }
  // One byte is kept for the terminator. Written never passes Capacity, so the subtraction below
  // cannot wrap.
  const UINTN Capacity = Destination.size() - 1;
  UINTN Written = 0;
  for (UINTN Index = 0; String[Index] != u'\0';) {
    const UINT32 CodePoint = NextCodePoint(String, Index);
    const UINTN Length = EncodedLength(CodePoint);
    // Stops before a code point that does not fit whole, so the output never ends inside a
    // sequence.
    if (Capacity - Written < Length) {
      break;
    }
    if (Length == 1) {
      Destination[Written++] = static_cast<CHAR8>(CodePoint);
      continue;
    }
    // Lead byte: Length one-bits, a zero, then the top bits of the code point.
    const UINT32 LeadMarker = (0xFF00U >> Length) & 0xFFU;
    // U+20AC has Length 3: the marker is E0, the lead byte E2, and the loop adds 82 and AC.
    Destination[Written++] = static_cast<CHAR8>(LeadMarker | (CodePoint >> (6 * (Length - 1))));
    for (UINTN Shift = 6 * (Length - 1); Shift > 0;) {
      Shift -= 6;
      Destination[Written++] = static_cast<CHAR8>(0x80 | ((CodePoint >> Shift) & 0x3F));
    }
  }
  Destination[Written] = '\0';
  return Written;
}
