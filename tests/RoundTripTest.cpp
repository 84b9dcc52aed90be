// SPDX-License-Identifier: BSD-2-Clause-Patent
// The output format pinned from both ends: the real main prints against the
// fake firmware, decode's parser reads the console text back, and the bytes
// must be the fake's configuration space.
#include "FakeFirmware.h"

#include <Capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

// The console text as one kind of capture stores it.
struct Encoding {
  const char *Name;
  std::string (*Bytes)(const std::u16string &Text);
};
void PrintTo(const Encoding &Case, std::ostream *Out) {
  *Out << Case.Name;
}

// What the shell's '>' writes: UCS-2 little-endian after a byte-order mark.
std::string Ucs2LittleEndianWithMark(const std::u16string &Text) {
  std::string Bytes = "\xFF\xFE";
  for (char16_t Unit : Text) {
    Bytes += static_cast<char>(Unit & 0xFF);
    Bytes += static_cast<char>(Unit >> 8);
  }
  return Bytes;
}

// What '>a' writes and a serial console shows.
std::string Ascii(const std::u16string &Text) {
  return fake::Ascii(Text);
}

class RoundTripTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(RoundTripTest, DecodeReadsBackTheConfigurationSpace) {
  fake::Firmware Firmware;
  Firmware.installShellParameters({u"Quarnel.efi"});
  fake::PciFunction &Controller = Firmware.addPciFunction(0, 200, 31, 7);
  Controller.fillPattern();
  Controller.setDword(0x00, 0x29C08086);
  Controller.setDword(0xFC, 0xFFFFFFFF);
  ASSERT_EQ(Firmware.launch(), EFI_SUCCESS);

  const capture::ParseResult Result = capture::FindDumps(
      capture::CleanLines(capture::DecodeText(GetParam().Bytes(Firmware.output()))));
  EXPECT_EQ(Result.Error, "");
  ASSERT_EQ(Result.Dumps.size(), 1U);
  const capture::Dump &Dump = Result.Dumps[0];
  EXPECT_EQ(Dump.Where.Bus, 200U);
  EXPECT_EQ(Dump.Where.Device, 31U);
  EXPECT_EQ(Dump.Where.Function, 7U);
  EXPECT_EQ(Dump.location(), "c8:1f.7");
  std::array<uint8_t, 256> Conventional{};
  std::copy_n(Controller.Config.begin(), Conventional.size(), Conventional.begin());
  EXPECT_EQ(Dump.bytes(), Conventional);
}

INSTANTIATE_TEST_SUITE_P(Captures, RoundTripTest,
                         ::testing::Values(Encoding{"ShellFile", Ucs2LittleEndianWithMark},
                                           Encoding{"AsciiFileOrSerial", Ascii}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

} // namespace
