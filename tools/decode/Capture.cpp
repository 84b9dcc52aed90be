// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Capture.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

namespace capture {

namespace {

// Turns the raw bytes of a captured console log into 256-byte PCI dumps and writes them as text
// for lspci. DecodeText yields UTF-8, CleanLines splits it into lines without terminal codes, and
// FindDumps parses those lines into a ParseResult. ChooseDump or AllDumps then takes dumps from
// that result, PlaceDump settles a location that the log left open, and LspciDump prints one dump.
// Failures travel as message text, mostly naming a one-based input line.
void AppendUtf8(std::string &Out, char32_t CodePoint) {
  if (CodePoint < 0x80) {
    Out += static_cast<char>(CodePoint);
  } else if (CodePoint < 0x800) {
    // U+00E9 shows the split: the upper bits give 0xC0 | 0x03 and the lower six give 0x80 | 0x29,
    // so the bytes are C3 A9.
    Out += static_cast<char>(0xC0 | (CodePoint >> 6));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  } else if (CodePoint < 0x10000) {
    Out += static_cast<char>(0xE0 | (CodePoint >> 12));
    Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (CodePoint >> 18));
    Out += static_cast<char>(0x80 | ((CodePoint >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  }
}

// Share of zero bytes at even and at odd positions: ASCII text in UTF-16
// has them on one side only.
std::optional<bool> LooksLikeUtf16(const std::string &Bytes) {
  size_t Even = 0;
  size_t Odd = 0;
  for (size_t I = 0; I < Bytes.size(); ++I) {
    if (Bytes[I] == '\0') {
      ++(I % 2 == 0 ? Even : Odd);
    }
  }
  const size_t Half = Bytes.size() / 2;
  if (Half == 0) {
    return std::nullopt;
  }
  // One side needs over 30% zeros and the other under 10%. For 48 00 69 00, Half is 2, Odd 2 and
  // Even 0: 20 > 6 and 0 < 2, so the text is little-endian.
  if (Odd * 10 > Half * 3 && Even * 10 < Half) {
    return false; // little-endian
  }
  if (Even * 10 > Half * 3 && Odd * 10 < Half) {
    return true; // big-endian
  }
  return std::nullopt;
}

enum class Encoding : uint8_t { Bytes, Utf16Le, Utf16Be };

bool At(const std::string &Bytes, size_t I, std::string_view What) {
  return Bytes.compare(I, What.size(), What) == 0;
}

bool IsAscii(unsigned char C) {
  return C != 0 && C < 0x80;
}

} // namespace

// A log may join captures of both kinds (cat of the shell's UCS-2 file and
// the stick's ASCII one, either way round), so the encoding is taken again
// where one can change: at a byte-order mark, which starts a joined UCS-2
// file (FF FE and FE FF are never UTF-8), and at the start of a UTF-16 line
// whose first two bytes are both ASCII, which is text joined after UCS-2
// (UCS-2 of ASCII has a zero in every unit). A UCS-2 line that starts with
// a character whose two bytes are both ASCII (a CJK one, say) is read as
// bytes up to its line end, where its LF's zero byte turns back to UTF-16.
// Bytes drop their NULs, so UCS-2 of ASCII read as bytes stays right.
std::string DecodeText(const std::string &Bytes) {
  std::string Out;
  Out.reserve(Bytes.size());
  Encoding Now = Encoding::Bytes;
  size_t I = 0;
  if (At(Bytes, 0, "\xEF\xBB\xBF")) {
    I = 3;
  } else if (!At(Bytes, 0, "\xFF\xFE") && !At(Bytes, 0, "\xFE\xFF")) {
    if (const std::optional<bool> BigEndian = LooksLikeUtf16(Bytes)) {
      Now = *BigEndian ? Encoding::Utf16Be : Encoding::Utf16Le;
    }
  }
  const size_t Size = Bytes.size();
  const auto Byte = [&](size_t K) { return static_cast<unsigned char>(Bytes[K]); };
  bool LineStart = true;
  while (I < Size) {
    // A mark where a line starts, or in the middle of one where UTF-16 of
    // ASCII follows (a file joined after one without its last line end).
    const bool Little = At(Bytes, I, "\xFF\xFE");
    if ((Little || At(Bytes, I, "\xFE\xFF")) &&
        (LineStart || (Now == Encoding::Bytes && I + 3 < Size &&
                       (Little ? IsAscii(Byte(I + 2)) && Byte(I + 3) == 0
                               : Byte(I + 2) == 0 && IsAscii(Byte(I + 3)))))) {
      Now = Little ? Encoding::Utf16Le : Encoding::Utf16Be;
      I += 2;
      LineStart = true;
      continue;
    }
    if (Now == Encoding::Bytes) {
      if (Bytes[I] == '\n' && I + 1 < Size && Bytes[I + 1] == '\0') {
        // UTF-16 LE's line end: the text goes on in UTF-16 LE.
        Out += '\n';
        I += 2;
        Now = Encoding::Utf16Le;
        LineStart = true;
        continue;
      }
      if (Bytes[I] != '\0') {
        Out += Bytes[I];
        LineStart = Bytes[I] == '\n' || Bytes[I] == '\r';
      }
      ++I;
      continue;
    }
    if (LineStart && (At(Bytes, I, "\xEF\xBB\xBF") ||
                      (I + 1 < Size && IsAscii(Byte(I)) && IsAscii(Byte(I + 1))))) {
      Now = Encoding::Bytes;
      continue;
    }
    if (I + 1 >= Size) {
      break; // half a unit at the end
    }
    const bool Big = Now == Encoding::Utf16Be;
    const auto Unit = [&](size_t K) {
      return static_cast<char32_t>(Byte(K + (Big ? 0 : 1)) << 8 | Byte(K + (Big ? 1 : 0)));
    };
    char32_t CodePoint = Unit(I);
    I += 2;
    if (CodePoint >= 0xD800 && CodePoint <= 0xDBFF && I + 1 < Size) {
      const char32_t Low = Unit(I);
      if (Low >= 0xDC00 && Low <= 0xDFFF) {
        CodePoint = 0x10000 + ((CodePoint - 0xD800) << 10) + (Low - 0xDC00);
        I += 2;
      }
    }
    if (CodePoint >= 0xD800 && CodePoint <= 0xDFFF) {
      CodePoint = 0xFFFD;
    }
    AppendUtf8(Out, CodePoint);
    LineStart = CodePoint == '\n' || CodePoint == '\r';
  }
  return Out;
}

namespace {

// Where the escape sequence that starts with the ESC at At ends. A sequence
// is CSI (ESC [, parameters, intermediates, a final byte), a string (OSC,
// DCS, SOS, PM, APC) up to BEL or ESC \, or ESC, intermediates and a final
// byte. One cut short ends before the first byte that does not fit it, so a
// line end is never part of one.
size_t EscapeEnd(std::string_view Text, size_t At) {
  // The result is always greater than At, even for an ESC that ends the text, so the loop in
  // CleanLines always advances.
  const size_t Size = Text.size();
  auto In = [&](size_t I, char Low, char High) {
    return I < Size && Text[I] >= Low && Text[I] <= High;
  };
  size_t I = At + 1;
  if (I >= Size) {
    return I;
  }
  const char Kind = Text[I];
  if (Kind == '[') {
    for (++I; In(I, 0x30, 0x3F); ++I) {
    }
    for (; In(I, 0x20, 0x2F); ++I) {
    }
    return In(I, 0x40, 0x7E) ? I + 1 : I;
  }
  if (Kind == ']' || Kind == 'P' || Kind == 'X' || Kind == '^' || Kind == '_') {
    for (++I;
         I < Size && Text[I] != '\a' && Text[I] != '\x1b' && Text[I] != '\r' && Text[I] != '\n';
         ++I) {
    }
    if (I < Size && Text[I] == '\a') {
      return I + 1;
    }
    // An ESC without a backslash after it is not consumed, so CleanLines treats it as the start of
    // another sequence.
    return I + 1 < Size && Text[I] == '\x1b' && Text[I + 1] == '\\' ? I + 2 : I;
  }
  for (; In(I, 0x20, 0x2F); ++I) {
  }
  return In(I, 0x30, 0x7E) ? I + 1 : I;
}

} // namespace

// The last element of Lines is the line being built, so text on both sides of a removed sequence,
// mark or NUL joins up on one line. Empty input gives no lines.
std::vector<std::string> CleanLines(const std::string &Text) {
  constexpr std::string_view MARK = "\xEF\xBB\xBF"; // U+FEFF, as a joined file may hold
  const std::string_view View = Text;
  std::vector<std::string> Lines;
  // An upper bound: no line is added without a CR or LF of its own, so the vector does not grow
  // again.
  Lines.reserve(1 + static_cast<size_t>(std::count(View.begin(), View.end(), '\n') +
                                        std::count(View.begin(), View.end(), '\r')));
  Lines.emplace_back();
  size_t I = 0;
  while (I < View.size()) {
    const char C = View[I];
    if (C == '\r' || C == '\n') {
      size_t End = I;
      // CRs before an LF belong to one line end: "a\r\r\nb" is two lines, while "a\r\rb" is three,
      // the middle one empty.
      while (End < View.size() && View[End] == '\r') {
        ++End;
      }
      if (End < View.size() && View[End] == '\n') {
        Lines.emplace_back();
        I = End + 1;
      } else { // lone CRs: each ends a line
        Lines.resize(Lines.size() + (End - I));
        I = End;
      }
    } else if (C == '\x1b') {
      I = EscapeEnd(View, I);
    } else if (View.substr(I, MARK.size()) == MARK) {
      I += MARK.size();
    } else {
      if (C != '\0') {
        Lines.back() += C;
      }
      ++I;
    }
  }
  // A final line end opens a line that holds nothing. Only that one is removed; earlier empty
  // lines stay, which keeps line numbers right.
  if (Lines.back().empty()) {
    Lines.pop_back();
  }
  return Lines;
}

// Stores each value lowest byte first, whatever the host's byte order: 0x12348086 becomes 86 80 34
// 12.
std::array<uint8_t, 256> Dump::bytes() const {
  std::array<uint8_t, 256> Bytes{};
  for (size_t I = 0; I < Values.size(); ++I) {
    for (size_t B = 0; B < 4; ++B) {
      Bytes[I * 4 + B] = static_cast<uint8_t>(Values[I] >> (8 * B));
    }
  }
  return Bytes;
}

std::string Dump::location() const {
  char Text[24];
  if (Domain) {
    std::snprintf(Text, sizeof(Text), "%04x:%02x:%02x.%x", *Domain, Where.Bus, Where.Device,
                  Where.Function);
  } else {
    std::snprintf(Text, sizeof(Text), "%02x:%02x.%x", Where.Bus, Where.Device, Where.Function);
  }
  return Text;
}

namespace {

constexpr std::string_view LOCATION_START = "Found PCI controller Bus[";
constexpr size_t SHOWN_BYTES = 40; // of a long token or number in a message

// A fixed ASCII set: unlike std::isspace it depends on no locale and accepts negative char values.
bool IsSpace(char C) {
  return C == ' ' || C == '\t' || C == '\v' || C == '\f' || C == '\r' || C == '\n';
}

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

// Text for a message: control bytes as \xNN, and only the start of long
// text (cut at a character boundary), marked with "...".
std::string Shown(std::string_view Text) {
  size_t Length = Text.size();
  if (Length > SHOWN_BYTES) {
    Length = SHOWN_BYTES;
    // Text[Length] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
    // back, so a three-byte character at bytes 39 to 41 moves the cut from 40 to 39.
    while (Length > 0 && (static_cast<unsigned char>(Text[Length]) & 0xC0) == 0x80) {
      --Length;
    }
  }
  std::string Out;
  for (const char C : Text.substr(0, Length)) {
    // As unsigned char, bytes from 0x80 up do not compare as negative, so UTF-8 text is copied and
    // not escaped.
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte < 0x20 || Byte == 0x7F) {
      char Escape[8];
      std::snprintf(Escape, sizeof(Escape), "\\x%02X", Byte);
      Out += Escape;
    } else {
      Out += C;
    }
  }
  return Length < Text.size() ? Out + "..." : Out;
}

// A quoted token; a long one with its length.
std::string Quoted(std::string_view Text) {
  // Appended, not concatenated: GCC 12's -Wrestrict misreads the latter.
  std::string Quote = "'";
  Quote += Shown(Text);
  Quote += '\'';
  return Text.size() > SHOWN_BYTES ? Quote + " (" + std::to_string(Text.size()) + " bytes)" : Quote;
}

// One number of a location line as printed ("-?[0-9]+"), and whether it is
// within 0..Max. Digits past the fourth cannot bring it back in range.
struct Field {
  // A view into the parsed line, so it must not outlive that line's string.
  std::string_view Text;
  unsigned Value = 0;
  // Text must not be empty, which ReadField ensures. A minus sign is accepted only before zero.
  bool inRange(unsigned Max) const {
    const bool Negative = Text.front() == '-';
    return Value <= Max && (!Negative || Value == 0);
  }
};

// Reads a field and the text that must follow it from Line at At.
bool ReadField(std::string_view Line, size_t &At, std::string_view Then, Field &Out) {
  // On failure Out is unchanged, but At may already have moved; FindLocation sets At afresh for
  // each attempt.
  const size_t Start = At;
  if (At < Line.size() && Line[At] == '-') {
    ++At;
  }
  const size_t Digits = At;
  unsigned Value = 0;
  for (; At < Line.size() && IsDigit(Line[At]); ++At) {
    // Past 1000 further digits are ignored, so Value cannot overflow: 12345 stays at 1234, still
    // above every allowed maximum. Leading zeros do no harm, as 0007 is 7.
    Value = Value > 1000 ? Value : Value * 10 + static_cast<unsigned>(Line[At] - '0');
  }
  if (At == Digits || Line.substr(At, Then.size()) != Then) {
    return false;
  }
  Out.Text = Line.substr(Start, At - Start);
  Out.Value = Value;
  At += Then.size();
  return true;
}

// The three fields of the first location line in Line, if it holds one.
bool FindLocation(std::string_view Line, std::array<Field, 3> &Fields) {
  // After a start whose fields do not fit, the search goes on, so a complete location later in the
  // same line is still found. When this returns false, Fields may hold parts of a failed attempt.
  for (size_t Pos = Line.find(LOCATION_START); Pos != std::string_view::npos;
       Pos = Line.find(LOCATION_START, Pos + 1)) {
    size_t At = Pos + LOCATION_START.size();
    if (ReadField(Line, At, "] Dev[", Fields[0]) && ReadField(Line, At, "] Fun[", Fields[1]) &&
        ReadField(Line, At, "]", Fields[2])) {
      return true;
    }
  }
  return false;
}

// Splits Line at white space: the count of tokens and the first four.
size_t Tokens(std::string_view Line, std::array<std::string_view, 4> &First) {
  size_t Count = 0;
  size_t I = 0;
  while (I < Line.size()) {
    for (; I < Line.size() && IsSpace(Line[I]); ++I) {
    }
    const size_t Start = I;
    for (; I < Line.size() && !IsSpace(Line[I]); ++I) {
    }
    if (I > Start) {
      // Tokens past the fourth are counted but not stored, so the caller can report the true
      // number. Entries beyond the count keep their old content.
      if (Count < First.size()) {
        First[Count] = Line.substr(Start, I - Start);
      }
      ++Count;
    }
  }
  return Count;
}

// A hexadecimal digit of either case.
std::optional<unsigned> HexDigit(char C) {
  if (IsDigit(C)) {
    return static_cast<unsigned>(C - '0');
  }
  if (C >= 'A' && C <= 'F') {
    return static_cast<unsigned>(C - 'A' + 10);
  }
  if (C >= 'a' && C <= 'f') {
    return static_cast<unsigned>(C - 'a' + 10);
  }
  return std::nullopt;
}

std::optional<uint32_t> Hex8(std::string_view Token) {
  if (Token.size() != 8) {
    return std::nullopt;
  }
  uint32_t Value = 0;
  for (const char C : Token) {
    const std::optional<unsigned> Digit = HexDigit(C);
    if (!Digit) {
      return std::nullopt;
    }
    Value = Value << 4 | *Digit;
  }
  return Value;
}

std::string Plural(size_t Count, const char *One, const char *Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

} // namespace

ParseResult FindDumps(const std::vector<std::string> &Lines) {
  ParseResult Result;
  auto Fail = [&](size_t Line, const std::string &What) {
    Result.Error = "line " + std::to_string(Line) + ": " + What;
    return Result;
  };
  std::array<Field, 3> Fields;
  for (size_t I = 0; I < Lines.size(); ++I) {
    if (!FindLocation(Lines[I], Fields)) {
      if (Result.NotFoundLine == 0 &&
          Lines[I].find("Couldn't find PCIIO Protocol") != std::string::npos) {
        Result.NotFoundLine = I + 1;
      }
      const size_t Named = Lines[I].find("Found PCI controller");
      if (Result.BrokenLocationLine == 0 && Named != std::string::npos) {
        Result.BrokenLocationLine = I + 1;
        Result.BrokenLocation = Lines[I].substr(Named);
      }
      continue;
    }
    Dump D;
    D.Line = I + 1;
    if (Fields[0].Text == "-1" && Fields[1].Text == "-1" && Fields[2].Text == "-1") {
      D.LocationKnown = false;
    } else if (!Fields[0].inRange(255) || !Fields[1].inRange(31) || !Fields[2].inRange(7)) {
      // The application marks a failed GetLocation with all three at -1;
      // a line with only some is no mark of it, and no location either.
      const bool SomeUnknown =
          Fields[0].Text == "-1" || Fields[1].Text == "-1" || Fields[2].Text == "-1";
      return Fail(D.Line, "the location Bus[" + Shown(Fields[0].Text) + "] Dev[" +
                              Shown(Fields[1].Text) + "] Fun[" + Shown(Fields[2].Text) +
                              "] is not a PCI location" +
                              (SomeUnknown ? ", nor the mark of a run that could not get its "
                                             "location (Bus[-1] Dev[-1] Fun[-1])"
                                           : ""));
    } else {
      D.Where = Location{Fields[0].Value, Fields[1].Value, Fields[2].Value};
    }
    for (size_t K = 0; K < 16; ++K) {
      const size_t At = I + 1 + K;
      std::array<Field, 3> Next;
      if (At >= Lines.size() || FindLocation(Lines[At], Next)) {
        return Fail(D.Line, "the dump ends after " + std::to_string(K) + " of 16 data lines");
      }
      std::array<std::string_view, 4> Values;
      const size_t Count = Tokens(Lines[At], Values);
      if (Count != 4) {
        return Fail(At + 1, "data line " + std::to_string(K + 1) + " of the dump at line " +
                                std::to_string(D.Line) + " has " +
                                Plural(Count, "value", "values") + ", expected 4");
      }
      for (size_t V = 0; V < 4; ++V) {
        const std::optional<uint32_t> Value = Hex8(Values[V]);
        if (!Value) {
          return Fail(At + 1, Quoted(Values[V]) + " is not an 8-digit hexadecimal value");
        }
        D.Values[K * 4 + V] = *Value;
      }
    }
    Result.Dumps.push_back(D);
    I += 16;
  }
  return Result;
}

namespace {

// Why Result has no dump to give, in Error; false if it has one.
bool NoDump(const ParseResult &Result, std::string &Error) {
  // This comes first because Dumps may hold complete dumps from before the fault, and these must
  // not be given out.
  if (!Result.Error.empty()) {
    Error = Result.Error;
    return true;
  }
  if (Result.Dumps.empty()) {
    if (Result.NotFoundLine != 0) {
      Error = "line " + std::to_string(Result.NotFoundLine) +
              ": the run found no PCI I/O protocol, so there is no dump";
    } else if (Result.BrokenLocationLine != 0) {
      Error = "line " + std::to_string(Result.BrokenLocationLine) + ": " +
              Quoted(Result.BrokenLocation) + " is not a location line (" +
              std::string(LOCATION_FORM) + ")";
    } else {
      Error = "no 'Found PCI controller' line in the input";
    }
    return true;
  }
  return false;
}

std::string ShownLocation(const Dump &D) {
  return D.LocationKnown ? D.location() : "location unknown";
}

} // namespace

std::optional<Dump> ChooseDump(const ParseResult &Result, const std::optional<DumpChoice> &Choice,
                               std::string &Error) {
  if (NoDump(Result, Error)) {
    return std::nullopt;
  }
  const size_t Count = Result.Dumps.size();
  if (Choice) {
    if (Choice->Number < 1 || Choice->Number > Count) {
      Error = "--dump " + Choice->Text + ": the input has " + Plural(Count, "dump", "dumps");
      return std::nullopt;
    }
    return Result.Dumps[Choice->Number - 1];
  }
  if (Count > 1) {
    Error = std::to_string(Count) + " dumps in the input; choose one with --dump N, or --all:";
    for (size_t I = 0; I < Count; ++I) {
      Error += "\n  " + std::to_string(I + 1) + ": line " + std::to_string(Result.Dumps[I].Line) +
               ", " + ShownLocation(Result.Dumps[I]);
    }
    return std::nullopt;
  }
  return Result.Dumps[0];
}

std::optional<Location> ParseLocation(std::string_view Text) {
  if (Text.size() != 7 || Text[2] != ':' || Text[5] != '.') {
    return std::nullopt;
  }
  constexpr size_t DigitAt[] = {0, 1, 3, 4, 6};
  unsigned Values[std::size(DigitAt)] = {};
  for (size_t I = 0; I < std::size(DigitAt); ++I) {
    const std::optional<unsigned> Value = HexDigit(Text[DigitAt[I]]);
    if (!Value) {
      return std::nullopt;
    }
    Values[I] = *Value;
  }
  const Location Where{Values[0] << 4 | Values[1], Values[2] << 4 | Values[3], Values[4]};
  if (Where.Device > 31 || Where.Function > 7) {
    return std::nullopt;
  }
  return Where;
}

bool PlaceDump(Dump &D, const std::optional<GivenLocation> &Given, std::string &Error) {
  const std::string Line = "line " + std::to_string(D.Line) + ": ";
  if (!Given) {
    if (!D.LocationKnown) {
      Error = Line + "the run could not get its location (Bus[-1] Dev[-1] Fun[-1]); " +
              "name it with --location BB:DD.F";
      return false;
    }
    return true;
  }
  if (D.LocationKnown && D.Where != Given->Where) {
    Error = Line + "the run found " + D.location() + ", not --location " + Given->Text;
    return false;
  }
  D.Where = Given->Where;
  D.LocationKnown = true;
  return true;
}

std::optional<std::vector<Dump>> AllDumps(const std::vector<Input> &Inputs, std::string &Error) {
  std::vector<Dump> Dumps;
  // The locations seen, by their 16-bit routing ID.
  std::vector<bool> Seen(size_t{1} << 16, false);
  bool Repeats = false;
  for (size_t N = 0; N < Inputs.size(); ++N) {
    const std::string Name = Inputs.size() > 1 ? Inputs[N].Name + ": " : "";
    if (NoDump(Inputs[N].Result, Error)) {
      Error.insert(0, Name);
      return std::nullopt;
    }
    const std::vector<Dump> &Found = Inputs[N].Result.Dumps;
    for (size_t I = 0; I < Found.size(); ++I) {
      const Dump &D = Found[I];
      if (!D.LocationKnown) {
        Error = Name + "line " + std::to_string(D.Line) +
                ": the run could not get its location (Bus[-1] Dev[-1] Fun[-1]); decode " +
                (Name.empty() ? "it" : Inputs[N].Name) + " alone with --dump " +
                std::to_string(I + 1) + " --location BB:DD.F";
        return std::nullopt;
      }
      const size_t Id = D.Where.Bus << 8 | D.Where.Device << 3 | D.Where.Function;
      Repeats = Repeats || Seen[Id];
      Seen[Id] = true;
      Dumps.push_back(D);
      Dumps.back().Input = N;
    }
  }
  if (Repeats && Dumps.size() > DOMAINS) {
    Error = std::to_string(Dumps.size()) + " runs whose locations repeat: more than the " +
            std::to_string(DOMAINS) + " PCI domains that can tell them apart";
    return std::nullopt;
  }
  for (size_t I = 0; Repeats && I < Dumps.size(); ++I) {
    Dumps[I].Domain = static_cast<unsigned>(I);
  }
  return Dumps;
}

// Writes a line that starts with the location, then 16 rows of 16 bytes, each led by its
// hexadecimal offset, from 00: to f0:. It does not look at LocationKnown, so an unknown location
// has to be settled with PlaceDump first.
std::string LspciDump(const Dump &D) {
  std::string Text = D.location() + " Quarnel capture\n";
  const std::array<uint8_t, 256> Bytes = D.bytes();
  char Field[8];
  for (size_t Row = 0; Row < 16; ++Row) {
    std::snprintf(Field, sizeof(Field), "%02zx:", Row * 16);
    Text += Field;
    for (size_t B = 0; B < 16; ++B) {
      std::snprintf(Field, sizeof(Field), " %02x", Bytes[Row * 16 + B]);
      Text += Field;
    }
    Text += '\n';
  }
  return Text;
}

} // namespace capture
