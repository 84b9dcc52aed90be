// SPDX-License-Identifier: BSD-2-Clause-Patent
// The application's dump, through the whole launch against the fake
// firmware: what main finds, reads and prints, and what it makes of
// services that fail.
#include "FakeFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The whole output when no controller is found. Tests compare all printed text with it, so any
// extra line fails them.
const std::string NOT_FOUND = "Couldn't find PCIIO Protocol\r\n";

// Cuts the text at each CR LF and drops the pair. Empty text gives no lines and passes the check
// below; a tail without CR LF fails it and is left out of the result.
std::vector<std::string> SplitLines(const std::string &Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  for (size_t End; (End = Text.find("\r\n", Start)) != std::string::npos; Start = End + 2) {
    Lines.push_back(Text.substr(Start, End - Start));
  }
  // EXPECT and not ASSERT, because ASSERT returns without a value and so can't be used in a
  // function that returns one.
  EXPECT_EQ(Start, Text.size()) << "output does not end with CR LF";
  return Lines;
}

// The dump as the PCI configuration header defines it: four little-endian
// dwords a line, each as eight upper-case hex digits and a space.
std::string ExpectedDump(const fake::PciFunction &Function) {
  std::string Text;
  char Field[16];
  // 0x100 bytes make 64 dwords, hence 16 lines.
  for (UINT32 Offset = 0; Offset < 0x100; Offset += 4) {
    std::snprintf(Field, sizeof(Field), "%08X ", Function.dword(Offset));
    Text += Field;
    // The fourth dword of a line sits at offset 0x0C, 0x1C and so on, each 12 modulo 16. Its space
    // stays in front of the CR LF.
    if (Offset % 16 == 12) {
      Text += "\r\n";
    }
  }
  return Text;
}

std::string LocationLine(int Bus, int Device, int Function) {
  return "Found PCI controller Bus[" + std::to_string(Bus) + "] Dev[" + std::to_string(Device) +
         "] Fun[" + std::to_string(Function) + "]\r\n";
}

// A launch from the shell with no arguments besides the image's name.
class DumpTest : public ::testing::Test {
protected:
  // Adds no PCI function, so a test that wants a controller must add one before launch(). A
  // fixture that overrides this has to call it first.
  void SetUp() override { Firmware.installShellParameters({u"Quarnel.efi"}); }

  // The returned reference stays valid when more controllers are added, since the firmware keeps
  // each one in its own heap object.
  fake::PciFunction &addController(UINTN Bus = 0, UINTN Device = 2, UINTN Function = 0) {
    fake::PciFunction &F = Firmware.addPciFunction(0, Bus, Device, Function);
    F.fillPattern();
    return F;
  }

  // Built anew for each test. Its destructor reports calls to services the fake doesn't implement,
  // so every test here also fails on a stray call.
  fake::Firmware Firmware;
};

TEST_F(DumpTest, WithoutPciIoPrintsOneLineAndSucceeds) {
  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.outputAscii(), NOT_FOUND);
  // Text and count together show that the message goes out in a single OutputString.
  EXPECT_EQ(Firmware.outputCalls().size(), 1U);
  EXPECT_EQ(Firmware.LocateCalls, 1U);
  EXPECT_EQ(Firmware.LiveAllocations, 0U);
}

// A real capture: what `scripts/run` printed on QEMU's q35 machine with
// OVMF, where the first controller is the host bridge; the fake holds the
// registers that run showed, and nothing else.
class RealCaptureTest : public DumpTest {
protected:
  void SetUp() override {
    DumpTest::SetUp();
    // Added directly and not through addController(), whose pattern would fill the registers that
    // the capture shows as zero.
    fake::PciFunction &Bridge = Firmware.addPciFunction(0, 0, 0, 0);
    Bridge.setDword(0x00, 0x29C08086);
    Bridge.setDword(0x04, 0x00000007);
    Bridge.setDword(0x08, 0x06000000);
    // Offset 0x2C is 2 * 16 + 12, so this value ends the third line of the dump.
    Bridge.setDword(0x2C, 0x11001AF4);
    Bridge.setDword(0x3C, 0x000000FF);
    Bridge.setDword(0x50, 0x00000010);
    Bridge.setDword(0x60, 0xB0000001);
    Bridge.setDword(0x9C, 0x00380200);
  }

  // Typed out and not built with ExpectedDump(), so a mistake shared by that helper and the
  // application can't hide here.
  static constexpr const char *CAPTURE = "Found PCI controller Bus[0] Dev[0] Fun[0]\r\n"
                                         "29C08086 00000007 06000000 00000000 \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n"
                                         "00000000 00000000 00000000 11001AF4 \r\n"
                                         "00000000 00000000 00000000 000000FF \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n"
                                         "00000010 00000000 00000000 00000000 \r\n"
                                         "B0000001 00000000 00000000 00000000 \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n"
                                         "00000000 00000000 00000000 00380200 \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n"
                                         "00000000 00000000 00000000 00000000 \r\n";
};

TEST_F(RealCaptureTest, PrintsTheLocationAndTheDumpExactly) {
  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.outputAscii(), CAPTURE);
}

TEST_F(DumpTest, DumpHasSeventeenLinesOfFixedShape) {
  fake::PciFunction &Controller = addController(3, 31, 7);
  // GetLocation hands out this segment, but it must not appear in the output.
  Controller.Segment = 5;

  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  const std::vector<std::string> Lines = SplitLines(Firmware.outputAscii());
  // ASSERT stops the test here, as Lines[0] below needs at least one line.
  ASSERT_EQ(Lines.size(), 17U);
  EXPECT_EQ(Lines[0] + "\r\n", LocationLine(3, 31, 7)); // no segment, no leading zeros
  for (size_t K = 1; K < Lines.size(); ++K) {
    // Four values of eight digits and a space: 4 * 9 = 36.
    EXPECT_EQ(Lines[K].size(), 36U) << "line " << K;
    EXPECT_EQ(Lines[K].back(), ' ') << "line " << K;
  }
  EXPECT_EQ(Firmware.outputAscii(), LocationLine(3, 31, 7) + ExpectedDump(Controller));
  // One Print, so one OutputString, per message, value and line end.
  EXPECT_EQ(Firmware.outputCalls().size(), 81U);
}

TEST_F(DumpTest, ReadsTheConventionalSpaceOnlyAndWritesNothing) {
  fake::PciFunction &Controller = addController();
  Controller.setDword(0x100, 0x12345678); // extended space: must not show

  Firmware.launch();
  // The loop below indexes all 64 records, so a wrong count has to end the test first.
  ASSERT_EQ(Controller.Reads.size(), 64U);
  for (UINT32 Index = 0; Index < 64; ++Index) {
    // Pins the order as well: one dword per call, from 0x00 up to 0xFC.
    EXPECT_EQ(Controller.Reads[Index].Offset, Index * 4);
    EXPECT_EQ(Controller.Reads[Index].Width, EfiPciIoWidthUint32);
    EXPECT_EQ(Controller.Reads[Index].Count, 1U);
  }
  // Pci.Write and every other member but GetLocation and Pci.Read would be
  // on record.
  EXPECT_EQ(Firmware.Unexpected.text(), "");
  const std::string Output = Firmware.outputAscii();
  EXPECT_EQ(Output.find("12345678"), std::string::npos);
  char Last[16];
  std::snprintf(Last, sizeof(Last), "%08X \r\n", Controller.dword(0xFC));
  // The last value takes 11 characters: eight digits, a space, CR and LF.
  EXPECT_EQ(Output.substr(Output.size() - 11), Last);
}

TEST_F(DumpTest, ShowsOnlyTheFirstController) {
  fake::PciFunction &First = addController(0, 1, 0);
  fake::PciFunction &Second = addController(0, 2, 0);
  // Both controllers carry the same pattern; this makes their first values differ, so that a dump
  // of the wrong one shows.
  Second.setDword(0, 0xDEADBEEF);

  Firmware.launch();
  EXPECT_EQ(Firmware.outputAscii(), LocationLine(0, 1, 0) + ExpectedDump(First));
  // The second controller must not even be read, let alone printed.
  EXPECT_TRUE(Second.Reads.empty());
}

// The bytes 86 80 C0 29 form the little-endian dword 29C08086, which puts the device ID in the
// upper half.
TEST_F(DumpTest, FirstValueIsDeviceAboveVendor) {
  fake::PciFunction &Controller = addController();
  const UINT8 Header[] = {0x86, 0x80, 0xC0, 0x29}; // vendor 8086, device 29C0
  std::copy(std::begin(Header), std::end(Header), Controller.Config.begin());

  Firmware.launch();
  EXPECT_EQ(SplitLines(Firmware.outputAscii())[1].substr(0, 9), "29C08086 ");
}

// Shown includes the space that follows the eight digits.
struct RegisterCase {
  UINT32 Value;
  const char *Shown;
};

class RegisterValueTest : public DumpTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterValueTest, PrintsEightUpperCaseDigitsUnsigned) {
  fake::PciFunction &Controller = addController();
  Controller.setDword(0x14, GetParam().Value); // line 1, second value

  Firmware.launch();
  EXPECT_EQ(SplitLines(Firmware.outputAscii())[2].substr(9, 9), GetParam().Shown);
}

// The cases with the top bit set would turn negative if printed as signed, and 0000ABCD would lose
// its zeros without padding.
INSTANTIATE_TEST_SUITE_P(Values, RegisterValueTest,
                         ::testing::Values(RegisterCase{0x00000000, "00000000 "},
                                           RegisterCase{0xFFFFFFFF, "FFFFFFFF "},
                                           RegisterCase{0x80000000, "80000000 "},
                                           RegisterCase{0x0000ABCD, "0000ABCD "},
                                           RegisterCase{0xFEDCBA98, "FEDCBA98 "}));

// Line has no CR LF, because SplitLines() removes it.
struct LocationCase {
  UINTN Bus, Device, Function;
  const char *Line;
};

class LocationTest : public DumpTest, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(LocationTest, PrintsDecimalWithoutPadding) {
  addController(GetParam().Bus, GetParam().Device, GetParam().Function);
  Firmware.launch();
  EXPECT_EQ(SplitLines(Firmware.outputAscii())[0], GetParam().Line);
}

// 255, 31 and 7 are the highest bus, device and function numbers PCI allows; the other cases have
// one and two digits.
INSTANTIATE_TEST_SUITE_P(
    Locations, LocationTest,
    ::testing::Values(LocationCase{0, 0, 0, "Found PCI controller Bus[0] Dev[0] Fun[0]"},
                      LocationCase{255, 31, 7, "Found PCI controller Bus[255] Dev[31] Fun[7]"},
                      LocationCase{10, 9, 1, "Found PCI controller Bus[10] Dev[9] Fun[1]"}));

// A call that fails shows a defined value, whether it left its outputs as
// they were or scribbled on them.
class FailedCallTest : public DumpTest, public ::testing::WithParamInterface<bool> {};

// The parameter says whether the failing call overwrites its outputs. Either way -1 must be shown,
// and the dump must still follow.
TEST_P(FailedCallTest, GetLocationShowsMinusOne) {
  fake::PciFunction &Controller = addController();
  Controller.LocationStatus = EFI_DEVICE_ERROR;
  Controller.FailureScribbles = GetParam();

  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.outputAscii(),
            "Found PCI controller Bus[-1] Dev[-1] Fun[-1]\r\n" + ExpectedDump(Controller));
}

TEST_P(FailedCallTest, ReadsShowAllOnesAndTheDumpGoesOn) {
  fake::PciFunction &Controller = addController();
  Controller.FailingReadOffsets = {0x04, 0x40, 0xFC};
  Controller.FailureScribbles = GetParam();

  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  // A copy taken after the launch, so the expected values can be patched in without touching the
  // controller under test. It isn't registered with the firmware and serves as data only.
  fake::PciFunction Expected = Controller;
  for (UINT32 Offset : Controller.FailingReadOffsets) {
    Expected.setDword(Offset, 0xFFFFFFFF);
  }
  EXPECT_EQ(Firmware.outputAscii(), LocationLine(0, 2, 0) + ExpectedDump(Expected));
  // The fake records a read before failing it, so 64 means that no failed read was repeated or cut
  // the dump short.
  EXPECT_EQ(Controller.Reads.size(), 64U);
  EXPECT_EQ(Firmware.outputCalls().size(), 81U);
}

// Names the two runs, so a failure reads as Scribbled or Untouched and not as an index.
INSTANTIATE_TEST_SUITE_P(Outputs, FailedCallTest, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Scribbled" : "Untouched"; });

struct LocateCase {
  EFI_STATUS Status;
  bool Found;
};

class LocateStatusTest : public DumpTest, public ::testing::WithParamInterface<LocateCase> {};

// Only the error bit decides: a warning still comes with the interface.
TEST_P(LocateStatusTest, OnlyAnErrorMeansNotFound) {
  fake::PciFunction &Controller = addController();
  // Replaces only the returned status. The fake still fills in the interface, so in the error
  // cases a usable pointer is there and must be ignored.
  Firmware.LocateStatus = GetParam().Status;

  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  if (GetParam().Found) {
    EXPECT_EQ(Firmware.outputAscii(), LocationLine(0, 2, 0) + ExpectedDump(Controller));
  } else {
    EXPECT_EQ(Firmware.outputAscii(), NOT_FOUND);
    EXPECT_TRUE(Controller.Reads.empty());
  }
}

// UEFI warnings are nonzero but leave the top bit clear, while errors set it. A plain comparison
// with EFI_SUCCESS would fail the two warning cases.
INSTANTIATE_TEST_SUITE_P(
    Statuses, LocateStatusTest,
    ::testing::Values(LocateCase{EFI_SUCCESS, true}, LocateCase{EFI_WARN_UNKNOWN_GLYPH, true},
                      LocateCase{EFI_WARN_DELETE_FAILURE, true}, LocateCase{EFI_NOT_FOUND, false},
                      LocateCase{EFI_DEVICE_ERROR, false}, LocateCase{EFI_INVALID_PARAMETER, false},
                      LocateCase{EFI_UNSUPPORTED, false}));

} // namespace
