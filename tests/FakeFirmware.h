// A firmware for host tests: a system table, a Boot Services table whose
// every service answers EFI_UNSUPPORTED unless the fake implements it, a
// console that records each OutputString call, a handle database, pool
// memory with failure injection, and PCI functions with a configuration
// space of their own.
#pragma once

#include <Protocol/PciIo.h>
#include <Protocol/SimpleTextOut.h>
#include <Uefi/BootServices.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fake {

// Makes Slot a service that takes its arguments and answers EFI_UNSUPPORTED.
template <typename Service> struct Unsupported;
template <typename R, typename... A> struct Unsupported<R(EFIAPI *)(A...)> {
  static R EFIAPI Call(A...) {
    if constexpr (!__is_same(R, void)) {
      return static_cast<R>(EFI_UNSUPPORTED);
    }
  }
};
template <typename R, typename... A> struct Unsupported<R(EFIAPI *)(A..., ...)> {
  static R EFIAPI Call(A..., ...) { return static_cast<R>(EFI_UNSUPPORTED); }
};
template <typename Service> void SetUnsupported(Service &Slot) {
  Slot = &Unsupported<Service>::Call;
}

struct ConfigAccess {
  EFI_PCI_IO_PROTOCOL_WIDTH Width;
  UINT32 Offset;
  UINTN Count;
};

// One PCI function behind an EFI_PCI_IO_PROTOCOL instance.
struct PciFunction {
  PciFunction(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function);

  EFI_PCI_IO_PROTOCOL Protocol{};
  std::array<UINT8, 4096> Config{};
  UINTN Segment, Bus, Device, Function;

  EFI_STATUS LocationStatus = EFI_SUCCESS; // an error leaves the outputs untouched
  std::vector<UINT32> FailingReadOffsets;  // reads there fail and leave the buffer
  std::vector<ConfigAccess> Reads;
  std::vector<ConfigAccess> Writes;
  UINTN OtherCalls = 0; // any member besides GetLocation and Pci.Read/Write

  void setDword(UINT32 Offset, UINT32 Value);
  UINT32 dword(UINT32 Offset) const;
};

struct Allocation {
  UINTN Size;
  EFI_MEMORY_TYPE Type;
};

class Firmware {
public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The image handle the launch gets; protocols go on it like on any handle.
  EFI_HANDLE imageHandle() const { return ImageHandle_; }
  EFI_HANDLE newHandle();
  void install(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface);
  PciFunction &addPciFunction(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function);

  // Starts the image the way the shell does: EfiMain(ImageHandle, SystemTable).
  EFI_STATUS launch();

  // What the console received: every call, and all of it joined.
  const std::vector<std::u16string> &outputCalls() const { return OutputCalls_; }
  std::u16string output() const;
  std::string outputAscii() const;

  // The function behind a PCI I/O instance this firmware handed out.
  static PciFunction &functionOf(EFI_PCI_IO_PROTOCOL *This);

  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};

  // When set, LocateProtocol answers this status, still with the interface
  // it finds (a warning with a result, or an error).
  bool OverrideLocateStatus = false;
  EFI_STATUS LocateStatus = EFI_SUCCESS;
  UINTN LocateCalls = 0;

  // AllocatePool fails once this many allocations have succeeded.
  UINTN AllocationsBeforeFailure = ~static_cast<UINTN>(0);
  std::vector<Allocation> Allocations;
  UINTN LiveAllocations = 0;

private:
  struct Entry {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    VOID *Interface;
  };

  static Firmware *Current;
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                        VOID **Interface, EFI_HANDLE AgentHandle,
                                        EFI_HANDLE ControllerHandle, UINT32 Attributes);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);

  EFI_HANDLE ImageHandle_;
  std::vector<std::unique_ptr<int>> Handles_; // distinct addresses to serve as handles
  std::vector<Entry> Database_;
  std::vector<std::unique_ptr<PciFunction>> PciFunctions_;
  std::vector<std::u16string> OutputCalls_;
};

// Test text: UTF-8 to UCS-2 (with surrogate pairs), and UCS-2 to ASCII with
// '?' for anything else.
std::u16string Ucs2(const std::string &Utf8);
std::string Ascii(const std::u16string &Ucs2);

} // namespace fake
