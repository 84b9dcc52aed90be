// SPDX-License-Identifier: BSD-2-Clause-Patent
// A firmware for host tests: a system table, a Boot Services table, a
// console that keeps each OutputString call, a handle database, pool memory
// with failure injection, a shell's command line on the image handle, and
// PCI functions with a configuration space of their own. A BootManager
// added to it (for the launcher) answers the services that load and start
// an image, a file system volume, the keyboard, timers and variables.
//
// The fake implements only what the image is meant to use. Every other
// member of the Boot Services table, the console and PCI I/O answers
// EFI_UNSUPPORTED and is recorded as an unexpected call; a fake that goes
// out of scope with unexpected calls on record fails the running test.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/EfiShellInterface.h>
#include <Protocol/File.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PciIo.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>
#include <Uefi/BootServices.h>
#include <Uefi/RuntimeServices.h>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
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
  // The interface of Guid on Handle, or null.
  VOID *find(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  // Removes that very interface; false when it is not there.
  bool uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid, const VOID *Interface);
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
  SIMPLE_TEXT_OUTPUT_MODE ConOutMode{};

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

// One file of a Volume's root directory.
struct FileEntry {
  std::string Bytes;
};

// A FAT volume as EFI_SIMPLE_FILE_SYSTEM_PROTOCOL shows it, on a handle of
// its own with a device path: a root directory of plain files, each
// EFI_FILE_PROTOCOL handle one open file. Open, Close, Delete, Write,
// Flush, GetInfo and SetInfo (a rename) are answered; the rest is
// unexpected.
class Volume {
public:
  Volume(Firmware &Firmware);
  ~Volume();
  Volume(const Volume &) = delete;
  Volume &operator=(const Volume &) = delete;

  EFI_HANDLE handle() const { return Handle_; }
  // The device path on the volume's handle: two nodes and the end.
  const std::vector<UINT8> &devicePath() const { return DevicePath_; }

  // By name as the root lists it (no leading backslash), case as written.
  std::map<std::u16string, FileEntry> Files;

  // Failure injection. OpenVolume answers this status.
  std::optional<EFI_STATUS> OpenVolumeStatus;
  // A write-protected medium: opening for writing fails with
  // EFI_WRITE_PROTECTED, and Delete keeps the file (a warning).
  bool ReadOnly = false;
  // Write answers this status, having written nothing.
  std::optional<EFI_STATUS> WriteStatus;
  // Bytes left on the volume: a longer Write writes what fits, says so in
  // *BufferSize and answers EFI_VOLUME_FULL, or EFI_SUCCESS when
  // ShortWriteSucceeds (a firmware that reports the short count alone).
  std::optional<UINTN> FreeBytes;
  bool ShortWriteSucceeds = false;
  std::optional<EFI_STATUS> FlushStatus;
  // SetInfo answers this status without renaming (U-Boot's cannot rename:
  // EFI_ACCESS_DENIED).
  std::optional<EFI_STATUS> SetInfoStatus;

  // Files open now, the root's handles included.
  UINTN openFiles() const { return Open_.size(); }

private:
  struct OpenFile {
    EFI_FILE_PROTOCOL Protocol; // first: This points here
    Volume *Owner;
    std::u16string Name; // empty for the root
    bool Writable;
    UINT64 Position;
  };
  static OpenFile &of(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                      EFI_FILE_PROTOCOL **Root);
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                   UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                   UINTN BufferSize, VOID *Buffer);
  EFI_FILE_PROTOCOL *openFile(std::u16string Name, bool Writable);
  void close(EFI_FILE_PROTOCOL *This);

  struct FileSystem {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol; // first: This points here
    Volume *Owner;
  };
  FileSystem Protocol_{};
  EFI_HANDLE Handle_;
  std::vector<UINT8> DevicePath_;
  std::vector<std::unique_ptr<OpenFile>> Open_;
};

// An image LoadImage made, as the fake keeps it.
struct LoadedChild {
  EFI_HANDLE Handle;
  std::vector<UINT8> DevicePath; // the path it was loaded by
  bool Started = false;
  bool Unloaded = false;
};

// The services that load and start images, and the rest the launcher calls:
// HandleProtocol, Install/UninstallProtocolInterface, CalculateCrc32,
// timer events and WaitForEvent, the keyboard (ConIn) and GetVariable.
// LoadImage loads a file of Volume by a device path that must be the
// volume's own followed by one file node; StartImage runs Child.
class BootManager {
public:
  BootManager(Firmware &Firmware, Volume &Volume);
  ~BootManager();
  BootManager(const BootManager &) = delete;
  BootManager &operator=(const BootManager &) = delete;

  // The launcher's own loaded-image protocol, on the image handle, naming
  // the volume's handle as its device.
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};

  // When set, LoadImage fails with this status, after it has made a handle
  // when LoadMakesHandle (as Secure Boot's EFI_SECURITY_VIOLATION does).
  std::optional<EFI_STATUS> LoadStatus;
  bool LoadMakesHandle = false;
  // What StartImage runs, given the child's handle; it returns the status.
  std::function<EFI_STATUS(EFI_HANDLE)> Child = [](EFI_HANDLE) { return EFI_SUCCESS; };
  // When set, InstallProtocolInterface fails with this status.
  std::optional<EFI_STATUS> InstallStatus;
  std::vector<LoadedChild> Children;

  // Keys the keyboard holds, oldest first; read ones are removed.
  std::deque<EFI_INPUT_KEY> Keys;
  // What WaitForEvent answers: a key (KeyArrives) or the timer.
  bool KeyArrives = false;
  std::vector<UINT64> TimerTicks; // each SetTimer's relative time
  UINTN LiveEvents = 0;
  UINTN Waits = 0;

  // Variables, by name and vendor GUID (compared as bytes).
  void setVariable(const std::u16string &Name, const EFI_GUID &Vendor, std::string Data);

  // The system table's CRC as it should be now: CalculateCrc32 over its
  // header's HeaderSize with the CRC field taken as zero.
  static UINT32 tableCrc(const EFI_SYSTEM_TABLE &Table);

private:
  static BootManager &current();
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                      VOID *Interface);
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                     EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                     UINTN SourceSize, EFI_HANDLE *ImageHandle);
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                      CHAR16 **ExitData);
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle);
  static EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32);
  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *Event);
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  static EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
  static EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  LoadedChild *childOf(EFI_HANDLE Handle);

  static BootManager *Current;
  Firmware &Firmware_;
  Volume &Volume_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  int KeyEvent_ = 0; // its address is WaitForKey
  std::vector<std::unique_ptr<int>> Events_;
  std::map<std::u16string, std::pair<EFI_GUID, std::string>> Variables_;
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
