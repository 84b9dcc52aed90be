// Formatting of UCS-2 text. Arguments are captured with their type by
// PrintArgument, so a conversion that does not fit its argument prints a
// marker instead of reinterpreting memory the way C varargs would.
//
// A conversion is %[flags][width][l]type:
//   flags  '0' pads with zeros, '-' pads on the right
//   width  decimal minimum field width
//   l      use all 64 bits of an integer (default: the low 32 bits)
//   type   d i  signed decimal        u  unsigned decimal
//          x X  hexadecimal, lower or upper case
//          s    UCS-2 string          a  ASCII string
//          c    one UCS-2 character   p  pointer (16 hex digits)
//          %    a percent sign
// A missing, unknown or mismatched conversion is copied out as written and,
// when mismatched, consumes its argument. Each "\n" of the format is written
// as "\r\n", the line end the console expects.
#pragma once

#include <Base/Span.h>
#include <Uefi/UefiBaseType.h>

class PrintArgument {
public:
  enum class Kind : UINT8 { None, Integer, String, AsciiString, Pointer };

  constexpr PrintArgument() = default;
  // Signed values are stored sign-extended, so the low 32 bits of a negative
  // int and of a negative INT64 read the same.
  constexpr PrintArgument(signed char Value) : PrintArgument(static_cast<INT64>(Value)) {}
  constexpr PrintArgument(short Value) : PrintArgument(static_cast<INT64>(Value)) {}
  constexpr PrintArgument(int Value) : PrintArgument(static_cast<INT64>(Value)) {}
  constexpr PrintArgument(long Value) : PrintArgument(static_cast<INT64>(Value)) {}
  constexpr PrintArgument(long long Value)
      : Kind_(Kind::Integer), Integer_(static_cast<UINT64>(Value)) {}
  constexpr PrintArgument(unsigned char Value) : PrintArgument(static_cast<UINT64>(Value)) {}
  constexpr PrintArgument(unsigned short Value) : PrintArgument(static_cast<UINT64>(Value)) {}
  constexpr PrintArgument(unsigned int Value) : PrintArgument(static_cast<UINT64>(Value)) {}
  constexpr PrintArgument(unsigned long Value) : PrintArgument(static_cast<UINT64>(Value)) {}
  constexpr PrintArgument(unsigned long long Value) : Kind_(Kind::Integer), Integer_(Value) {}
  constexpr PrintArgument(CHAR16 Value) : PrintArgument(static_cast<UINT64>(Value)) {}
  constexpr PrintArgument(const CHAR16 *Value) : Kind_(Kind::String), String_(Value) {}
  constexpr PrintArgument(const CHAR8 *Value) : Kind_(Kind::AsciiString), Ascii_(Value) {}
  template <typename T>
  constexpr PrintArgument(T *Value)
      : Kind_(Kind::Pointer), Pointer_(static_cast<const VOID *>(Value)) {}

  constexpr Kind kind() const { return Kind_; }
  constexpr UINT64 integer() const { return Integer_; }
  constexpr const CHAR16 *string() const { return String_; }
  constexpr const CHAR8 *ascii() const { return Ascii_; }
  constexpr const VOID *pointer() const { return Pointer_; }

private:
  Kind Kind_ = Kind::None;
  UINT64 Integer_ = 0;
  const CHAR16 *String_ = nullptr;
  const CHAR8 *Ascii_ = nullptr;
  const VOID *Pointer_ = nullptr;
};

// Formats into Buffer, which always ends up NUL-terminated: the text is cut
// at Buffer.size() - 1 characters and a "\r\n" is never split. Returns the
// number of characters written, not counting the terminator.
UINTN UnicodeSPrintArguments(Span<CHAR16> Buffer, const CHAR16 *Format,
                             Span<const PrintArgument> Arguments);

template <typename... T>
UINTN UnicodeSPrint(Span<CHAR16> Buffer, const CHAR16 *Format, const T &...Arguments) {
  const PrintArgument List[] = {PrintArgument(Arguments)..., PrintArgument()};
  return UnicodeSPrintArguments(Buffer, Format, Span<const PrintArgument>(List, sizeof...(T)));
}
