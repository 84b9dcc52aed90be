// SPDX-License-Identifier: BSD-2-Clause-Patent
// Formatting of UCS-2 text, with the format checked against the arguments'
// types when the program is compiled. The format is UCS-2 (u"...") or bytes
// ("..."), each byte one character as %a reads it: a narrow format takes
// half the room in the image and gives the same text.
//
// A conversion is %[flags][width][l]type:
//   flags  '0' pads with zeros, '-' pads on the right (and wins over '0')
//   width  decimal minimum field width
//   l, L   use all 64 bits of an integer (default: the low 32 bits)
//   type   d i  signed decimal          u  unsigned decimal
//          x X  hexadecimal, lower or upper case
//          c    the low 16 bits as one UCS-2 character; 0 writes only the
//               padding, so the text has no NUL inside
//          s    UCS-2 string
//          a    string of bytes, each byte one character (0xE9 is U+00E9)
//          p    pointer, in lower-case hex of at least 16 digits
//          %    a percent sign (flags and width are ignored)
// A '%' that does not start a conversion ("100%", "%q") is an ordinary
// character. s and a show a null pointer as "(null)". Each "\n" of the format
// is written as "\r\n", the line end the console expects; the text of an
// argument is copied as it is.
//
// The argument a conversion takes: d i u x X c an integer (not bool; a CHAR8
// counts as a byte, 0..255), s a CHAR16 string, a a CHAR8 string, p any
// object pointer; s, a and p take nullptr too. PrintFormat checks this at
// compile time (CheckPrintFormatFor): a conversion without an argument, an
// argument left over or one of the wrong kind does not compile.
#pragma once

#include <Base/Span.h>
#include <Uefi/UefiBaseType.h>

// What a conversion sees of an argument's type.
enum class PrintArgumentClass : UINT8 {
  Unsupported,
  Integer,
  Ucs2String,
  AsciiString,
  Pointer,
  Null
};

namespace print_detail {

template <PrintArgumentClass C> struct ClassIs { static constexpr PrintArgumentClass VALUE = C; };
using IntegerClass = ClassIs<PrintArgumentClass::Integer>;

template <typename T> struct PointeeClass : ClassIs<PrintArgumentClass::Pointer> {};
template <> struct PointeeClass<CHAR16> : ClassIs<PrintArgumentClass::Ucs2String> {};
template <> struct PointeeClass<CHAR8> : ClassIs<PrintArgumentClass::AsciiString> {};
template <typename T> struct PointeeClass<const T> : PointeeClass<T> {};

template <typename T> struct ClassOf : ClassIs<PrintArgumentClass::Unsupported> {};
template <typename T> struct ClassOf<const T> : ClassOf<T> {};
template <typename T> struct ClassOf<T *> : PointeeClass<T> {};
template <typename T, UINTN N> struct ClassOf<T[N]> : PointeeClass<T> {};
template <> struct ClassOf<decltype(nullptr)> : ClassIs<PrintArgumentClass::Null> {};
template <> struct ClassOf<signed char> : IntegerClass {};
template <> struct ClassOf<short> : IntegerClass {};
template <> struct ClassOf<int> : IntegerClass {};
template <> struct ClassOf<long> : IntegerClass {};
template <> struct ClassOf<long long> : IntegerClass {};
template <> struct ClassOf<unsigned char> : IntegerClass {};
template <> struct ClassOf<unsigned short> : IntegerClass {};
template <> struct ClassOf<unsigned int> : IntegerClass {};
template <> struct ClassOf<unsigned long> : IntegerClass {};
template <> struct ClassOf<unsigned long long> : IntegerClass {};
template <> struct ClassOf<CHAR8> : IntegerClass {};
template <> struct ClassOf<CHAR16> : IntegerClass {};

template <typename A, typename B> constexpr bool IS_SAME = false;
template <typename A> constexpr bool IS_SAME<A, A> = true;

template <typename T> struct TypeIdentity { using Type = T; };

} // namespace print_detail

template <typename T>
constexpr PrintArgumentClass PRINT_ARGUMENT_CLASS = print_detail::ClassOf<T>::VALUE;

// Keeps a parameter out of template argument deduction, so that the
// arguments alone decide a PrintFormat's types.
template <typename T> using PrintNonDeduced = typename print_detail::TypeIdentity<T>::Type;

// One argument, as the conversion that takes it reads it: an integer
// (sign-extended to 64 bits when signed) or a pointer. Which one it is, the
// checked format knows; the argument does not carry it.
class PrintArgument {
public:
  template <typename T> PrintArgument(const T &Value) {
    constexpr PrintArgumentClass Class = PRINT_ARGUMENT_CLASS<T>;
    static_assert(Class != PrintArgumentClass::Unsupported,
                  "Print takes integers, CHAR16 and CHAR8 strings and object pointers");
    if constexpr (print_detail::IS_SAME<T, CHAR8>) {
      Value_.Integer = static_cast<UINT8>(Value); // a byte, whatever the signedness of char
    } else if constexpr (Class == PrintArgumentClass::Integer) {
      if constexpr (static_cast<T>(-1) < static_cast<T>(0)) {
        Value_.Integer = static_cast<UINT64>(static_cast<INT64>(Value));
      } else {
        Value_.Integer = static_cast<UINT64>(Value);
      }
    } else if constexpr (Class == PrintArgumentClass::Null) {
      Value_.Pointer = nullptr;
    } else if constexpr (Class != PrintArgumentClass::Unsupported) {
      Value_.Pointer = static_cast<const VOID *>(Value);
    }
  }

  UINT64 integer() const { return Value_.Integer; }
  const VOID *pointer() const { return Value_.Pointer; }

private:
  union {
    UINT64 Integer;
    const VOID *Pointer;
  } Value_;
};

// One character of a format: a CHAR16, or a byte that stands for the code
// unit of the same value (0xE9 is U+00E9, whatever the signedness of char).
constexpr CHAR16 PrintFormatCharacter(CHAR16 Character) {
  return Character;
}
constexpr CHAR16 PrintFormatCharacter(CHAR8 Character) {
  return static_cast<UINT8>(Character);
}

// One conversion of a format, as ParsePrintConversion reads it.
struct PrintConversion {
  bool ZeroPad = false;
  bool LeftJustify = false;
  bool Long = false;
  UINTN Width = 0;
  CHAR16 Type = u'\0'; // u'\0' when the '%' starts no conversion
};

constexpr bool IsPrintType(CHAR16 Type) {
  switch (Type) {
  case u'd':
  case u'i':
  case u'u':
  case u'x':
  case u'X':
  case u'c':
  case u's':
  case u'a':
  case u'p':
  case u'%':
    return true;
  default:
    return false;
  }
}

// Reads the conversion that starts at Cursor, a '%' of a format of CHAR16 or
// CHAR8, and moves Cursor to the text after it. The same reading checks a
// format at compile time and formats at run time.
template <typename Char> constexpr PrintConversion ParsePrintConversion(const Char *&Cursor) {
  PrintConversion Spec;
  const Char *const Percent = Cursor++;
  for (;; ++Cursor) {
    if (*Cursor == '0') {
      Spec.ZeroPad = true;
    } else if (*Cursor == '-') {
      Spec.LeftJustify = true;
    } else {
      break;
    }
  }
  for (; *Cursor >= '0' && *Cursor <= '9'; ++Cursor) {
    const UINTN Digit = static_cast<UINTN>(*Cursor - '0');
    // A field can never be wider than the buffer; saturate instead of wrapping.
    Spec.Width = Spec.Width > (MAX_UINTN - Digit) / 10 ? MAX_UINTN : Spec.Width * 10 + Digit;
  }
  if (*Cursor == 'l' || *Cursor == 'L') {
    Spec.Long = true;
    ++Cursor;
  }
  const CHAR16 Type = PrintFormatCharacter(*Cursor);
  if (IsPrintType(Type)) {
    Spec.Type = Type;
    ++Cursor;
  } else {
    Cursor = Percent + 1; // the '%' is text; what follows it is read anew
  }
  return Spec;
}

constexpr bool PrintConversionTakes(CHAR16 Type, PrintArgumentClass Class) {
  switch (Type) {
  case u's':
    return Class == PrintArgumentClass::Ucs2String || Class == PrintArgumentClass::Null;
  case u'a':
    return Class == PrintArgumentClass::AsciiString || Class == PrintArgumentClass::Null;
  case u'p':
    return Class == PrintArgumentClass::Pointer || Class == PrintArgumentClass::Ucs2String ||
           Class == PrintArgumentClass::AsciiString || Class == PrintArgumentClass::Null;
  default:
    return Class == PrintArgumentClass::Integer;
  }
}

enum class PrintFormatError : UINT8 { None, MissingArgument, ExtraArgument, WrongArgument };

// Whether Format (CHAR16 or CHAR8) fits arguments of the given classes, in
// order.
template <typename Char>
constexpr PrintFormatError CheckPrintFormat(const Char *Format,
                                            Span<const PrintArgumentClass> Classes) {
  UINTN Next = 0;
  for (const Char *Cursor = Format; *Cursor != '\0';) {
    if (*Cursor != '%') {
      ++Cursor;
      continue;
    }
    const PrintConversion Spec = ParsePrintConversion(Cursor);
    if (Spec.Type == u'\0' || Spec.Type == u'%') {
      continue;
    }
    if (Next == Classes.size()) {
      return PrintFormatError::MissingArgument;
    }
    if (!PrintConversionTakes(Spec.Type, Classes[Next++])) {
      return PrintFormatError::WrongArgument;
    }
  }
  return Next == Classes.size() ? PrintFormatError::None : PrintFormatError::ExtraArgument;
}

// Whether Format fits arguments of the types T, in order: what PrintFormat
// checks, in a form that a static_assert can call.
template <typename... T, typename Char>
constexpr PrintFormatError CheckPrintFormatFor(const Char *Format) {
  // The last entry only keeps the array from being empty; the span leaves
  // it out.
  constexpr PrintArgumentClass Classes[] = {PRINT_ARGUMENT_CLASS<T>...,
                                            PrintArgumentClass::Unsupported};
  return CheckPrintFormat(Format, Span<const PrintArgumentClass>(Classes, sizeof...(T)));
}

// Never defined and not constexpr: PrintFormat calls one of them when the
// check fails, so the compiler stops and names the fault.
void PrintFormatHasAConversionWithoutArgument();
void PrintFormatHasArgumentsWithoutConversion();
void PrintFormatHasAnArgumentOfTheWrongKind();

// A format of Char checked at compile time against the argument types T.
template <typename Char, typename... T> class BasicPrintFormat {
public:
  // Not explicit: a literal converts, as a std::format string does.
  consteval BasicPrintFormat(const Char *Text) : Text_(Text) {
    switch (CheckPrintFormatFor<T...>(Text)) {
    case PrintFormatError::None:
      break;
    case PrintFormatError::MissingArgument:
      PrintFormatHasAConversionWithoutArgument();
      break;
    case PrintFormatError::ExtraArgument:
      PrintFormatHasArgumentsWithoutConversion();
      break;
    case PrintFormatError::WrongArgument:
      PrintFormatHasAnArgumentOfTheWrongKind();
      break;
    }
  }

  constexpr const Char *text() const { return Text_; }

private:
  const Char *Text_;
};

// A UCS-2 format (u"..."), and a narrow one ("...").
template <typename... T> using PrintFormat = BasicPrintFormat<CHAR16, T...>;
template <typename... T> using AsciiPrintFormat = BasicPrintFormat<CHAR8, T...>;

// Formats into Buffer, which always ends up NUL-terminated when it has room
// for anything: the text is cut at Buffer.size() - 1 characters, and a CR LF
// (from a "\n" of the format or from an argument) is never split: when its LF
// does not fit, its CR is dropped too. Returns the number of characters
// written, not counting the terminator. Arguments holds one entry for each
// conversion, in order; Format must pass CheckPrintFormat for them, which
// UnicodeSPrint and Print ensure at compile time. A narrow
// Format gives the text that the same characters in UCS-2 give.
UINTN UnicodeSPrintArguments(Span<CHAR16> Buffer, const CHAR16 *Format,
                             const PrintArgument *Arguments);
UINTN UnicodeSPrintArguments(Span<CHAR16> Buffer, const CHAR8 *Format,
                             const PrintArgument *Arguments);

// The arguments of one call, one PrintArgument each, for the functions that
// take them as an array (nullptr when there are none).
template <UINTN N> struct PrintArgumentList {
  PrintArgument Items[N];
  const PrintArgument *data() const { return Items; }
};
template <> struct PrintArgumentList<0> {
  const PrintArgument *data() const { return nullptr; }
};

// UnicodeSPrint(Buffer, u"%08X", Value), or with a narrow format "%08X": the
// same text either way.
template <typename... T>
UINTN UnicodeSPrint(Span<CHAR16> Buffer, PrintFormat<PrintNonDeduced<T>...> Format,
                    const T &...Arguments) {
  return UnicodeSPrintArguments(Buffer, Format.text(),
                                PrintArgumentList<sizeof...(T)>{Arguments...}.data());
}
template <typename... T>
UINTN UnicodeSPrint(Span<CHAR16> Buffer, AsciiPrintFormat<PrintNonDeduced<T>...> Format,
                    const T &...Arguments) {
  return UnicodeSPrintArguments(Buffer, Format.text(),
                                PrintArgumentList<sizeof...(T)>{Arguments...}.data());
}
