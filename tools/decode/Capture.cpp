#include "Capture.h"

#include <cstdio>
#include <regex>

namespace capture {

namespace {

void AppendUtf8(std::string &Out, char32_t CodePoint) {
  if (CodePoint < 0x80) {
    Out += static_cast<char>(CodePoint);
  } else if (CodePoint < 0x800) {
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

std::string FromUtf16(const std::string &Bytes, size_t Start, bool BigEndian) {
  std::string Out;
  auto Unit = [&](size_t At) -> char32_t {
    const auto Hi = static_cast<unsigned char>(Bytes[At + (BigEndian ? 0 : 1)]);
    const auto Lo = static_cast<unsigned char>(Bytes[At + (BigEndian ? 1 : 0)]);
    return static_cast<char32_t>(Hi << 8 | Lo);
  };
  for (size_t At = Start; At + 1 < Bytes.size(); At += 2) {
    char32_t CodePoint = Unit(At);
    if (CodePoint >= 0xD800 && CodePoint <= 0xDBFF && At + 3 < Bytes.size()) {
      const char32_t Low = Unit(At + 2);
      if (Low >= 0xDC00 && Low <= 0xDFFF) {
        CodePoint = 0x10000 + ((CodePoint - 0xD800) << 10) + (Low - 0xDC00);
        At += 2;
      }
    }
    if (CodePoint >= 0xD800 && CodePoint <= 0xDFFF) {
      CodePoint = 0xFFFD;
    }
    AppendUtf8(Out, CodePoint);
  }
  return Out;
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
  if (Odd * 10 > Half * 3 && Even * 10 < Half) {
    return false; // little-endian
  }
  if (Even * 10 > Half * 3 && Odd * 10 < Half) {
    return true; // big-endian
  }
  return std::nullopt;
}

} // namespace

std::string DecodeText(const std::string &Bytes) {
  if (Bytes.rfind("\xFF\xFE", 0) == 0) {
    return FromUtf16(Bytes, 2, false);
  }
  if (Bytes.rfind("\xFE\xFF", 0) == 0) {
    return FromUtf16(Bytes, 2, true);
  }
  if (Bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
    return Bytes.substr(3);
  }
  if (const std::optional<bool> BigEndian = LooksLikeUtf16(Bytes)) {
    return FromUtf16(Bytes, 0, *BigEndian);
  }
  return Bytes;
}

std::vector<std::string> CleanLines(const std::string &Text) {
  std::vector<std::string> Lines(1);
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C == '\x1b' && I + 1 < Text.size()) {
      const char Kind = Text[I + 1];
      size_t End = I + 2;
      if (Kind == '[') { // CSI: parameters, then a final byte @..~
        while (End < Text.size() && (Text[End] < 0x40 || Text[End] > 0x7E)) {
          ++End;
        }
      } else if (Kind == ']') { // OSC: up to BEL or ESC backslash
        while (End < Text.size() && Text[End] != '\a' &&
               !(Text[End] == '\x1b' && End + 1 < Text.size() && Text[End + 1] == '\\')) {
          ++End;
        }
        End += End < Text.size() && Text[End] == '\x1b' ? 1 : 0;
      } else {
        End = I + 1;
      }
      I = End < Text.size() ? End : Text.size();
      continue;
    }
    if (C == '\n') {
      Lines.emplace_back();
    } else if (C != '\r' && C != '\0') {
      Lines.back() += C;
    }
  }
  if (Lines.back().empty()) {
    Lines.pop_back();
  }
  return Lines;
}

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
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%02x:%02x.%x", Bus, Device, Function);
  return Text;
}

ParseResult FindDumps(const std::vector<std::string> &Lines) {
  static const std::regex Location(
      R"(Found PCI controller Bus\[(-?\d+)\] Dev\[(-?\d+)\] Fun\[(-?\d+)\])");
  static const std::regex Token(R"(\S+)");
  static const std::regex Hex8(R"([0-9A-Fa-f]{8})");
  ParseResult Result;
  auto Fail = [&](size_t Line, const std::string &What) {
    Result.Error = "line " + std::to_string(Line) + ": " + What;
    return Result;
  };
  for (size_t I = 0; I < Lines.size(); ++I) {
    std::smatch Match;
    if (!std::regex_search(Lines[I], Match, Location)) {
      if (Result.NotFoundLine == 0 &&
          Lines[I].find("Couldn't find PCIIO Protocol") != std::string::npos) {
        Result.NotFoundLine = I + 1;
      }
      continue;
    }
    Dump D;
    D.Line = I + 1;
    const long Bus = std::stol(Match[1]);
    const long Device = std::stol(Match[2]);
    const long Function = std::stol(Match[3]);
    if (Bus < 0 || Bus > 255 || Device < 0 || Device > 31 || Function < 0 || Function > 7) {
      return Fail(D.Line, "the location Bus[" + Match[1].str() + "] Dev[" + Match[2].str() +
                              "] Fun[" + Match[3].str() + "] is not a PCI location");
    }
    D.Bus = static_cast<unsigned>(Bus);
    D.Device = static_cast<unsigned>(Device);
    D.Function = static_cast<unsigned>(Function);
    for (size_t K = 0; K < 16; ++K) {
      const size_t At = I + 1 + K;
      if (At >= Lines.size()) {
        return Fail(D.Line, "the dump ends after " + std::to_string(K) + " of 16 data lines");
      }
      const std::string &Line = Lines[At];
      std::vector<std::string> Values;
      for (auto It = std::sregex_iterator(Line.begin(), Line.end(), Token);
           It != std::sregex_iterator(); ++It) {
        Values.push_back(It->str());
      }
      if (Values.size() != 4) {
        return Fail(At + 1, "data line " + std::to_string(K + 1) + " of the dump at line " +
                                std::to_string(D.Line) + " has " + std::to_string(Values.size()) +
                                " values, expected 4");
      }
      for (size_t V = 0; V < 4; ++V) {
        if (!std::regex_match(Values[V], Hex8)) {
          return Fail(At + 1, "'" + Values[V] + "' is not an 8-digit hexadecimal value");
        }
        D.Values[K * 4 + V] = static_cast<uint32_t>(std::stoul(Values[V], nullptr, 16));
      }
    }
    Result.Dumps.push_back(D);
    I += 16;
  }
  return Result;
}

std::optional<Dump> ChooseDump(const ParseResult &Result, std::optional<size_t> Choice,
                               std::string &Error) {
  if (!Result.Error.empty()) {
    Error = Result.Error;
    return std::nullopt;
  }
  const size_t Count = Result.Dumps.size();
  if (Count == 0) {
    Error = Result.NotFoundLine != 0
                ? "line " + std::to_string(Result.NotFoundLine) +
                      ": the run found no PCI I/O protocol, so there is no dump"
                : "no 'Found PCI controller' line in the input";
    return std::nullopt;
  }
  if (Choice) {
    if (*Choice < 1 || *Choice > Count) {
      Error = "--dump " + std::to_string(*Choice) + ": the input has " + std::to_string(Count) +
              (Count == 1 ? " dump" : " dumps");
      return std::nullopt;
    }
    return Result.Dumps[*Choice - 1];
  }
  if (Count > 1) {
    Error = std::to_string(Count) + " dumps in the input; choose one with --dump N:";
    for (size_t I = 0; I < Count; ++I) {
      Error += "\n  " + std::to_string(I + 1) + ": line " + std::to_string(Result.Dumps[I].Line) +
               ", " + Result.Dumps[I].location();
    }
    return std::nullopt;
  }
  return Result.Dumps[0];
}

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
