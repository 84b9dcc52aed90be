// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <Library/PrintLib.h>

namespace {

// Appends to a bounded buffer and keeps one slot for the terminator.
class TextWriter {
public:
  explicit TextWriter(Span<CHAR16> Buffer) : Buffer_(Buffer) {}

  UINTN length() const { return Length_; }
  bool full() const { return Full_; }

  void put(CHAR16 Character) {
    if (Full_) {
      return;
    }
    if (Length_ + 1 >= Buffer_.size()) {
      Full_ = true;
      // A CR LF goes out whole or not at all.
      if (Character == u'\n' && Length_ > 0 && Buffer_[Length_ - 1] == u'\r') {
        --Length_;
      }
      return;
    }
    Buffer_[Length_++] = Character;
  }

  void putRepeated(CHAR16 Character, UINTN Count) {
    for (; Count > 0 && !Full_; --Count) {
      put(Character);
    }
  }

  void terminate() {
    if (!Buffer_.empty()) {
      Buffer_[Length_] = u'\0';
    }
  }

private:
  Span<CHAR16> Buffer_;
  UINTN Length_ = 0;
  bool Full_ = false;
};

// The text of one field: UCS-2 code units, or bytes that each stand for the
// code unit of the same value.
struct FieldText {
  const VOID *Data;
  UINTN Length;
  bool Bytes;

  CHAR16 operator[](UINTN Index) const {
    return Bytes ? static_cast<const UINT8 *>(Data)[Index]
                 : static_cast<const CHAR16 *>(Data)[Index];
  }
};

// Writes Text padded to the conversion's width.
void PutField(TextWriter &Out, const PrintConversion &Spec, const FieldText &Text) {
  const UINTN Padding = Spec.Width > Text.Length ? Spec.Width - Text.Length : 0;
  if (!Spec.LeftJustify) {
    Out.putRepeated(Spec.ZeroPad ? u'0' : u' ', Padding);
  }
  for (UINTN Index = 0; Index < Text.Length && !Out.full(); ++Index) {
    Out.put(Text[Index]);
  }
  if (Spec.LeftJustify) {
    Out.putRepeated(u' ', Padding);
  }
}

void PutString(TextWriter &Out, const PrintConversion &Spec, const VOID *String, bool Bytes) {
  FieldText Text = {String, 0, Bytes};
  if (String == nullptr) {
    Text = {u"(null)", 6, false};
  }
  while (Text[Text.Length] != u'\0') {
    ++Text.Length;
  }
  PutField(Out, Spec, Text);
}

void PutInteger(TextWriter &Out, PrintConversion Spec, UINT64 Value) {
  const bool Signed = Spec.Type == u'd' || Spec.Type == u'i';
  UINTN MinimumDigits = 1;
  if (Spec.Type == u'p') {
    MinimumDigits = 16; // a pointer always shows all 64 bits
  } else if (!Spec.Long) {
    const UINT32 Low = static_cast<UINT32>(Value);
    Value = Signed ? static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Low))) : Low;
  }
  const bool Negative = Signed && static_cast<INT64>(Value) < 0;
  if (Negative) {
    Value = ~Value + 1; // unsigned negation: defined for the most negative value too
  }
  const UINT64 Base = Signed || Spec.Type == u'u' ? 10 : 16;
  const CHAR16 Letters = Spec.Type == u'X' ? u'A' : u'a';

  CHAR16 Text[21]; // a sign and the 20 digits of the largest 64-bit value
  constexpr UINTN Size = sizeof(Text) / sizeof(Text[0]);
  UINTN Start = Size;
  do {
    const UINTN Digit = static_cast<UINTN>(Value % Base);
    Text[--Start] = static_cast<CHAR16>(Digit < 10 ? u'0' + Digit : Letters + Digit - 10);
    Value /= Base;
  } while (Value != 0 || Size - Start < MinimumDigits);

  if (Negative && Spec.ZeroPad && !Spec.LeftJustify) {
    // The sign goes before the zeros: -0042, not 00-42.
    Out.put(u'-');
    Spec.Width = Spec.Width > 0 ? Spec.Width - 1 : 0;
  } else if (Negative) {
    Text[--Start] = u'-';
  }
  PutField(Out, Spec, {Text + Start, Size - Start, false});
}

// UnicodeSPrintArguments for a format of CHAR16 or of CHAR8.
template <typename Char>
UINTN FormatInto(Span<CHAR16> Buffer, const Char *Format, const PrintArgument *Arguments) {
  TextWriter Out(Buffer);
  for (const Char *Cursor = Format; *Cursor != '\0' && !Out.full();) {
    if (*Cursor == '\n') {
      Out.put(u'\r');
      Out.put(u'\n');
      ++Cursor;
      continue;
    }
    if (*Cursor != '%') {
      Out.put(PrintFormatCharacter(*Cursor++));
      continue;
    }
    const PrintConversion Spec = ParsePrintConversion(Cursor);
    switch (Spec.Type) {
    case u'\0':
    case u'%':
      Out.put(u'%');
      break;
    case u's':
    case u'a':
      PutString(Out, Spec, (Arguments++)->pointer(), Spec.Type == u'a');
      break;
    case u'p':
      PutInteger(Out, Spec, reinterpret_cast<UINTN>((Arguments++)->pointer()));
      break;
    case u'c': {
      const CHAR16 Character = static_cast<CHAR16>((Arguments++)->integer());
      PutField(Out, Spec, {&Character, Character == u'\0' ? 0U : 1U, false});
      break;
    }
    default:
      PutInteger(Out, Spec, (Arguments++)->integer());
      break;
    }
  }
  Out.terminate();
  return Out.length();
}

} // namespace

UINTN UnicodeSPrintArguments(Span<CHAR16> Buffer, const CHAR16 *Format,
                             const PrintArgument *Arguments) {
  return FormatInto(Buffer, Format, Arguments);
}

UINTN UnicodeSPrintArguments(Span<CHAR16> Buffer, const CHAR8 *Format,
                             const PrintArgument *Arguments) {
  return FormatInto(Buffer, Format, Arguments);
}
