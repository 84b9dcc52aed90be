// SPDX-License-Identifier: BSD-2-Clause-Patent
// QuarnelBoot: the stick's boot loader. It starts \Quarnel.efi from the
// device it was itself loaded from, with the shell parameters a shell would
// give it, shows what it prints and saves a copy in \quarnel.txt; then it
// shows how the run went and waits for a key before it returns to the
// firmware.
#include "OutputRecord.h"

#include <Guid/GlobalVariable.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/File.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/ShimLock.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>
#include <Uefi/RuntimeServices.h>

EFI_STATUS UefiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr CHAR16 APPLICATION_PATH[] = u"\\Quarnel.efi";
constexpr CHAR16 OUTPUT_NAME[] = u"quarnel.txt";
constexpr CHAR16 TEMPORARY_NAME[] = u"quarnel.tmp";
constexpr UINTN KEY_TIMEOUT_SECONDS = 30;
constexpr UINT64 TIMER_TICKS_PER_SECOND = 10000000; // SetTimer counts 100 ns
// Keys typed before the wait are dropped, up to this many: a keyboard that
// never runs dry must not hold the launcher.
constexpr UINTN MAX_STALE_KEYS = 64;

// The device's path and the file node after it. A USB stick's path is about
// 100 bytes; a longer one is refused, not cut.
constexpr UINTN DEVICE_PATH_CAPACITY = 512;

// The names Describe gives the statuses a user may meet here. The messages
// are narrow strings, widened as they are printed: half the room in the
// image.
struct StatusName {
  EFI_STATUS Status;
  const CHAR8 *Name;
};
constexpr StatusName STATUS_NAMES[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupted"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media Changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_ABORTED, "Aborted"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
};

constexpr UINTN LongestStatusName() {
  UINTN Longest = 0;
  for (const StatusName &Entry : STATUS_NAMES) {
    UINTN Length = 0;
    while (Entry.Name[Length] != '\0') {
      ++Length;
    }
    Longest = Length > Longest ? Length : Longest;
  }
  return Longest;
}

// A status as the UEFI Specification names it, or in hex.
class Describe {
public:
  explicit Describe(EFI_STATUS Status) {
    for (const StatusName &Entry : STATUS_NAMES) {
      if (Entry.Status == Status) {
        UnicodeSPrint(Text_, "%a", Entry.Name);
        return;
      }
    }
    UnicodeSPrint(Text_, "0x%lX", Status);
  }
  const CHAR16 *text() const { return Text_; }

private:
  static constexpr UINTN HEX_LENGTH = 2 + 16; // 0x and 64 bits
  CHAR16 Text_[(LongestStatusName() > HEX_LENGTH ? LongestStatusName() : HEX_LENGTH) + 1];
};

// Bytes are copied with __builtin_memcpy: the kit's memcpy in the image, the
// C library's in the host tests.

// Open takes the name as CHAR16 * but only reads it.
CHAR16 *NameArgument(const CHAR16 *Name) {
  return const_cast<CHAR16 *>(Name);
}

template <typename Protocol> Protocol *HandleProtocolOf(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (Handle == nullptr || EFI_ERROR(gBS->HandleProtocol(Handle, &Guid, &Interface))) {
    return nullptr;
  }
  return static_cast<Protocol *>(Interface);
}

// Removes Name from the root, if it is there.
EFI_STATUS RemoveFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *Name) {
  EFI_FILE_PROTOCOL *File = nullptr;
  const EFI_STATUS Status =
      Root->Open(Root, &File, NameArgument(Name), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Delete closes the file; a warning says it is still there.
  return File->Delete(File) == EFI_SUCCESS ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
}

// Gives File the name Name in its directory (UEFI Specification 13.5.14:
// SetInfo with another FileName renames).
EFI_STATUS RenameFile(EFI_FILE_PROTOCOL *File, const CHAR16 *Name, UINTN NameSize) {
  // Room for the firmware's info on the temporary file, and for the new name.
  alignas(UINT64) UINT8 Buffer[SIZE_OF_EFI_FILE_INFO + sizeof(TEMPORARY_NAME) + 64];
  static_assert(sizeof(OUTPUT_NAME) <= sizeof(TEMPORARY_NAME) + 64, "the new name fits");
  UINTN Size = sizeof(Buffer);
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
  __builtin_memcpy(Info->FileName, Name, NameSize);
  Info->Size = SIZE_OF_EFI_FILE_INFO + NameSize;
  return File->SetInfo(File, &gEfiFileInfoGuid, Info->Size, Info);
}

// Writes Text into a new file Name at the root and flushes it. On success
// the file is left open in File; on failure it is deleted.
EFI_STATUS WriteNewFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *Name, Span<CHAR8> Text,
                        EFI_FILE_PROTOCOL *&File) {
  EFI_STATUS Status =
      Root->Open(Root, &File, NameArgument(Name),
                 EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Size = Text.size();
  Status = File->Write(File, &Size, Text.data());
  if (!EFI_ERROR(Status) && Size != Text.size()) {
    Status = EFI_VOLUME_FULL; // a short write: the rest did not fit
  }
  if (!EFI_ERROR(Status)) {
    Status = File->Flush(File);
  }
  if (EFI_ERROR(Status)) {
    File->Delete(File);
    File = nullptr;
  }
  return Status;
}

// Saves Text as \quarnel.txt, whole or not at all: into a temporary file
// that is renamed once it is written and flushed. Firmware that cannot
// rename (U-Boot's) gets quarnel.txt written directly, and deleted if that
// fails.
EFI_STATUS SaveOutput(EFI_FILE_PROTOCOL *Root, Span<CHAR8> Text) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = WriteNewFile(Root, TEMPORARY_NAME, Text, File);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!EFI_ERROR(RenameFile(File, OUTPUT_NAME, sizeof(OUTPUT_NAME)))) {
    return File->Close(File);
  }
  File->Delete(File);
  Status = WriteNewFile(Root, OUTPUT_NAME, Text, File);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return File->Close(File);
}

// An argument's text is printed as it is, so the line ends stay in the
// formats.
constexpr CHAR8 ONLY_ON_SCREEN[] = "The output is only on the screen above.";

void ShowSaveFailure(EFI_STATUS Status) {
  const CHAR8 *Problem = "writing to the stick failed";
  const CHAR8 *Advice = "";
  if (Status == EFI_VOLUME_FULL) {
    Problem = "the stick is full";
    Advice = " Make room on it.";
  } else if (Status == EFI_WRITE_PROTECTED || Status == EFI_ACCESS_DENIED) {
    Problem = "the stick cannot be written";
    Advice = " Is it write-protected?";
  }
  Print("Could not save quarnel.txt: %a (%s).%a\n%a\n", Problem, Describe(Status).text(), Advice,
        ONLY_ON_SCREEN);
}

// The path LoadImage reads \Quarnel.efi by: the device's own path, then a
// file path node, then the end.
class ApplicationPath {
public:
  bool build(const EFI_DEVICE_PATH_PROTOCOL *Device) {
    const auto *Node = reinterpret_cast<const UINT8 *>(Device);
    UINTN DeviceBytes = 0;
    for (;;) {
      const auto &Header = *reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node + DeviceBytes);
      if (IsDevicePathEnd(Header)) {
        break;
      }
      const UINTN Length = DevicePathNodeLength(Header);
      if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > sizeof(Bytes_) - FILE_BYTES ||
          DeviceBytes > sizeof(Bytes_) - FILE_BYTES - Length) {
        return false;
      }
      DeviceBytes += Length;
    }
    __builtin_memcpy(Bytes_, Node, DeviceBytes);
    UINT8 *File = Bytes_ + DeviceBytes;
    const EFI_DEVICE_PATH_PROTOCOL FileHeader = {
        MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {FILE_NODE_BYTES & 0xFF, FILE_NODE_BYTES >> 8}};
    const EFI_DEVICE_PATH_PROTOCOL End = {END_DEVICE_PATH_TYPE,
                                          END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                          {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
    __builtin_memcpy(File, &FileHeader, sizeof(FileHeader));
    __builtin_memcpy(File + SIZE_OF_FILEPATH_DEVICE_PATH, APPLICATION_PATH,
                     sizeof(APPLICATION_PATH));
    __builtin_memcpy(File + FILE_NODE_BYTES, &End, sizeof(End));
    return true;
  }
  EFI_DEVICE_PATH_PROTOCOL *path() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes_); }

private:
  // The file node, and the file node with the end node after it.
  static constexpr UINTN FILE_NODE_BYTES = SIZE_OF_FILEPATH_DEVICE_PATH + sizeof(APPLICATION_PATH);
  static constexpr UINTN FILE_BYTES = FILE_NODE_BYTES + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINT8 Bytes_[DEVICE_PATH_CAPACITY];
};

bool SecureBootIsOn() {
  CHAR16 Name[] = u"SecureBoot";
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_RUNTIME_SERVICES *Runtime = gST->RuntimeServices;
  return Runtime != nullptr &&
         !EFI_ERROR(Runtime->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, &Value)) &&
         Size == sizeof(Value) && Value == 1;
}

void ShowLoadFailure(EFI_STATUS Status) {
  const Describe Why(Status);
  if (Status == EFI_SECURITY_VIOLATION || Status == EFI_ACCESS_DENIED) {
    VOID *Shim = nullptr;
    const bool ThroughShim = !EFI_ERROR(gBS->LocateProtocol(&gShimLockGuid, nullptr, &Shim));
    const bool SignaturesChecked = ThroughShim || SecureBootIsOn();
    if (SignaturesChecked) {
      Print("Quarnel.efi was refused (%s): it is not signed by a key this machine trusts.\n",
            Why.text());
    }
    if (ThroughShim) {
      Print("shim looked for its signer in the MOK list and in db. Enrol the stick's\n"
            "certificate with MokManager (see README.txt on the stick), or switch Secure\n"
            "Boot off.\n");
    } else if (SignaturesChecked) {
      Print("Secure Boot is on and its signer is not in the firmware's db. Enrol the\n"
            "certificate it was signed with in db (see README.txt on the stick), or switch\n"
            "Secure Boot off.\n");
    } else {
      Print("Quarnel.efi was refused (%s) by the firmware's security policy, though\n"
            "Secure Boot is off.\n",
            Why.text());
    }
  } else if (Status == EFI_NOT_FOUND) {
    Print("Quarnel.efi is not on this stick (%s): it belongs at the root of the stick's\n"
          "partition, beside the EFI folder.\n",
          Why.text());
  } else {
    Print("The firmware could not load \\Quarnel.efi (%s): it is damaged or not an\n"
          "x86-64 EFI application.\n",
          Why.text());
  }
}

// The system table's ConOut, swapped for a console that keeps a copy of
// what is printed and passes every call on; the table's CRC is made anew
// each time it changes.
class RecordingConsole {
public:
  explicit RecordingConsole(OutputRecord &Record) : Record_(&Record) {}

  void install() {
    Console_ = gST->ConOut;
    Protocol_.Reset = Forward<&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::Reset>::call;
    Protocol_.OutputString = outputString;
    Protocol_.TestString = Forward<&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::TestString>::call;
    Protocol_.QueryMode = Forward<&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::QueryMode>::call;
    Protocol_.SetMode = Forward<&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::SetMode>::call;
    Protocol_.SetAttribute = Forward<&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::SetAttribute>::call;
    Protocol_.ClearScreen = Forward<&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::ClearScreen>::call;
    Protocol_.SetCursorPosition =
        Forward<&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::SetCursorPosition>::call;
    Protocol_.EnableCursor = Forward<&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::EnableCursor>::call;
    Protocol_.Mode = Console_->Mode;
    setConOut(&Protocol_);
  }

  void remove() { setConOut(Console_); }

private:
  static RecordingConsole &of(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
    // Protocol_ is the first member.
    return *reinterpret_cast<RecordingConsole *>(This);
  }

  template <auto Member, typename Service = decltype(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{}.*Member)>
  struct Forward;
  template <auto Member, typename... A>
  struct Forward<Member, EFI_STATUS(EFIAPI *&&)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, A...)> {
    static EFI_STATUS EFIAPI call(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, A... Arguments) {
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = of(This).Console_;
      return (Console->*Member)(Console, Arguments...);
    }
  };

  static EFI_STATUS EFIAPI outputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
    RecordingConsole &Self = of(This);
    Self.Record_->append(String);
    return Self.Console_->OutputString(Self.Console_, String);
  }

  static void setConOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console) {
    gST->ConOut = Console;
    gST->Hdr.CRC32 = 0;
    UINT32 Crc = 0;
    gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc);
    gST->Hdr.CRC32 = Crc;
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol_ = {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console_ = nullptr;
  OutputRecord *Record_;
};

// Starts the loaded child as a shell would, with its file name as its one
// argument, and records what it prints. Returns the child's status.
EFI_STATUS StartApplication(EFI_HANDLE Child, OutputRecord &Record) {
  CHAR16 Name[] = u"Quarnel.efi";
  CHAR16 *Argv[] = {Name, nullptr};
  // No redirection: the shell's standard handles would be its console's,
  // which Quarnel does not use.
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {Argv, 1, nullptr, nullptr, nullptr};
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Child, &gEfiShellParametersProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Parameters);
  if (EFI_ERROR(Status)) {
    Print("Could not give Quarnel.efi its command line (%s).\n", Describe(Status).text());
    gBS->UnloadImage(Child);
    return Status;
  }
  RecordingConsole Console(Record);
  Console.install();
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  Status = gBS->StartImage(Child, &ExitDataSize, &ExitData);
  Console.remove();
  if (ExitData != nullptr) {
    gBS->FreePool(ExitData);
  }
  gBS->UninstallProtocolInterface(Child, &gEfiShellParametersProtocolGuid, &Parameters);
  return Status;
}

EFI_STATUS Run(EFI_HANDLE ImageHandle, OutputRecord &Record) {
  auto *Loaded =
      HandleProtocolOf<EFI_LOADED_IMAGE_PROTOCOL>(ImageHandle, gEfiLoadedImageProtocolGuid);
  EFI_HANDLE Device = Loaded != nullptr ? Loaded->DeviceHandle : nullptr;
  auto *FileSystem =
      HandleProtocolOf<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Device, gEfiSimpleFileSystemProtocolGuid);
  if (FileSystem == nullptr) {
    Print("The device this launcher was started from has no file system the firmware\n"
          "can read, so Quarnel.efi cannot be loaded from it. Write the stick's image\n"
          "to the stick again.\n");
    return EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    Print("The stick's file system cannot be opened (%s).\n", Describe(Status).text());
    return Status;
  }

  // A quarnel.txt from an earlier run must not read as this machine's.
  const EFI_STATUS Removed = RemoveFile(Root, OUTPUT_NAME);
  if (EFI_ERROR(Removed)) {
    Print("The old quarnel.txt cannot be removed (%s): it is not this machine's output,\n"
          "and this run's will not be saved. Is the stick write-protected?\n",
          Describe(Removed).text());
  } else {
    RemoveFile(Root, TEMPORARY_NAME); // left by a run that was cut off
  }

  ApplicationPath Path;
  auto *DevicePath = HandleProtocolOf<EFI_DEVICE_PATH_PROTOCOL>(Device, gEfiDevicePathProtocolGuid);
  if (DevicePath == nullptr || !Path.build(DevicePath)) {
    Print("The firmware gives no usable device path for the stick, so Quarnel.efi\n"
          "cannot be loaded from it.\n");
    Root->Close(Root);
    return EFI_UNSUPPORTED;
  }
  EFI_HANDLE Child = nullptr;
  Status = gBS->LoadImage(FALSE, ImageHandle, Path.path(), nullptr, 0, &Child);
  if (EFI_ERROR(Status)) {
    ShowLoadFailure(Status);
    // A refused image may still have been loaded (UEFI Specification 7.4).
    if (Child != nullptr) {
      gBS->UnloadImage(Child);
    }
    Root->Close(Root);
    return Status;
  }

  Status = StartApplication(Child, Record);
  Print("\nQuarnel.efi returned %s.\n", Describe(Status).text());
  EFI_STATUS Saved = EFI_SUCCESS;
  if (EFI_ERROR(Removed)) {
    Saved = Removed;
  } else if (Record.overflowed()) {
    Print("Quarnel.efi printed more than %u characters, more than its output ever is:\n"
          "quarnel.txt is not saved. %a\n",
          OUTPUT_RECORD_CAPACITY, ONLY_ON_SCREEN);
    Saved = EFI_BUFFER_TOO_SMALL;
  } else if (Record.text().empty()) {
    Print("Quarnel.efi printed nothing, so no quarnel.txt is saved.\n");
  } else {
    Saved = SaveOutput(Root, Record.text());
    if (EFI_ERROR(Saved)) {
      ShowSaveFailure(Saved);
    } else {
      Print("The same output is saved on this stick as \\quarnel.txt.\n");
    }
  }
  Root->Close(Root);
  return EFI_ERROR(Status) ? Status : Saved;
}

// Leaves the messages on the screen until a key is pressed or the time is up.
void WaitForKeyOrTimeout() {
  Print("Press any key to return to the firmware; it returns by itself in %u seconds.\n",
        KEY_TIMEOUT_SECONDS);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Keyboard = gST->ConIn;
  EFI_INPUT_KEY Key;
  EFI_EVENT Events[2] = {};
  UINTN Count = 0;
  if (Keyboard != nullptr) {
    for (UINTN Stale = 0;
         Stale < MAX_STALE_KEYS && !EFI_ERROR(Keyboard->ReadKeyStroke(Keyboard, &Key)); ++Stale) {
    }
    Events[Count++] = Keyboard->WaitForKey;
  }
  EFI_EVENT Timer = nullptr;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer))) {
    if (!EFI_ERROR(
            gBS->SetTimer(Timer, TimerRelative, KEY_TIMEOUT_SECONDS * TIMER_TICKS_PER_SECOND))) {
      Events[Count++] = Timer;
    }
  }
  UINTN Index = 0;
  if (Count > 0 && !EFI_ERROR(gBS->WaitForEvent(Count, Events, &Index)) && Keyboard != nullptr &&
      Index == 0) {
    Keyboard->ReadKeyStroke(Keyboard, &Key);
  }
  if (Timer != nullptr) {
    gBS->CloseEvent(Timer);
  }
}

} // namespace

EFI_STATUS UefiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE * /*SystemTable*/) {
  OutputRecord Record; // on the stack: 4 KiB the image's file need not hold
  const EFI_STATUS Status = Run(ImageHandle, Record);
  WaitForKeyOrTimeout();
  return Status;
}
