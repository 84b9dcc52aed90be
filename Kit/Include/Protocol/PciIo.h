// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_PCI_IO_PROTOCOL (UEFI Specification 14.4).
#pragma once

#include <Uefi/BootServices.h>

// Declares the table of function pointers through which a program works with one PCI controller. A
// caller asks the boot services for the interface under this GUID and passes the pointer it gets
// back as This in every call. Memory and I/O accesses name a BAR and an offset in it, while
// configuration accesses take an offset alone; in both, Width and Count decide how much data
// moves. The firmware builds the table, so the assertions compare the GUID's bytes, the
// enumeration values and the field offsets with what it uses, and a mismatch stops the build.
inline constexpr EFI_GUID gEfiPciIoProtocolGuid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
// 4CF5B200-68B8-4CA5-9EEC-B23E3F50029A, in the byte order the firmware
// compares: the first three fields little-endian.
static_assert(
    [] {
      // The array is wrapped in a structure because a bit cast returns its result by value, which
      // a bare array cannot do.
      struct Bytes {
        UINT8 Byte[16];
      };
      // The field 0x4cf5b200 is stored low byte first as 00 B2 F5 4C, and 0x68b8 as B8 68. The
      // last eight bytes are an array and keep their written order.
      constexpr UINT8 Expected[16] = {0x00, 0xB2, 0xF5, 0x4C, 0xB8, 0x68, 0xA5, 0x4C,
                                      0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A};
      // A bit cast can run at compile time, where a reinterpret_cast cannot. It also requires
      // equal sizes, so an EFI_GUID that is not 16 bytes would not compile.
      const Bytes InMemory = __builtin_bit_cast(Bytes, gEfiPciIoProtocolGuid);
      for (UINTN Index = 0; Index < 16; ++Index) {
        if (InMemory.Byte[Index] != Expected[Index]) {
          return false;
        }
      }
      return true;
    }(),
    "gEfiPciIoProtocolGuid has the UEFI Specification's bytes");

// Declared ahead because the function types below take a pointer to the structure, which in turn
// holds members of those types.
struct EFI_PCI_IO_PROTOCOL;

// The values count up from 0 in groups of four, so the low two bits give the element size:
// EfiPciIoWidthUint32 is 2, or 1 << 2 = 4 bytes, and EfiPciIoWidthFifoUint32 is 6, whose low bits
// are again 2. The Fifo widths keep the device address fixed while the buffer advances; the Fill
// widths keep the buffer fixed while the device address advances.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};
// The enumerators carry no explicit values, so one inserted or removed would shift those after it.
// The check samples a member of each group of four.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4 && EfiPciIoWidthUint32 == 2 &&
                  EfiPciIoWidthFifoUint8 == 4 && EfiPciIoWidthFillUint64 == 11,
              "EFI_PCI_IO_PROTOCOL_WIDTH has the UEFI Specification's values");

// The direction is seen from the device: a bus master read has the device read system memory, so
// it suits data going out to the device.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

// Get and Supported answer through Result, while Set, Enable and Disable act on the bits given in
// Attributes.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                             EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                             UINT8 BarIndex, UINT64 Offset,
                                                             UINT64 Mask, UINT64 Value,
                                                             UINT64 Delay, UINT64 *Result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                        EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT8 BarIndex, UINT64 Offset, UINTN Count,
                                                        VOID *Buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                        EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT32 Offset, UINTN Count, VOID *Buffer);
using EFI_PCI_IO_PROTOCOL_COPY_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                          EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                          UINT8 DestBarIndex, UINT64 DestOffset,
                                                          UINT8 SrcBarIndex, UINT64 SrcOffset,
                                                          UINTN Count);
using EFI_PCI_IO_PROTOCOL_MAP = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                     EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                                     VOID *HostAddress, UINTN *NumberOfBytes,
                                                     EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                                     VOID **Mapping);
using EFI_PCI_IO_PROTOCOL_UNMAP = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
using EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                                 EFI_ALLOCATE_TYPE Type,
                                                                 EFI_MEMORY_TYPE MemoryType,
                                                                 UINTN Pages, VOID **HostAddress,
                                                                 UINT64 Attributes);
using EFI_PCI_IO_PROTOCOL_FREE_BUFFER = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages,
                                                             VOID *HostAddress);
using EFI_PCI_IO_PROTOCOL_FLUSH = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This);
using EFI_PCI_IO_PROTOCOL_GET_LOCATION = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                              UINTN *SegmentNumber,
                                                              UINTN *BusNumber, UINTN *DeviceNumber,
                                                              UINTN *FunctionNumber);
using EFI_PCI_IO_PROTOCOL_ATTRIBUTES = EFI_STATUS(EFIAPI *)(
    EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes,
    UINT64 *Result);
using EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                                    UINT8 BarIndex,
                                                                    UINT64 *Supports,
                                                                    VOID **Resources);
using EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                                    UINT64 Attributes,
                                                                    UINT8 BarIndex, UINT64 *Offset,
                                                                    UINT64 *Length);

// Read and Write share one signature, so the compiler would not notice the two being swapped; only
// the offset checks on the nested members would.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// Offset is a 32-bit byte offset into configuration space, and no BAR is named. Quarnel's last
// read, with Index 63, passes 63 * 4 = 252 and a Count of 1.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// Mem, Io and Pci take two slots each, which makes 18 function pointers in all: 18 * 8 = 144
// bytes, the offset of RomSize.
struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
  // NumberOfBytes goes in as the length wanted and comes back as the length mapped, which can be
  // smaller, so a long transfer may need several rounds. The Mapping value returned is what Unmap
  // needs later.
  EFI_PCI_IO_PROTOCOL_MAP Map;
  EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
  // Sizes are counted in 4 KiB pages, not bytes, and FreeBuffer must be given the same page count.
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, PollMem, 0);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, PollIo, 8);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Mem.Read, 16);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Mem.Write, 24);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Io.Read, 32);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Io.Write, 40);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Pci.Read, 48);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Pci.Write, 56);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, CopyMem, 64);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Map, 72);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Unmap, 80);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, AllocateBuffer, 88);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, FreeBuffer, 96);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Flush, 104);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, GetLocation, 112);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, Attributes, 120);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, GetBarAttributes, 128);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, SetBarAttributes, 136);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, RomSize, 144);
ASSERT_UEFI_OFFSET(EFI_PCI_IO_PROTOCOL, RomImage, 152);
// The 144 bytes of function pointers plus RomSize and RomImage make 160. This also catches a field
// added after RomImage, which no offset check would see.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160, "EFI_PCI_IO_PROTOCOL is 160 bytes");
