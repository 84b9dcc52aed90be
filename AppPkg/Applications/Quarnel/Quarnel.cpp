// SPDX-License-Identifier: BSD-2-Clause-Patent
// Quarnel: shows where the first PCI controller the firmware offers sits, and
// the 256 bytes of its conventional configuration space as 64 dwords.
#include <Library/ShellCEntryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/PciIo.h>

namespace {

constexpr UINT32 REGISTER_COUNT = 64; // offsets 0x00..0xFC; no extended space
constexpr UINT32 REGISTER_SIZE = 4;
constexpr UINT32 REGISTERS_PER_LINE = 4;

// Shown when GetLocation fails: %d prints it as -1, which no real bus,
// device or function number reads as. A failed call may have written
// anything, so its outputs are not shown.
constexpr UINTN UNKNOWN_LOCATION = MAX_UINTN;
// Shown when a configuration read fails: what a PCI read of an absent
// function returns.
constexpr UINT32 FAILED_READ = 0xFFFFFFFF;

} // namespace

int main(int Argc, char **Argv) {
  (void)Argc;
  (void)Argv;

  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  const EFI_STATUS Status =
      gBS->LocateProtocol(&gEfiPciIoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&PciIo));
  if (EFI_ERROR(Status)) {
    Print(u"Couldn't find PCIIO Protocol\n");
    return 0;
  }

  UINTN Segment = UNKNOWN_LOCATION;
  UINTN Bus = UNKNOWN_LOCATION;
  UINTN Device = UNKNOWN_LOCATION;
  UINTN Function = UNKNOWN_LOCATION;
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) {
    Bus = Device = Function = UNKNOWN_LOCATION;
  }
  Print(u"Found PCI controller Bus[%d] Dev[%d] Fun[%d]\n", Bus, Device, Function);

  UINT32 Value = FAILED_READ;
  for (UINT32 Index = 0; Index < REGISTER_COUNT; ++Index) {
    Value = FAILED_READ;
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, Index * REGISTER_SIZE, 1, &Value))) {
      Value = FAILED_READ;
    }
    Print(u"%08X ", Value);
    if (Index % REGISTERS_PER_LINE == REGISTERS_PER_LINE - 1) {
      Print(u"\n");
    }
  }
  return 0;
}
