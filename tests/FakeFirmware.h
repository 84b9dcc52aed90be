// SPDX-License-Identifier: BSD-2-Clause-Patent
// A firmware for host tests: a system table, a Boot Services table, a
// console that keeps each OutputString call, a handle database, pool memory
// with failure injection, a shell's command line on the image handle, and
// PCI functions with a configuration space of their own.
//
// The fake implements only what the image is meant to use. Every other
// member of the Boot Services table, the console and PCI I/O answers
// EFI_UNSUPPORTED and is recorded as an unexpected call; a fake that goes
// out of scope with unexpected calls on record fails the running test.
#pragma once

#include <Protocol/EfiShellInterface.h>
#include <Protocol/PciIo.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/SimpleTextOut.h>
#include <Uefi/BootServices.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// One call to a member that the fake does not implement, e.g.
// "BootServices.Stall" with {"1000"}.
struct Call {
  std::string Name;
  std::vector<std::string> Arguments;
  std::string text() const; // Name(Argument, ...)
};

// The calls no test asked for, from every table of one fake.
class CallRecorder {
public:
  void record(Call Unexpected) { Calls_.push_back(std::move(Unexpected)); }
  const std::vector<Call> &calls() const { return Calls_; }
  // Hands the record over and empties it, for a test that provokes such calls.
  std::vector<Call> take();
  std::string text() const; // one call a line

private:
  std::vector<Call> Calls_;
};

struct ConfigAccess {
  EFI_PCI_IO_PROTOCOL_WIDTH Width;
  UINT32 Offset;
  UINTN Count;
};

// One PCI function behind an EFI_PCI_IO_PROTOCOL instance. It answers
// GetLocation and Pci.Read; Pci.Write and the rest are unexpected.
struct PciFunction {
  PciFunction(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function);

  EFI_PCI_IO_PROTOCOL Protocol{};
  std::array<UINT8, 4096> Config{};
  UINTN Segment, Bus, Device, Function;

  // When set, GetLocation answers this status.
  std::optional<EFI_STATUS> LocationStatus;
  std::vector<UINT32> FailingReadOffsets; // reads there fail
  // A failing call leaves its outputs untouched, or, when set, scribbles on
  // them first, as nothing forbids firmware to.
  bool FailureScribbles = false;
  std::vector<ConfigAccess> Reads;

  void setDword(UINT32 Offset, UINT32 Value);
  UINT32 dword(UINT32 Offset) const;
  // A configuration space in which every dword differs.
  void fillPattern();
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

  // Puts a command line on the image handle the way a shell does: through
  // the UEFI Shell parameters protocol, or the EFI 1.1 shell interface. The
  // fake keeps the strings; the protocols stay open to changes.
  void installShellParameters(std::vector<std::u16string> Arguments);
  void installShellInterface(std::vector<std::u16string> Arguments);
  EFI_SHELL_PARAMETERS_PROTOCOL ShellParameters{};
  EFI_SHELL_INTERFACE ShellInterface{};

  // Starts the image the way the shell does, EfiMain(ImageHandle,
  // SystemTable), with the kit's globals held for the launch (KitGlobals).
  EFI_STATUS launch();

  // What the console received: every call, and all of it joined.
  const std::vector<std::u16string> &outputCalls() const { return OutputCalls_; }
  std::u16string output() const;
  std::string outputAscii() const;

  // The calls to members the fake does not implement.
  CallRecorder Unexpected;

  // The fake alive now; each service finds its state through it.
  static Firmware &current();
  // The function behind a PCI I/O instance this firmware handed out, if any.
  PciFunction *functionOf(const EFI_PCI_IO_PROTOCOL *This);

  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};

  // When set, LocateProtocol answers this status, still with the interface
  // it finds (a warning with a result, or an error).
  std::optional<EFI_STATUS> LocateStatus;
  UINTN LocateCalls = 0;

  // When set, AllocatePool fails once this many allocations have succeeded.
  std::optional<UINTN> AllocationsBeforeFailure;
  std::vector<Allocation> Allocations;
  UINTN LiveAllocations = 0;

private:
  struct Entry {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    VOID *Interface;
  };
  // A command line as a shell holds it: UCS-2 strings and a null-ended vector.
  struct CommandLine {
    std::vector<std::u16string> Strings;
    std::vector<CHAR16 *> Pointers;
  };

  static Firmware *Current;
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                        VOID **Interface, EFI_HANDLE AgentHandle,
                                        EFI_HANDLE ControllerHandle, UINT32 Attributes);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);

  CommandLine &keepCommandLine(std::vector<std::u16string> Arguments);

  EFI_HANDLE ImageHandle_;
  std::vector<std::unique_ptr<int>> Handles_; // distinct addresses to serve as handles
  std::vector<Entry> Database_;
  std::vector<std::unique_ptr<PciFunction>> PciFunctions_;
  std::vector<std::unique_ptr<CommandLine>> CommandLines_;
  std::vector<std::u16string> OutputCalls_;
};

// Points the kit's globals (gImageHandle, gST, gBS) at a fake for as long as
// it lives and puts back what was there before, null outside any launch; it
// cannot outlive the fake it names, so no test reaches a destroyed one.
class KitGlobals {
public:
  explicit KitGlobals(Firmware &Firmware);
  ~KitGlobals();
  KitGlobals(const KitGlobals &) = delete;
  KitGlobals &operator=(const KitGlobals &) = delete;

private:
  EFI_HANDLE ImageHandle_;
  EFI_SYSTEM_TABLE *SystemTable_;
  EFI_BOOT_SERVICES *BootServices_;
};

// Test text: UTF-8 to UCS-2 (with surrogate pairs), and UCS-2 to ASCII with
// '?' for anything else.
std::u16string Ucs2(const std::string &Utf8);
std::string Ascii(const std::u16string &Ucs2);

} // namespace fake
