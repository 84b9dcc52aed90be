#include <Library/PrintLib.h>

namespace {

// Appends to a bounded buffer and keeps one slot for the terminator.
class TextWriter {
public:
  explicit TextWriter(Span<CHAR16> Buffer) : Buffer_(Buffer) {}

  UINTN capacity() const { return Buffer_.empty() ? 0 : Buffer_.size() - 1; }
  UINTN length() const { return Length_; }
  bool full() const { return Full_; }

  void put(CHAR16 Character) {
    if (Length_ >= capacity()) {
      Full_ = true;
      return;
    }
    Buffer_[Length_++] = Character;
  }

  // A line end goes out whole or not at all.
  void putLineEnd() {
    if (capacity() - Length_ < 2) {
      Full_ = true;
      return;
    }
    Buffer_[Length_++] = u'\r';
    Buffer_[Length_++] = u'\n';
  }

  void putRepeated(CHAR16 Character, UINTN Count) {
    for (UINTN Index = 0; Index < Count && !Full_; ++Index) {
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

struct Conversion {
  bool ZeroPad = false;
  bool LeftJustify = false;
  bool Long = false;
  UINTN Width = 0;
  CHAR16 Type = u'\0';
};

// Writes Text padded to the conversion's width.
template <typename CharT>
void PutField(TextWriter &Out, const Conversion &Spec, const CharT *Text, UINTN Length) {
  const UINTN Padding = Spec.Width > Length ? Spec.Width - Length : 0;
  if (!Spec.LeftJustify) {
    Out.putRepeated(Spec.ZeroPad ? u'0' : u' ', Padding);
  }
  for (UINTN Index = 0; Index < Length; ++Index) {
    Out.put(static_cast<CHAR16>(static_cast<UINT16>(Text[Index])));
  }
  if (Spec.LeftJustify) {
    Out.putRepeated(u' ', Padding);
  }
}

template <typename CharT> UINTN StringLength(const CharT *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    ++Length;
  }
  return Length;
}

void PutInteger(TextWriter &Out, const Conversion &Spec, UINT64 Value) {
  const bool Signed = Spec.Type == u'd' || Spec.Type == u'i';
  // Without 'l' only the low 32 bits count; a pointer always has all 64.
  if (!Spec.Long && Spec.Type != u'p') {
    const UINT32 Low = static_cast<UINT32>(Value);
    Value = Signed ? static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Low))) : Low;
  }
  const bool Negative = Signed && static_cast<INT64>(Value) < 0;
  if (Negative) {
    Value = ~Value + 1; // unsigned negation: defined for the most negative value too
  }
  const UINT64 Base = Signed || Spec.Type == u'u' ? 10 : 16;
  const CHAR16 *Digits = Spec.Type == u'X' ? u"0123456789ABCDEF" : u"0123456789abcdef";

  CHAR16 Text[21]; // a sign and the 20 digits of the largest 64-bit value
  constexpr UINTN TEXT_SIZE = sizeof(Text) / sizeof(Text[0]);
  UINTN Start = TEXT_SIZE;
  do {
    Text[--Start] = Digits[Value % Base];
    Value /= Base;
  } while (Value != 0);

  Conversion Field = Spec;
  if (Negative && Spec.ZeroPad && !Spec.LeftJustify) {
    // The sign goes before the zeros: -0042, not 00-42.
    Out.put(u'-');
    Field.Width = Spec.Width > 0 ? Spec.Width - 1 : 0;
  } else if (Negative) {
    Text[--Start] = u'-';
  }
  PutField(Out, Field, Text + Start, TEXT_SIZE - Start);
}

// Parses the conversion that starts after a '%'; returns the position after it.
const CHAR16 *ParseConversion(const CHAR16 *Format, Conversion &Spec) {
  for (;; ++Format) {
    if (*Format == u'0') {
      Spec.ZeroPad = true;
    } else if (*Format == u'-') {
      Spec.LeftJustify = true;
    } else {
      break;
    }
  }
  while (*Format >= u'0' && *Format <= u'9') {
    const UINTN Digit = static_cast<UINTN>(*Format - u'0');
    // A field can never be wider than the buffer; saturate instead of wrapping.
    Spec.Width = Spec.Width > (MAX_UINTN - Digit) / 10 ? MAX_UINTN : Spec.Width * 10 + Digit;
    ++Format;
  }
  if (*Format == u'l' || *Format == u'L') {
    Spec.Long = true;
    ++Format;
  }
  Spec.Type = *Format;
  return *Format == u'\0' ? Format : Format + 1;
}

void PutNumber(TextWriter &Out, const Conversion &Spec, const PrintArgument &Argument) {
  PutInteger(Out, Spec, Argument.integer());
}

void PutCharacter(TextWriter &Out, const Conversion &Spec, const PrintArgument &Argument) {
  const CHAR16 Character = static_cast<CHAR16>(Argument.integer());
  PutField(Out, Spec, &Character, 1);
}

template <typename CharT>
void PutString(TextWriter &Out, const Conversion &Spec, const CharT *Text) {
  if (Text == nullptr) {
    PutField(Out, Spec, u"(null)", 6);
  } else {
    PutField(Out, Spec, Text, StringLength(Text));
  }
}

void PutUcs2String(TextWriter &Out, const Conversion &Spec, const PrintArgument &Argument) {
  PutString(Out, Spec, Argument.string());
}

void PutAsciiString(TextWriter &Out, const Conversion &Spec, const PrintArgument &Argument) {
  PutString(Out, Spec, Argument.ascii());
}

void PutPointer(TextWriter &Out, const Conversion &Spec, const PrintArgument &Argument) {
  Conversion Pointer = Spec;
  Pointer.ZeroPad = true;
  Pointer.Width = Spec.Width > 16 ? Spec.Width : 16;
  PutInteger(Out, Pointer, reinterpret_cast<UINTN>(Argument.pointer()));
}

// Each conversion that takes an argument, the kind of argument it takes, and
// how it is written.
struct ConversionHandler {
  CHAR16 Type;
  PrintArgument::Kind Takes;
  void (*Put)(TextWriter &Out, const Conversion &Spec, const PrintArgument &Argument);
};

constexpr ConversionHandler CONVERSION_HANDLERS[] = {
    {u'd', PrintArgument::Kind::Integer, PutNumber},
    {u'i', PrintArgument::Kind::Integer, PutNumber},
    {u'u', PrintArgument::Kind::Integer, PutNumber},
    {u'x', PrintArgument::Kind::Integer, PutNumber},
    {u'X', PrintArgument::Kind::Integer, PutNumber},
    {u'c', PrintArgument::Kind::Integer, PutCharacter},
    {u's', PrintArgument::Kind::String, PutUcs2String},
    {u'a', PrintArgument::Kind::AsciiString, PutAsciiString},
    {u'p', PrintArgument::Kind::Pointer, PutPointer},
};

const ConversionHandler *FindHandler(CHAR16 Type) {
  for (const ConversionHandler &Handler : CONVERSION_HANDLERS) {
    if (Handler.Type == Type) {
      return &Handler;
    }
  }
  return nullptr;
}

} // namespace

UINTN UnicodeSPrintArguments(Span<CHAR16> Buffer, const CHAR16 *Format,
                             Span<const PrintArgument> Arguments) {
  TextWriter Out(Buffer);
  UINTN NextArgument = 0;
  const CHAR16 *Cursor = Format;
  while (Cursor != nullptr && *Cursor != u'\0' && !Out.full()) {
    if (*Cursor == u'\n') {
      Out.putLineEnd();
      ++Cursor;
      continue;
    }
    if (*Cursor != u'%') {
      Out.put(*Cursor++);
      continue;
    }
    const CHAR16 *Start = Cursor;
    Conversion Spec;
    Cursor = ParseConversion(Cursor + 1, Spec);
    if (Spec.Type == u'%') {
      Out.put(u'%');
      continue;
    }
    const ConversionHandler *Handler = FindHandler(Spec.Type);
    const PrintArgument *Argument = Handler != nullptr && NextArgument < Arguments.size()
                                        ? &Arguments[NextArgument++]
                                        : nullptr;
    if (Argument != nullptr && Argument->kind() == Handler->Takes) {
      Handler->Put(Out, Spec, *Argument);
    } else {
      // Show the conversion as written so the mistake is visible.
      for (const CHAR16 *Text = Start; Text != Cursor && !Out.full(); ++Text) {
        Out.put(*Text);
      }
    }
  }
  Out.terminate();
  return Out.length();
}
