// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzzes the formatter's run-time half, UnicodeSPrintArguments, with formats
// and typed arguments taken from the input, and the format check that
// guards it, against a model written from PrintLib.h's rules alone.
//
// Input: one byte of buffer size (0..255); the format, one byte a character,
// up to a 0 byte; then arguments, each a kind byte and its value's bytes
// (see AddArgument). Missing bytes read as 0.
//
// Checked: the kit's check and the model agree on whether the format fits
// the arguments' types and on the fault; when it fits, the output is
// terminated inside the buffer, the returned length is where the text ends,
// no CR LF is split, and the text equals the model's. The same bytes as a
// narrow format get the same verdict and the same text.
#include <Library/PrintLib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

class Input {
public:
  Input(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  bool empty() const { return At_ >= Size_; }
  uint8_t byte() { return At_ < Size_ ? Data_[At_++] : 0; }
  template <typename T> T value() {
    uint8_t Bytes[sizeof(T)] = {};
    for (uint8_t &Byte : Bytes) {
      Byte = byte();
    }
    T Value;
    std::memcpy(&Value, Bytes, sizeof(T));
    return Value;
  }

private:
  const uint8_t *Data_;
  size_t Size_;
  size_t At_ = 0;
};

// The model's own view of an argument.
enum class Kind { Integer, Ucs2, Ascii, Pointer, Null };
struct ModelArgument {
  Kind Type;
  uint64_t Integer = 0; // sign-extended for signed types, a byte for CHAR8
  std::u16string Text;  // Ucs2 and Ascii (bytes widened), up to the first NUL
  uint64_t Address = 0; // what %p shows
};

struct Arguments {
  std::vector<PrintArgument> Kit;
  std::vector<PrintArgumentClass> KitClasses;
  std::vector<ModelArgument> Model;
  std::deque<std::u16string> Ucs2Strings; // stable storage for the pointers
  std::deque<std::string> AsciiStrings;
};

template <typename T> void AddInteger(Arguments &Out, T Value, uint64_t ModelValue) {
  Out.Kit.emplace_back(Value);
  Out.KitClasses.push_back(PRINT_ARGUMENT_CLASS<T>);
  Out.Model.push_back({Kind::Integer, ModelValue, {}, 0});
}

template <typename T> void AddPointer(Arguments &Out, T Value, ModelArgument Model) {
  Out.Kit.emplace_back(Value);
  Out.KitClasses.push_back(PRINT_ARGUMENT_CLASS<T>);
  Out.Model.push_back(std::move(Model));
}

std::u16string UpToNul(const std::u16string &Text) {
  return Text.substr(0, Text.find(u'\0'));
}

void AddArgument(Arguments &Out, Input &In) {
  const uint8_t Selector = In.byte();
  switch (Selector % 19) {
  case 0: {
    const auto V = In.value<int32_t>();
    AddInteger(Out, static_cast<int>(V), static_cast<uint64_t>(static_cast<int64_t>(V)));
    break;
  }
  case 1: {
    const auto V = In.value<uint32_t>();
    AddInteger(Out, static_cast<unsigned>(V), V);
    break;
  }
  case 2: {
    const auto V = In.value<int64_t>();
    AddInteger(Out, static_cast<long long>(V), static_cast<uint64_t>(V));
    break;
  }
  case 3: {
    const auto V = In.value<uint64_t>();
    AddInteger(Out, static_cast<unsigned long long>(V), V);
    break;
  }
  case 4: {
    const auto V = In.value<int16_t>();
    AddInteger(Out, static_cast<short>(V), static_cast<uint64_t>(static_cast<int64_t>(V)));
    break;
  }
  case 5: {
    const auto V = In.value<int8_t>();
    AddInteger(Out, static_cast<signed char>(V), static_cast<uint64_t>(static_cast<int64_t>(V)));
    break;
  }
  case 6: {
    const auto V = In.value<uint8_t>();
    AddInteger(Out, static_cast<CHAR8>(V), V); // a CHAR8 is a byte
    break;
  }
  case 7: {
    const auto V = In.value<uint16_t>();
    AddInteger(Out, static_cast<CHAR16>(V), V);
    break;
  }
  case 8: {
    const auto V = In.value<int64_t>();
    AddInteger(Out, static_cast<long>(V), static_cast<uint64_t>(V));
    break;
  }
  case 9: {
    const auto V = In.value<uint8_t>();
    AddInteger(Out, static_cast<unsigned char>(V), V);
    break;
  }
  case 10: {
    const auto V = In.value<uint16_t>();
    AddInteger(Out, static_cast<unsigned short>(V), V);
    break;
  }
  case 11:
  case 12: { // a CHAR16 string, mutable or const
    std::u16string &Text = Out.Ucs2Strings.emplace_back();
    for (uint8_t Length = In.byte(); Length > 0; --Length) {
      Text.push_back(static_cast<char16_t>(In.value<uint16_t>()));
    }
    const ModelArgument Model{Kind::Ucs2, 0, UpToNul(Text),
                              reinterpret_cast<uintptr_t>(Text.c_str())};
    if (Selector % 19 == 11) {
      AddPointer(Out, Text.data(), Model);
    } else {
      AddPointer(Out, Text.c_str(), Model);
    }
    break;
  }
  case 13:
  case 14: { // a CHAR8 string, mutable (like an argv entry) or const
    std::string &Text = Out.AsciiStrings.emplace_back();
    for (uint8_t Length = In.byte(); Length > 0; --Length) {
      Text.push_back(static_cast<char>(In.byte()));
    }
    std::u16string Widened;
    for (const char Byte : Text.substr(0, Text.find('\0'))) {
      Widened.push_back(static_cast<char16_t>(static_cast<unsigned char>(Byte)));
    }
    const ModelArgument Model{Kind::Ascii, 0, Widened, reinterpret_cast<uintptr_t>(Text.c_str())};
    if (Selector % 19 == 13) {
      AddPointer(Out, Text.data(), Model);
    } else {
      AddPointer(Out, Text.c_str(), Model);
    }
    break;
  }
  case 15:
  case 16: { // an address that is only ever shown, never read
    // NOLINTBEGIN(performance-no-int-to-ptr): the address is only printed
    const auto V = In.value<uint64_t>();
    const ModelArgument Model{Kind::Pointer, 0, {}, V};
    if (Selector % 19 == 15) {
      AddPointer(Out, reinterpret_cast<VOID *>(V), Model);
    } else {
      AddPointer(Out, reinterpret_cast<const UINT32 *>(V), Model);
    }
    // NOLINTEND(performance-no-int-to-ptr)
    break;
  }
  default:
    AddPointer(Out, nullptr, ModelArgument{Kind::Null, 0, {}, 0});
    break;
  }
}

// The model: the rules of PrintLib.h, written anew.
struct ModelSpec {
  bool Zero = false;
  bool Left = false;
  bool Long = false;
  uint64_t Width = 0;
  char16_t Type = 0;
};

bool Takes(char16_t Type, Kind Argument) {
  switch (Type) {
  case u's':
    return Argument == Kind::Ucs2 || Argument == Kind::Null;
  case u'a':
    return Argument == Kind::Ascii || Argument == Kind::Null;
  case u'p':
    return Argument != Kind::Integer;
  default:
    return Argument == Kind::Integer;
  }
}

// Reads the conversion at Format[Percent] == '%'; returns the index after it,
// or Percent + 1 with Type 0 when the '%' is plain text.
size_t ReadSpec(const std::u16string &Format, size_t Percent, ModelSpec &Spec) {
  size_t I = Percent + 1;
  for (; I < Format.size() && (Format[I] == u'0' || Format[I] == u'-'); ++I) {
    (Format[I] == u'0' ? Spec.Zero : Spec.Left) = true;
  }
  for (; I < Format.size() && Format[I] >= u'0' && Format[I] <= u'9'; ++I) {
    Spec.Width = std::min<uint64_t>(Spec.Width * 10 + (Format[I] - u'0'), 4096);
  }
  if (I < Format.size() && (Format[I] == u'l' || Format[I] == u'L')) {
    Spec.Long = true;
    ++I;
  }
  if (I < Format.size() &&
      std::u16string_view(u"diuxXcsap%").find(Format[I]) != std::u16string::npos) {
    Spec.Type = Format[I];
    return I + 1;
  }
  Spec = ModelSpec{};
  return Percent + 1;
}

PrintFormatError ModelCheck(const std::u16string &Format, const std::vector<ModelArgument> &Args) {
  size_t Next = 0;
  for (size_t I = 0; I < Format.size();) {
    if (Format[I] != u'%') {
      ++I;
      continue;
    }
    ModelSpec Spec;
    I = ReadSpec(Format, I, Spec);
    if (Spec.Type == 0 || Spec.Type == u'%') {
      continue;
    }
    if (Next == Args.size()) {
      return PrintFormatError::MissingArgument;
    }
    if (!Takes(Spec.Type, Args[Next++].Type)) {
      return PrintFormatError::WrongArgument;
    }
  }
  return Next == Args.size() ? PrintFormatError::None : PrintFormatError::ExtraArgument;
}

std::u16string Widen(const char *Text) {
  return std::u16string(Text, Text + std::strlen(Text));
}

std::u16string Pad(const ModelSpec &Spec, const std::u16string &Text) {
  const size_t Padding = Spec.Width > Text.size() ? Spec.Width - Text.size() : 0;
  if (Spec.Left) {
    return Text + std::u16string(Padding, u' ');
  }
  if (Spec.Zero && !Text.empty() && Text[0] == u'-' && (Spec.Type == u'd' || Spec.Type == u'i')) {
    return u"-" + std::u16string(Padding, u'0') + Text.substr(1);
  }
  return std::u16string(Padding, Spec.Zero ? u'0' : u' ') + Text;
}

std::u16string Convert(const ModelSpec &Spec, const ModelArgument &Argument) {
  char Digits[32];
  const uint64_t V = Argument.Integer;
  switch (Spec.Type) {
  case u'd':
  case u'i':
    std::snprintf(Digits, sizeof(Digits), "%lld",
                  Spec.Long
                      ? static_cast<long long>(V)
                      : static_cast<long long>(static_cast<int32_t>(static_cast<uint32_t>(V))));
    return Widen(Digits);
  case u'u':
    std::snprintf(Digits, sizeof(Digits), "%llu",
                  static_cast<unsigned long long>(Spec.Long ? V : static_cast<uint32_t>(V)));
    return Widen(Digits);
  case u'x':
  case u'X':
    std::snprintf(Digits, sizeof(Digits), Spec.Type == u'x' ? "%llx" : "%llX",
                  static_cast<unsigned long long>(Spec.Long ? V : static_cast<uint32_t>(V)));
    return Widen(Digits);
  case u'p':
    std::snprintf(Digits, sizeof(Digits), "%016llx",
                  static_cast<unsigned long long>(Argument.Address));
    return Widen(Digits);
  case u'c':
    return static_cast<uint16_t>(V) == 0 ? u"" : std::u16string(1, static_cast<char16_t>(V));
  default: // s, a
    return Argument.Type == Kind::Null ? u"(null)" : Argument.Text;
  }
}

// The whole text, or at least its first Limit characters.
std::u16string Model(const std::u16string &Format, const std::vector<ModelArgument> &Args,
                     size_t Limit) {
  std::u16string Out;
  size_t Next = 0;
  for (size_t I = 0; I < Format.size() && Out.size() < Limit;) {
    if (Format[I] == u'\n') {
      Out += u"\r\n";
      ++I;
    } else if (Format[I] != u'%') {
      Out += Format[I++];
    } else {
      ModelSpec Spec;
      I = ReadSpec(Format, I, Spec);
      if (Spec.Type == 0 || Spec.Type == u'%') {
        Out += u'%';
      } else {
        Out += Pad(Spec, Convert(Spec, Args[Next++]));
      }
    }
  }
  return Out;
}

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "PrintLib fuzzer: %s\n", What);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Input In(Data, Size);
  const size_t BufferSize = In.byte();
  std::u16string Format;
  std::string NarrowFormat;
  for (uint8_t Byte = In.byte(); Byte != 0; Byte = In.byte()) {
    Format.push_back(Byte);
    NarrowFormat.push_back(static_cast<char>(Byte));
  }
  Arguments Args;
  while (!In.empty() && Args.Model.size() < 16) {
    AddArgument(Args, In);
  }

  const Span<const PrintArgumentClass> Classes(Args.KitClasses.data(), Args.KitClasses.size());
  const PrintFormatError Verdict = CheckPrintFormat(Format.c_str(), Classes);
  if (Verdict != ModelCheck(Format, Args.Model)) {
    Fail("the format check and the model disagree");
  }
  if (CheckPrintFormat(NarrowFormat.c_str(), Classes) != Verdict) {
    Fail("the check reads a narrow format otherwise");
  }
  if (Verdict != PrintFormatError::None) {
    return 0; // would not have compiled
  }

  // Exactly BufferSize characters, so that AddressSanitizer sees any write past them.
  const std::unique_ptr<CHAR16[]> Buffer(BufferSize > 0 ? new CHAR16[BufferSize] : nullptr);
  const UINTN Length = UnicodeSPrintArguments(Span<CHAR16>(Buffer.get(), BufferSize),
                                              Format.c_str(), Args.Kit.data());
  if (BufferSize == 0) {
    if (Length != 0) {
      Fail("text in a buffer of no characters");
    }
    return 0;
  }
  if (Length >= BufferSize) {
    Fail("the length leaves no room for the terminator");
  }
  if (Buffer[Length] != u'\0') {
    Fail("the text is not terminated at its length");
  }
  const std::u16string Text(Buffer.get(), Length);
  if (Text.find(u'\0') != std::u16string::npos) {
    Fail("a NUL inside the text: the returned length is not where it ends");
  }

  const size_t Capacity = BufferSize - 1;
  const std::u16string Full = Model(Format, Args.Model, Capacity + 1);
  std::u16string Expected = Full.substr(0, Capacity);
  if (Full.size() > Capacity && Capacity > 0 && Full[Capacity - 1] == u'\r' &&
      Full[Capacity] == u'\n') {
    Expected.pop_back(); // never half a CR LF
  }
  if (Full.size() > Length && Length > 0 && Text.back() == u'\r' && Full[Length] == u'\n') {
    Fail("a CR LF is split at the buffer's end");
  }
  if (Text != Expected) {
    Fail("the text differs from the model's");
  }

  const std::unique_ptr<CHAR16[]> Narrow(new CHAR16[BufferSize]);
  const UINTN NarrowLength = UnicodeSPrintArguments(Span<CHAR16>(Narrow.get(), BufferSize),
                                                    NarrowFormat.c_str(), Args.Kit.data());
  if (NarrowLength != Length || std::u16string(Narrow.get(), Length) != Text ||
      Narrow[Length] != u'\0') {
    Fail("a narrow format gives other text");
  }
  return 0;
}
