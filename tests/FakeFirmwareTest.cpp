// SPDX-License-Identifier: BSD-2-Clause-Patent
// The fake firmware's own promises: a call no test asked for answers
// EFI_UNSUPPORTED, is on record with its arguments and fails the test, and
// the kit's globals point at a fake only while a launch runs.
#include "FakeFirmware.h"

#include <Library/UefiApplicationEntryPoint.h>
#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Provokes calls that no test asked for and checks both halves of the fake's reaction: the status
// it returns and the text it records. The parameterized cases each make one call through a
// function table of a fresh fake, then empty the record with take(), because a fake destroyed with
// calls on record fails the running test. Two later tests leave the record filled on purpose and
// catch that failure. The KitGlobals tests then look at gImageHandle, gST and gBS around a launch;
// these are shared by the whole process, so a test that left them set would upset the ones after
// it.
struct UnexpectedCase {
  const char *Name;
  EFI_STATUS (*Call)(fake::Firmware &Firmware, EFI_PCI_IO_PROTOCOL &PciIo);
  EFI_STATUS Answer;
  const char *Recorded;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// UnexpectedCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const UnexpectedCase &Case, std::ostream *Out) {
  *Out << Case.Recorded;
}

class UnexpectedCallTest : public ::testing::TestWithParam<UnexpectedCase> {};

TEST_P(UnexpectedCallTest, AnswersAndIsOnRecordWithItsArguments) {
  fake::Firmware Firmware;
  // The fake owns the function. Its location, segment 0, bus 0, device 2, function 0, is what the
  // PCI cases expect to read back as PciIo(0:0:2.0).
  fake::PciFunction &Function = Firmware.addPciFunction(0, 0, 2, 0);

  EXPECT_EQ(GetParam().Call(Firmware, Function.Protocol), GetParam().Answer);
  // Taken before the assertions: a failed ASSERT returns at once, and a record still filled would
  // add a second failure from the fake's destructor.
  const std::vector<fake::Call> Calls = Firmware.Unexpected.take();
  // Exactly one call, neither lost nor recorded twice; it must be an ASSERT because the next line
  // indexes the vector.
  ASSERT_EQ(Calls.size(), 1U);
  EXPECT_EQ(Calls[0].text(), GetParam().Recorded);
}

// A named object, since the services take the GUID by pointer; at namespace scope the lambdas
// below can use it without a capture.
constexpr EFI_GUID PCI_IO = gEfiPciIoProtocolGuid;
// A macro, so that it joins the string literals around it; it has to spell the same GUID as
// PCI_IO.
#define PCI_IO_TEXT "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"

// The lambdas capture nothing, which lets them convert to the plain function pointer in Call. The
// last argument turns Name into the test's suffix, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Members, UnexpectedCallTest,
    ::testing::Values(
        UnexpectedCase{
            "Stall",
            [](fake::Firmware &F, EFI_PCI_IO_PROTOCOL &) { return F.BootServices.Stall(1000); },
            EFI_UNSUPPORTED, "BootServices.Stall(1000)"},
        UnexpectedCase{
            "RaiseTPL",
            [](fake::Firmware &F, EFI_PCI_IO_PROTOCOL &) { return F.BootServices.RaiseTPL(31); },
            EFI_UNSUPPORTED, "BootServices.RaiseTPL(31)"},
        UnexpectedCase{"HandleProtocol",
                       [](fake::Firmware &F, EFI_PCI_IO_PROTOCOL &) {
                         return F.BootServices.HandleProtocol(nullptr, &PCI_IO, nullptr);
                       },
                       EFI_UNSUPPORTED, "BootServices.HandleProtocol(null, " PCI_IO_TEXT ", null)"},
        UnexpectedCase{"LocateHandleBuffer",
                       [](fake::Firmware &F, EFI_PCI_IO_PROTOCOL &) {
                         // ByProtocol is the third enumerator, counted from 0, hence the 2 in the
                         // record.
                         return F.BootServices.LocateHandleBuffer(ByProtocol, &PCI_IO, nullptr,
                                                                  nullptr, nullptr);
                       },
                       EFI_UNSUPPORTED,
                       "BootServices.LocateHandleBuffer(2, " PCI_IO_TEXT ", null, null, null)"},
        UnexpectedCase{"InstallMultipleProtocolInterfaces",
                       [](fake::Firmware &F, EFI_PCI_IO_PROTOCOL &) {
                         // A variadic member: the record shows the one named parameter and an
                         // ellipsis for the rest.
                         return F.BootServices.InstallMultipleProtocolInterfaces(nullptr, &PCI_IO,
                                                                                 nullptr, nullptr);
                       },
                       EFI_UNSUPPORTED,
                       "BootServices.InstallMultipleProtocolInterfaces(null, ...)"},
        // OpenProtocol is the fake's, but only as the kit uses it.
        UnexpectedCase{"OpenProtocolByDriver",
                       [](fake::Firmware &F, EFI_PCI_IO_PROTOCOL &) {
                         // EFI_OPEN_PROTOCOL_BY_DRIVER is 0x10, recorded as 16. This case is why
                         // Answer is a field: the others expect EFI_UNSUPPORTED.
                         return F.BootServices.OpenProtocol(nullptr, &PCI_IO, nullptr, nullptr,
                                                            nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER);
                       },
                       EFI_INVALID_PARAMETER,
                       "BootServices.OpenProtocol(null, " PCI_IO_TEXT ", null, null, null, 16)"},
        UnexpectedCase{"ClearScreen",
                       [](fake::Firmware &F, EFI_PCI_IO_PROTOCOL &) {
                         // The console is recorded by name and not by address, which keeps the
                         // expected text the same from run to run.
                         return F.ConOut.ClearScreen(&F.ConOut);
                       },
                       EFI_UNSUPPORTED, "ConOut.ClearScreen(ConOut)"},
        UnexpectedCase{"TestString",
                       [](fake::Firmware &F, EFI_PCI_IO_PROTOCOL &) {
                         // An array and not a literal, because TestString takes a pointer to
                         // non-const CHAR16.
                         CHAR16 Text[] = u"abc";
                         return F.ConOut.TestString(&F.ConOut, Text);
                       },
                       EFI_UNSUPPORTED, "ConOut.TestString(ConOut, u\"abc\")"},
        UnexpectedCase{"SetAttribute",
                       [](fake::Firmware &F, EFI_PCI_IO_PROTOCOL &) {
                         return F.ConOut.SetAttribute(&F.ConOut, 0x1F);
                       },
                       EFI_UNSUPPORTED, "ConOut.SetAttribute(ConOut, 31)"},
        UnexpectedCase{"PciWrite",
                       [](fake::Firmware &, EFI_PCI_IO_PROTOCOL &P) {
                         return P.Pci.Write(&P, EfiPciIoWidthUint32, 0x10, 1, nullptr);
                       },
                       EFI_UNSUPPORTED, "PciIo.Pci.Write(PciIo(0:0:2.0), 2, 16, 1, null)"},
        UnexpectedCase{"MemRead",
                       [](fake::Firmware &, EFI_PCI_IO_PROTOCOL &P) {
                         return P.Mem.Read(&P, EfiPciIoWidthUint8, 0, 0x40, 4, nullptr);
                       },
                       EFI_UNSUPPORTED, "PciIo.Mem.Read(PciIo(0:0:2.0), 0, 0, 64, 4, null)"},
        UnexpectedCase{"Attributes",
                       [](fake::Firmware &, EFI_PCI_IO_PROTOCOL &P) {
                         return P.Attributes(&P, EfiPciIoAttributeOperationEnable, 7, nullptr);
                       },
                       EFI_UNSUPPORTED, "PciIo.Attributes(PciIo(0:0:2.0), 2, 7, null)"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Services without a result cannot answer, but they are on record.
TEST(UnexpectedCallRecordTest, ServicesWithoutAResultAreRecordedToo) {
  fake::Firmware Firmware;
  Firmware.BootServices.RestoreTPL(4);
  Firmware.BootServices.SetMem(nullptr, 0, 0xAA);
  // The record keeps the order of the calls and writes numbers in decimal: 0xAA becomes 170.
  EXPECT_EQ(Firmware.Unexpected.text(), "BootServices.RestoreTPL(4)\n"
                                        "BootServices.SetMem(null, 0, 170)\n");
  // The result is dropped; the call only empties the record so that this test can pass.
  Firmware.Unexpected.take();
}

// The fake's end is where a test that made such a call fails, whether the
// call came from the image or from the test.
TEST(UnexpectedCallRecordTest, AnUnexpectedCallFailsTheTest) {
  // The fake lives and dies inside the statement, so its destructor reports while the macro is
  // listening. The macro wants exactly one failure, containing the given text.
  EXPECT_NONFATAL_FAILURE(
      {
        fake::Firmware Firmware;
        Firmware.BootServices.Stall(1000);
      },
      "BootServices.Stall(1000)");
}

// A service of the fake that makes a call nobody asked for, as a kit or an
// application going astray would, through gBS during the launch.
EFI_STATUS EFIAPI LocateAndStall(const EFI_GUID * /*Protocol*/, VOID * /*Registration*/,
                                 VOID **Interface) {
  // Goes through gBS and not through a fake, so it works only while the globals point at one.
  gBS->Stall(5);
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// The command line is needed to get as far as LocateProtocol: a launch without one ends in
// EFI_UNSUPPORTED, as the last test shows. The inner EXPECT_EQ must hold too, since a second
// failure would break the macro's count of one.
TEST(UnexpectedCallRecordTest, AnUnexpectedCallDuringALaunchFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        fake::Firmware Firmware;
        Firmware.installShellParameters({u"Quarnel.efi"});
        Firmware.BootServices.LocateProtocol = LocateAndStall;
        EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
      },
      "BootServices.Stall(5)");
}

// What main saw of the kit's globals, taken in its one LocateProtocol call.
EFI_SYSTEM_TABLE *SystemTableInMain = nullptr;

// LocateProtocol is a bare function pointer with no context argument, so what it sees has to leave
// through a variable at namespace scope.
EFI_STATUS EFIAPI ObserveSystemTable(const EFI_GUID * /*Protocol*/, VOID * /*Registration*/,
                                     VOID **Interface) {
  SystemTableInMain = gST;
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

TEST(KitGlobalsTest, PointAtTheFakeOnlyWhileALaunchRuns) {
  fake::Firmware Firmware;
  Firmware.installShellParameters({u"Quarnel.efi"});
  Firmware.BootServices.LocateProtocol = ObserveSystemTable;
  // The variable outlives the test; clearing it keeps a value from an earlier repetition from
  // passing for this launch's.
  SystemTableInMain = nullptr;
  ASSERT_EQ(gST, nullptr);

  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  EXPECT_EQ(SystemTableInMain, &Firmware.SystemTable);
  EXPECT_EQ(gImageHandle, nullptr);
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(gBS, nullptr);
}

// Nests two holders: launch() has its own KitGlobals, which must restore the values of Outer and
// not null. The inner block ends Outer before the fake it points at.
TEST(KitGlobalsTest, PutBackWhatWasThereBefore) {
  fake::Firmware Firmware;
  {
    const fake::KitGlobals Outer(Firmware);
    Firmware.installShellParameters({u"Quarnel.efi"});
    Firmware.launch();
    EXPECT_EQ(gImageHandle, Firmware.imageHandle());
    EXPECT_EQ(gST, &Firmware.SystemTable);
    EXPECT_EQ(gBS, &Firmware.BootServices);
  }
  EXPECT_EQ(gST, nullptr);
}

// The image entry sets the globals and nothing in the kit clears them; the
// fake does, when it goes.
TEST(KitGlobalsTest, ADestroyedFakeLeavesNoGlobalBehind) {
  {
    fake::Firmware Firmware;
    // Calls the entry directly, bypassing the KitGlobals of launch(), so the globals stay set
    // after it returns. With no command line installed the answer is EFI_UNSUPPORTED.
    EXPECT_EQ(EfiMain(Firmware.imageHandle(), &Firmware.SystemTable), EFI_UNSUPPORTED);
    EXPECT_EQ(gST, &Firmware.SystemTable);
  }
  EXPECT_EQ(gImageHandle, nullptr);
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(gBS, nullptr);
}

} // namespace
