// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tables and protocols are filled in by firmware built elsewhere, so a
// member in the wrong place calls the wrong service. Each offset here is
// counted from the UEFI Specification's own member lists, not from our
// headers.
#include <Protocol/EfiShellInterface.h>
#include <Protocol/PciIo.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/SimpleTextOut.h>
#include <Uefi/BootServices.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// Each row pairs a label with the offset the compiler gives a member and the offset it should
// have. The rows hold plain numbers, so one parameterised test serves tables of different types.
// The macros build the rows, the suites below feed them to that test, and separate tests cover
// what offsets can't show: total sizes, enumeration widths and values, GUID bytes and the error
// bit.
struct Member {
  const char *Name;
  size_t Offset;
  size_t Expected;
};

// Names the member in failure messages instead of dumping its bytes.
void PrintTo(const Member &M, std::ostream *Out) {
  *Out << M.Name;
}

// The label comes from the macro's own arguments, so it can't drift from the member measured. Name
// may be a nested member: Mem.Read gives the label "EFI_PCI_IO_PROTOCOL.Mem.Read".
#define AT(Type, Name, Expected) (Member{#Type "." #Name, offsetof(Type, Name), (Expected)})
// The n-th service after the 24-byte table header.
#define SERVICE(Name, Slot) AT(EFI_BOOT_SERVICES, Name, 24 + 8 * (Slot))

// Test names: the type and the member, with '_' for the dots.
std::string MemberTestName(const ::testing::TestParamInfo<Member> &Info) {
  std::string Name = Info.param.Name;
  // GoogleTest accepts only letters, digits and underscores in a parameter name, and wants it
  // unique within a suite. Nested members have two dots, so every dot is replaced, not just the
  // first: EFI_PCI_IO_PROTOCOL_Mem_Read.
  std::replace(Name.begin(), Name.end(), '.', '_');
  return Name;
}

class LayoutTest : public ::testing::TestWithParam<Member> {};

TEST_P(LayoutTest, MemberIsWhereTheUefiSpecificationPutsIt) {
  EXPECT_EQ(GetParam().Offset, GetParam().Expected) << GetParam().Name;
}

// Slots run from 0 to 43 without a gap. Reserved holds slot 17 although it is no service: without
// it LocateHandle would move from 24 + 8 * 19 = 176 to 168, and each later service would be off by
// one pointer too.
INSTANTIATE_TEST_SUITE_P(
    BootServices, LayoutTest,
    ::testing::Values(
        SERVICE(RaiseTPL, 0), SERVICE(RestoreTPL, 1), SERVICE(AllocatePages, 2),
        SERVICE(FreePages, 3), SERVICE(GetMemoryMap, 4), SERVICE(AllocatePool, 5),
        SERVICE(FreePool, 6), SERVICE(CreateEvent, 7), SERVICE(SetTimer, 8),
        SERVICE(WaitForEvent, 9), SERVICE(SignalEvent, 10), SERVICE(CloseEvent, 11),
        SERVICE(CheckEvent, 12), SERVICE(InstallProtocolInterface, 13),
        SERVICE(ReinstallProtocolInterface, 14), SERVICE(UninstallProtocolInterface, 15),
        SERVICE(HandleProtocol, 16), SERVICE(Reserved, 17), SERVICE(RegisterProtocolNotify, 18),
        SERVICE(LocateHandle, 19), SERVICE(LocateDevicePath, 20),
        SERVICE(InstallConfigurationTable, 21), SERVICE(LoadImage, 22), SERVICE(StartImage, 23),
        SERVICE(Exit, 24), SERVICE(UnloadImage, 25), SERVICE(ExitBootServices, 26),
        SERVICE(GetNextMonotonicCount, 27), SERVICE(Stall, 28), SERVICE(SetWatchdogTimer, 29),
        SERVICE(ConnectController, 30), SERVICE(DisconnectController, 31),
        SERVICE(OpenProtocol, 32), SERVICE(CloseProtocol, 33), SERVICE(OpenProtocolInformation, 34),
        SERVICE(ProtocolsPerHandle, 35), SERVICE(LocateHandleBuffer, 36),
        SERVICE(LocateProtocol, 37), SERVICE(InstallMultipleProtocolInterfaces, 38),
        SERVICE(UninstallMultipleProtocolInterfaces, 39), SERVICE(CalculateCrc32, 40),
        SERVICE(CopyMem, 41), SERVICE(SetMem, 42), SERVICE(CreateEventEx, 43)),
    MemberTestName);

// FirmwareRevision is a 32-bit value, yet ConsoleInHandle starts 8 bytes after it, because pointer
// alignment leaves 4 bytes of padding at 36.
INSTANTIATE_TEST_SUITE_P(
    SystemTable, LayoutTest,
    ::testing::Values(AT(EFI_SYSTEM_TABLE, FirmwareVendor, 24),
                      AT(EFI_SYSTEM_TABLE, FirmwareRevision, 32),
                      AT(EFI_SYSTEM_TABLE, ConsoleInHandle, 40), AT(EFI_SYSTEM_TABLE, ConIn, 48),
                      AT(EFI_SYSTEM_TABLE, ConsoleOutHandle, 56), AT(EFI_SYSTEM_TABLE, ConOut, 64),
                      AT(EFI_SYSTEM_TABLE, StandardErrorHandle, 72),
                      AT(EFI_SYSTEM_TABLE, StdErr, 80), AT(EFI_SYSTEM_TABLE, RuntimeServices, 88),
                      AT(EFI_SYSTEM_TABLE, BootServices, 96),
                      AT(EFI_SYSTEM_TABLE, NumberOfTableEntries, 104),
                      AT(EFI_SYSTEM_TABLE, ConfigurationTable, 112)),
    MemberTestName);

// Mem, Io and Pci are embedded Read/Write pairs of 16 bytes each, not pointers to pairs, which is
// why CopyMem comes at 64.
INSTANTIATE_TEST_SUITE_P(
    PciIo, LayoutTest,
    ::testing::Values(
        AT(EFI_PCI_IO_PROTOCOL, PollMem, 0), AT(EFI_PCI_IO_PROTOCOL, PollIo, 8),
        AT(EFI_PCI_IO_PROTOCOL, Mem.Read, 16), AT(EFI_PCI_IO_PROTOCOL, Mem.Write, 24),
        AT(EFI_PCI_IO_PROTOCOL, Io.Read, 32), AT(EFI_PCI_IO_PROTOCOL, Io.Write, 40),
        AT(EFI_PCI_IO_PROTOCOL, Pci.Read, 48), AT(EFI_PCI_IO_PROTOCOL, Pci.Write, 56),
        AT(EFI_PCI_IO_PROTOCOL, CopyMem, 64), AT(EFI_PCI_IO_PROTOCOL, Map, 72),
        AT(EFI_PCI_IO_PROTOCOL, Unmap, 80), AT(EFI_PCI_IO_PROTOCOL, AllocateBuffer, 88),
        AT(EFI_PCI_IO_PROTOCOL, FreeBuffer, 96), AT(EFI_PCI_IO_PROTOCOL, Flush, 104),
        AT(EFI_PCI_IO_PROTOCOL, GetLocation, 112), AT(EFI_PCI_IO_PROTOCOL, Attributes, 120),
        AT(EFI_PCI_IO_PROTOCOL, GetBarAttributes, 128),
        AT(EFI_PCI_IO_PROTOCOL, SetBarAttributes, 136), AT(EFI_PCI_IO_PROTOCOL, RomSize, 144),
        AT(EFI_PCI_IO_PROTOCOL, RomImage, 152)),
    MemberTestName);

// The six pointers between OutputString and EnableCursor have no row. EnableCursor at 64 = 8 * 8
// shows that the room they take is right, but not their order.
INSTANTIATE_TEST_SUITE_P(Console, LayoutTest,
                         ::testing::Values(AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Reset, 0),
                                           AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 8),
                                           AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor, 64),
                                           AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode, 72)),
                         MemberTestName);

// The two interfaces place the arguments differently: Argv and Argc are at 0 and 8 in one, at 16
// and 24 in the other, behind ImageHandle and Info. One can't be read through the other's type.
INSTANTIATE_TEST_SUITE_P(
    Shell, LayoutTest,
    ::testing::Values(AT(EFI_SHELL_PARAMETERS_PROTOCOL, Argv, 0),
                      AT(EFI_SHELL_PARAMETERS_PROTOCOL, Argc, 8),
                      AT(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr, 32),
                      AT(EFI_SHELL_INTERFACE, ImageHandle, 0), AT(EFI_SHELL_INTERFACE, Info, 8),
                      AT(EFI_SHELL_INTERFACE, Argv, 16), AT(EFI_SHELL_INTERFACE, Argc, 24),
                      AT(EFI_SHELL_INTERFACE, RedirArgv, 32),
                      AT(EFI_SHELL_INTERFACE, RedirArgc, 40), AT(EFI_SHELL_INTERFACE, StdIn, 48),
                      AT(EFI_SHELL_INTERFACE, ArgInfo, 72), AT(EFI_SHELL_INTERFACE, EchoOn, 80)),
    MemberTestName);

// Sizes catch a member added after the last one checked by offset. For the boot services the last
// slot starts at 24 + 8 * 43 = 368, so the table must end at 376.
TEST(LayoutSizeTest, TablesHaveTheUefiSpecificationsSizes) {
  EXPECT_EQ(sizeof(EFI_TABLE_HEADER), 24U);
  EXPECT_EQ(sizeof(EFI_SYSTEM_TABLE), 120U);
  EXPECT_EQ(sizeof(EFI_BOOT_SERVICES), 24U + 44 * 8);
  EXPECT_EQ(sizeof(EFI_PCI_IO_PROTOCOL), 160U);
  EXPECT_EQ(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL), 40U);
}

// Enumerations cross the firmware boundary as 32-bit values.
TEST(LayoutSizeTest, EnumerationsAreThirtyTwoBitsWithTheUefiSpecificationsValues) {
  // C++ leaves the size of an enumeration without a fixed underlying type to the compiler, so an
  // option such as -fshort-enums could shrink these.
  EXPECT_EQ(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH), 4U);
  EXPECT_EQ(sizeof(EFI_MEMORY_TYPE), 4U);
  // The widths count up in groups of four: plain from 0, FIFO from 4, fill from 8 to 11. A value
  // missing or out of place before one of these three would shift it.
  EXPECT_EQ(static_cast<UINT32>(EfiPciIoWidthUint32), 2U);
  EXPECT_EQ(static_cast<UINT32>(EfiPciIoWidthFifoUint8), 4U);
  EXPECT_EQ(static_cast<UINT32>(EfiPciIoWidthFillUint64), 11U);
  EXPECT_EQ(static_cast<UINT32>(EfiLoaderData), 2U);
}

TEST(GuidTest, PciIoGuidHasTheUefiSpecificationsBytes) {
  // 4CF5B200-68B8-4CA5-9EEC-B23E3F50029A, in memory order.
  const UINT8 Expected[16] = {0x00, 0xB2, 0xF5, 0x4C, 0xB8, 0x68, 0xA5, 0x4C,
                              0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A};
  // The first three GUID fields are little-endian integers, so 4CF5B200 is stored as 00 B2 F5 4C,
  // while the last eight bytes keep their written order.
  EXPECT_EQ(std::memcmp(&gEfiPciIoProtocolGuid, Expected, 16), 0);
}

TEST(StatusTest, ErrorsHaveTheTopBitAndWarningsDoNot) {
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_FOUND));
  // An error is the top bit of a 64-bit status plus a code, here 14 (0xE). Warnings are small
  // nonzero values, so comparing with EFI_SUCCESS is not the same as testing with EFI_ERROR.
  EXPECT_EQ(EFI_NOT_FOUND, 0x800000000000000EULL);
  EXPECT_EQ(EFI_UNSUPPORTED, 0x8000000000000003ULL);
  EXPECT_FALSE(EFI_ERROR(EFI_SUCCESS));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_UNKNOWN_GLYPH));
}

} // namespace
