// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading a captured Quarnel run back: the text of a serial log, a terminal
// copy or a file the UEFI Shell wrote, in whatever encoding it came, and the
// dumps in it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

// The captured bytes as UTF-8 text: a UTF-16 LE or BE byte-order mark (the
// shell's '>' redirection writes UCS-2 LE with one) or a UTF-8 one is
// honoured, and UTF-16 without a mark is recognised by its zero bytes. A
// log that joins captures of several encodings is read a stretch at a time,
// each in its own; line ends stay where they were, so line numbers hold.
std::string DecodeText(const std::string &Bytes);

// The text without terminal escape sequences (CSI, the string sequences
// such as OSC, and the short ESC ones) and without NUL bytes or byte-order
// marks, one entry a line. LF, CR LF and a lone CR each end a line; CRs just
// before an LF belong to that line end (terminal logs may double them). An
// escape sequence never reaches past the end of its line.
std::vector<std::string> CleanLines(const std::string &Text);

struct Location {
  unsigned Bus = 0, Device = 0, Function = 0;
  bool operator==(const Location &) const = default;
};

// A location as lspci writes it, BB:DD.F in hexadecimal (device up to 1f,
// function up to 7), or nothing if Text is not one.
std::optional<Location> ParseLocation(std::string_view Text);

// --dump N as typed: the number, and its text for messages.
struct DumpChoice {
  size_t Number = 0;
  std::string Text;
};

// --location BB:DD.F as typed.
struct GivenLocation {
  Location Where;
  std::string Text;
};

struct Dump {
  size_t Line = 0;  // 1-based line of the location line
  size_t Input = 0; // which input it came from, when there are several
  // False when the run printed Bus[-1] Dev[-1] Fun[-1] (GetLocation failed):
  // the bytes are real, the location must come from elsewhere.
  bool LocationKnown = true;
  Location Where;
  // The PCI domain that --all gives it when locations repeat; else none,
  // which lspci reads as domain 0.
  std::optional<unsigned> Domain;
  std::array<uint32_t, 64> Values{};
  std::array<uint8_t, 256> bytes() const; // little-endian, as the registers lie
  std::string location() const;           // BB:DD.F, or DDDD:BB:DD.F with a domain
};

struct ParseResult {
  std::vector<Dump> Dumps;
  std::string Error;             // empty when every dump found is whole
  size_t NotFoundLine = 0;       // 1-based line of a run that found no PCI I/O, or 0
  size_t BrokenLocationLine = 0; // first line that names a controller but is no location line
  std::string BrokenLocation;    // that line, from "Found PCI controller" on
};

// The line of the application's that begins a dump.
constexpr std::string_view LOCATION_FORM = "Found PCI controller Bus[N] Dev[N] Fun[N]";

// Finds every dump: a location line and the 16 data lines after it. Data
// lines may have lost their trailing space; anything else about them is an
// error naming the line. Time is linear in the size of the lines.
ParseResult FindDumps(const std::vector<std::string> &Lines);

// Picks the dump to use: the only one, or the Choice-th (1-based) of
// several. Returns the dump or sets Error.
std::optional<Dump> ChooseDump(const ParseResult &Result, const std::optional<DumpChoice> &Choice,
                               std::string &Error);

// Gives Dump the location the user named, if any: one the run could not get
// is taken; one that differs from what the run printed is refused, as a
// mislabelled dump would read as another device. A dump left without a
// location sets Error asking for --location.
bool PlaceDump(Dump &Dump, const std::optional<GivenLocation> &Given, std::string &Error);

// One input's dumps, under the name its messages give it.
struct Input {
  std::string Name;
  ParseResult Result;
};

// The most runs that domains can tell apart: lspci numbers them 0 to ffff.
constexpr size_t DOMAINS = 0x10000;

// Every dump of every input, in order, for one file that `lspci -F` reads
// whole. Each must have a location of its own. Where a location comes
// twice (the same machine run twice, or the captures of several machines,
// where 00:00.0 is the rule) every dump gets a PCI domain of its own, the
// first 0000, the next 0001, so that lspci keeps them all. Messages name the
// input when there are several. Returns the dumps or sets Error.
std::optional<std::vector<Dump>> AllDumps(const std::vector<Input> &Inputs, std::string &Error);

// The dump in the text format that `lspci -F` reads.
std::string LspciDump(const Dump &Dump);

} // namespace capture
