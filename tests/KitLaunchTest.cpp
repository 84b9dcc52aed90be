// SPDX-License-Identifier: BSD-2-Clause-Patent
// The kit's road from the firmware to main and back: the image entry, the
// shell entry, the start-up's argument conversion and its allocation, and
// the status the shell gets.
#include "FakeFirmware.h"

#include <Library/UefiApplicationEntryPoint.h>
#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string NOT_FOUND = "Couldn't find PCIIO Protocol\r\n";

// What main saw of the kit's globals, taken in its one LocateProtocol call.
struct Globals {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
};
Globals SeenByMain{};

EFI_STATUS EFIAPI ObserveGlobals(const EFI_GUID * /*Protocol*/, VOID * /*Registration*/,
                                 VOID **Interface) {
  SeenByMain = {gImageHandle, gST, gBS};
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

TEST(ImageEntryTest, RecordsTheHandleAndTheTablesForTheApplication) {
  fake::Firmware Firmware;
  Firmware.installShellParameters({u"Quarnel.efi"});
  Firmware.BootServices.LocateProtocol = ObserveGlobals;
  ASSERT_EQ(gST, nullptr);

  SeenByMain = {};
  // Straight into the entry point, without the fake's own hold on the globals.
  EXPECT_EQ(EfiMain(Firmware.imageHandle(), &Firmware.SystemTable), EFI_SUCCESS);
  EXPECT_EQ(SeenByMain.ImageHandle, Firmware.imageHandle());
  EXPECT_EQ(SeenByMain.SystemTable, &Firmware.SystemTable);
  EXPECT_EQ(SeenByMain.BootServices, &Firmware.BootServices);
  EXPECT_EQ(Firmware.outputAscii(), NOT_FOUND);
}

// A launch from the shell with only the image's name on the command line.
class KitLaunchTest : public ::testing::Test {
protected:
  void SetUp() override { Firmware.installShellParameters({u"Quarnel.efi"}); }
  fake::Firmware Firmware;
};

TEST_F(KitLaunchTest, NullArgumentVectorIsAnEmptyCommandLine) {
  Firmware.ShellParameters.Argc = 3;
  Firmware.ShellParameters.Argv = nullptr;
  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.outputAscii(), NOT_FOUND);
  EXPECT_EQ(Firmware.LiveAllocations, 0U);
}

// A hole in the vector reads as an empty argument: the block holds Argc + 1
// pointers and each string with its terminator, the hole as one byte.
TEST_F(KitLaunchTest, HoleInTheArgumentVectorIsAnEmptyArgument) {
  CHAR16 Name[] = u"Quarnel.efi";
  CHAR16 Last[] = u"x";
  CHAR16 *Argv[] = {Name, nullptr, Last, nullptr};
  Firmware.ShellParameters.Argc = 3;
  Firmware.ShellParameters.Argv = Argv;
  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.outputAscii(), NOT_FOUND);
  ASSERT_EQ(Firmware.Allocations.size(), 1U);
  EXPECT_EQ(Firmware.Allocations[0].Size, 4 * sizeof(char *) + sizeof("Quarnel.efi") + 1 + 2);
  EXPECT_EQ(Firmware.LiveAllocations, 0U);
}

TEST_F(KitLaunchTest, NoMemoryForTheArgumentsEndsTheLaunchWithAMessage) {
  Firmware.addPciFunction(0, 0, 2, 0).fillPattern();
  Firmware.AllocationsBeforeFailure = 0;

  EXPECT_EQ(Firmware.launch(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Firmware.outputAscii(), "Not enough memory for the command-line arguments\r\n");
  EXPECT_EQ(Firmware.LocateCalls, 0U) << "main must not run";
}

TEST(ShellEntryTest, WithoutAShellInterfaceMainDoesNotRun) {
  fake::Firmware Firmware;
  Firmware.addPciFunction(0, 0, 0, 0);

  EXPECT_TRUE(EFI_ERROR(Firmware.launch()));
  EXPECT_TRUE(Firmware.outputCalls().empty());
  EXPECT_EQ(Firmware.LocateCalls, 0U);
  EXPECT_TRUE(Firmware.Allocations.empty());
}

TEST(ShellEntryTest, ArgumentsOnAnotherHandleDoNotCount) {
  fake::Firmware Firmware;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Firmware.install(Firmware.newHandle(), gEfiShellParametersProtocolGuid, &Parameters);

  EXPECT_TRUE(EFI_ERROR(Firmware.launch()));
  EXPECT_EQ(Firmware.LocateCalls, 0U);
}

// Command lines that must change nothing, from either shell interface.
struct ArgumentCase {
  const char *Name;
  std::vector<std::u16string> Arguments;
};
void PrintTo(const ArgumentCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

std::vector<ArgumentCase> ArgumentCases() {
  std::vector<std::u16string> Many(1000, u"-x");
  Many.insert(Many.begin(), u"Quarnel.efi");
  return {
      {"None", {}},
      {"ImageNameOnly", {u"Quarnel.efi"}},
      {"Several", {u"Quarnel.efi", u"-b", u"0", u"--verbose"}},
      {"QuotedWithSpaces", {u"Quarnel.efi", u"two words", u"\"quoted\""}},
      {"NonAscii",
       {u"Quarnel.efi",
        fake::Ucs2("Gr\xC3\xBC\xC3\x9F"
                   "e \xE6\x97\xA5\xE6\x9C\xAC"),
        fake::Ucs2("\xF0\x9F\x98\x80")}},
      {"UnpairedSurrogates",
       {u"Quarnel.efi", std::u16string{0xD800}, std::u16string{0xDC00, u'a'},
        std::u16string{u'a', 0xDBFF}}},
      {"VeryLong", {u"Quarnel.efi", std::u16string(100000, u'\x20AC')}},
      {"Empty", {u"Quarnel.efi", u""}},
      {"Many", Many},
  };
}

enum class Shell { Parameters, OldInterface };

// One launch with a controller and the command line through the given
// interface; returns what the console got, after the start-up's checks.
std::string LaunchWith(Shell Interface, const std::vector<std::u16string> &Arguments) {
  fake::Firmware Firmware;
  Firmware.addPciFunction(0, 0, 2, 0).fillPattern();
  if (Interface == Shell::OldInterface) {
    Firmware.installShellInterface(Arguments);
  } else {
    Firmware.installShellParameters(Arguments);
  }
  EXPECT_EQ(Firmware.launch(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.LiveAllocations, 0U) << "the start-up must free the arguments";
  EXPECT_EQ(Firmware.Allocations.size(), 1U);
  return Firmware.outputAscii();
}

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTest, ChangeNothingThroughEitherShellInterface) {
  const std::string Location = "Found PCI controller Bus[0] Dev[2] Fun[0]\r\n";
  const std::string Plain = LaunchWith(Shell::Parameters, {u"Quarnel.efi"});
  ASSERT_EQ(Plain.rfind(Location, 0), 0U) << Plain;
  ASSERT_EQ(Plain.size(), Location.size() + size_t{16} * 38)
      << "16 lines of 4 values, 9 characters each";
  EXPECT_EQ(LaunchWith(Shell::Parameters, GetParam().Arguments), Plain);
  EXPECT_EQ(LaunchWith(Shell::OldInterface, GetParam().Arguments), Plain);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgumentTest, ::testing::ValuesIn(ArgumentCases()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

} // namespace
