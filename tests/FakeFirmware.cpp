// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FakeFirmware.h"

#include <Library/UefiApplicationEntryPoint.h>
#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace fake {

// Boot services are plain C functions that get no context argument, so they reach the fake's state
// through this pointer. The constructor sets it and the destructor clears it, which allows one
// live Firmware at a time.
Firmware *Firmware::Current = nullptr;

namespace {

// A service's name as a template argument, so that each unexpected member
// gets a function of its own that knows what it is called.
template <size_t N> struct ServiceName {
  // N counts the terminating zero, which is copied too, so Chars can be used as a C string.
  constexpr ServiceName(const char (&Text)[N]) { std::copy_n(Text, N, Chars); }
  // Has to be public: a class type can be a template parameter only if its members are.
  char Chars[N];
};

std::string ShowPointer(const void *Pointer) {
  if (Pointer == nullptr) {
    return "null";
  }
  // Room for 0x, the 16 digits of a 64-bit address and the terminator, 19 characters in all.
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%jx",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(Pointer)));
  return Text;
}

std::string ShowGuid(const EFI_GUID &Guid) {
  // A GUID takes 36 characters plus the terminator. The first two bytes of Data4 form the fourth
  // group, the other six the last.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// An argument of an unexpected call as the record shows it: numbers in
// decimal, strings and GUIDs by content, the fake's console by name and a
// PCI I/O instance by its location.
template <typename T> std::string Show(T Value) {
  // The particular pointer types have to come before the general pointer branch, which would show
  // them as bare addresses.
  if constexpr (std::is_same_v<T, CHAR16 *> || std::is_same_v<T, const CHAR16 *>) {
    return Value == nullptr ? "null" : "u\"" + Ascii(Value) + "\"";
  } else if constexpr (std::is_same_v<T, const EFI_GUID *>) {
    return Value == nullptr ? "null" : ShowGuid(*Value);
  } else if constexpr (std::is_same_v<T, EFI_PCI_IO_PROTOCOL *>) {
    // functionOf() only compares addresses, so a pointer that belongs to no function is never
    // dereferenced and is shown as an address. A known one reads like PciIo(0:0:2.0).
    if (const PciFunction *Function = Firmware::current().functionOf(Value)) {
      return "PciIo(" + std::to_string(Function->Segment) + ":" + std::to_string(Function->Bus) +
             ":" + std::to_string(Function->Device) + "." + std::to_string(Function->Function) +
             ")";
    }
    return ShowPointer(Value);
  } else if constexpr (std::is_same_v<T, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>) {
    return Value == &Firmware::current().ConOut ? "ConOut" : ShowPointer(Value);
  } else if constexpr (std::is_function_v<std::remove_pointer_t<T>>) {
    // A function pointer doesn't convert to const void * by itself, so it needs this cast and a
    // branch ahead of the one for other pointers.
    return ShowPointer(reinterpret_cast<const void *>(Value));
  } else if constexpr (std::is_pointer_v<T>) {
    return ShowPointer(Value);
  } else if constexpr (std::is_enum_v<T>) {
    // std::to_string takes no scoped enum, so the value goes through its underlying type.
    return std::to_string(static_cast<std::underlying_type_t<T>>(Value));
  } else {
    return std::to_string(Value);
  }
}

// Arguments become text at the time of the call, so the record stays readable after the things
// they point at are gone.
template <typename... A> void RecordUnexpected(const char *Name, A... Arguments) {
  Firmware::current().Unexpected.record({Name, {Show(Arguments)...}});
}

// The one service behind every member the fake does not implement: it
// records the call and answers EFI_UNSUPPORTED.
template <ServiceName Name, typename Service> struct UnexpectedService;
// Takes the slot's pointer type apart into result and arguments, so that answer() has exactly the
// signature the table expects.
template <ServiceName Name, typename R, typename... A>
struct UnexpectedService<Name, R(EFIAPI *)(A...)> {
  static R EFIAPI answer(A... Arguments) {
    RecordUnexpected(Name.Chars, Arguments...);
    // Some services return nothing, RestoreTPL for one. Those that return something other than a
    // status get the same number cast to their type.
    if constexpr (!std::is_void_v<R>) {
      return static_cast<R>(EFI_UNSUPPORTED);
    }
  }
};
// The C varargs services: the arguments after the fixed ones are not read.
template <ServiceName Name, typename R, typename... A>
struct UnexpectedService<Name, R(EFIAPI *)(A..., ...)> {
  static R EFIAPI answer(A... Arguments, ...) {
    // The dots in the record mark that more arguments may have followed.
    Firmware::current().Unexpected.record({Name.Chars, {Show(Arguments)..., "..."}});
    return static_cast<R>(EFI_UNSUPPORTED);
  }
};

// Service is deduced from the slot, so a caller gives only the name.
template <ServiceName Name, typename Service> void SetUnexpected(Service &Slot) {
  Slot = &UnexpectedService<Name, Service>::answer;
}

// Table.Member becomes an unexpected service named "Table.Member".
#define UNEXPECTED(Table, Member) SetUnexpected<#Table "." #Member>((Table).Member)

// Turns the This pointer of a PCI I/O call back into the function that owns it. The protocol of a
// copied PciFunction has another address and counts as unknown.
PciFunction &FunctionOf(EFI_PCI_IO_PROTOCOL *This) {
  if (PciFunction *Function = Firmware::current().functionOf(This)) {
    return *Function;
  }
  throw std::logic_error("PCI I/O call with an unknown This");
}

// What a failing call may leave in its outputs.
constexpr UINTN SCRIBBLE = 0x5A5A5A5A5A5A5A5A;

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                              UINTN *DeviceNumber, UINTN *FunctionNumber) {
  PciFunction &Function = FunctionOf(This);
  // Tests whether a status was set, not what it is: even EFI_SUCCESS, if set, would return here
  // without the location.
  if (Function.LocationStatus) {
    if (Function.FailureScribbles) {
      *SegmentNumber = *BusNumber = *DeviceNumber = *FunctionNumber = SCRIBBLE;
    }
    return *Function.LocationStatus;
  }
  *SegmentNumber = Function.Segment;
  *BusNumber = Function.Bus;
  *DeviceNumber = Function.Device;
  *FunctionNumber = Function.Function;
  return EFI_SUCCESS;
}

UINTN WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH Width) {
  // The low two bits of a width give the element size as a power of two, also for the FIFO and
  // fill widths. EfiPciIoWidthUint32 is 2, so 1 << 2 = 4 bytes.
  return static_cast<UINTN>(1) << (static_cast<UINT32>(Width) & 3);
}

EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                          UINTN Count, VOID *Buffer) {
  PciFunction &Function = FunctionOf(This);
  // Recorded before any check, so that reads which fail are counted too.
  Function.Reads.push_back({Width, Offset, Count});
  // Only the start offset is compared: a longer read that begins at 0x00 and runs over a listed
  // 0x04 doesn't fail.
  if (std::find(Function.FailingReadOffsets.begin(), Function.FailingReadOffsets.end(), Offset) !=
      Function.FailingReadOffsets.end()) {
    if (Function.FailureScribbles && Width <= EfiPciIoWidthUint64) {
      // Fills every element asked for with 0x5A, so a dword left in use would show as 5A5A5A5A.
      std::memset(Buffer, static_cast<int>(SCRIBBLE & 0xFF), WidthBytes(Width) * Count);
    }
    return EFI_DEVICE_ERROR;
  }
  if (Width > EfiPciIoWidthUint64) {
    return EFI_UNSUPPORTED; // FIFO and fill widths are not modelled
  }
  const UINTN Bytes = WidthBytes(Width) * Count;
  // Reads must be aligned to their width and end within Config. A dword at 0x02 is refused, as 2 %
  // 4 is not 0.
  if (Offset % WidthBytes(Width) != 0 || Offset + Bytes > Function.Config.size()) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, Function.Config.data() + Offset, Bytes);
  return EFI_SUCCESS;
}

} // namespace

// Gives the form Name(first, second), or Name() without arguments.
std::string Call::text() const {
  std::string Text = Name + "(";
  for (size_t I = 0; I < Arguments.size(); ++I) {
    Text += (I == 0 ? "" : ", ") + Arguments[I];
  }
  return Text + ")";
}

// The swap leaves the recorder empty, so calls taken here no longer show up in text().
std::vector<Call> CallRecorder::take() {
  std::vector<Call> Taken;
  Taken.swap(Calls_);
  return Taken;
}

// One call a line, oldest first; an empty string means that nothing was recorded.
std::string CallRecorder::text() const {
  std::string Text;
  for (const Call &C : Calls_) {
    Text += C.text() + "\n";
  }
  return Text;
}

// Fills every service slot of the protocol. Only Pci.Read and GetLocation do real work; the others
// record the call.
PciFunction::PciFunction(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function)
    : Segment(Segment), Bus(Bus), Device(Device), Function(Function) {
  // The macro turns its first argument into text, so this alias makes the records say PciIo.Map
  // and not Protocol.Map.
  EFI_PCI_IO_PROTOCOL &PciIo = Protocol;
  UNEXPECTED(PciIo, PollMem);
  UNEXPECTED(PciIo, PollIo);
  UNEXPECTED(PciIo, Mem.Read);
  UNEXPECTED(PciIo, Mem.Write);
  UNEXPECTED(PciIo, Io.Read);
  UNEXPECTED(PciIo, Io.Write);
  PciIo.Pci.Read = PciRead;
  UNEXPECTED(PciIo, Pci.Write); // the image only reads
  UNEXPECTED(PciIo, CopyMem);
  UNEXPECTED(PciIo, Map);
  UNEXPECTED(PciIo, Unmap);
  UNEXPECTED(PciIo, AllocateBuffer);
  UNEXPECTED(PciIo, FreeBuffer);
  UNEXPECTED(PciIo, Flush);
  PciIo.GetLocation = GetLocation;
  UNEXPECTED(PciIo, Attributes);
  UNEXPECTED(PciIo, GetBarAttributes);
  UNEXPECTED(PciIo, SetBarAttributes);
}

// memcpy takes unaligned offsets and stores the bytes in the host's order, little-endian on the
// machines UEFI runs on. Offset + 4 must not pass the end of Config, as nothing checks it here.
void PciFunction::setDword(UINT32 Offset, UINT32 Value) {
  std::memcpy(Config.data() + Offset, &Value, sizeof(Value));
}

UINT32 PciFunction::dword(UINT32 Offset) const {
  UINT32 Value = 0;
  std::memcpy(&Value, Config.data() + Offset, sizeof(Value));
  return Value;
}

// Every dword of the conventional space differs (7 and 256 are coprime).
void PciFunction::fillPattern() {
  for (size_t I = 0; I < Config.size(); ++I) {
    // The cast keeps the value modulo 256. The first bytes are 03 0A 11 18, so the first dword
    // reads 18110A03, and the pattern repeats every 256 bytes.
    Config[I] = static_cast<UINT8>(I * 7 + 3);
  }
}

Firmware::Firmware() {
  // Checked before Current is set, so a refused second instance leaves the first one in charge.
  if (Current != nullptr) {
    throw std::logic_error("one fake firmware at a time");
  }
  Current = this;

  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.Hdr.HeaderSize = sizeof(SystemTable);
  SystemTable.ConOut = &ConOut;
  SystemTable.BootServices = &BootServices;

  UNEXPECTED(ConOut, Reset);
  ConOut.OutputString = OutputString;
  UNEXPECTED(ConOut, TestString);
  UNEXPECTED(ConOut, QueryMode);
  UNEXPECTED(ConOut, SetMode);
  UNEXPECTED(ConOut, SetAttribute);
  UNEXPECTED(ConOut, ClearScreen);
  UNEXPECTED(ConOut, SetCursorPosition);
  UNEXPECTED(ConOut, EnableCursor);

  BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.Hdr.HeaderSize = sizeof(BootServices);
  // Each slot gets a function, so a stray call is recorded and answered instead of jumping through
  // an empty pointer.
  UNEXPECTED(BootServices, RaiseTPL);
  UNEXPECTED(BootServices, RestoreTPL);
  UNEXPECTED(BootServices, AllocatePages);
  UNEXPECTED(BootServices, FreePages);
  UNEXPECTED(BootServices, GetMemoryMap);
  BootServices.AllocatePool = AllocatePool;
  BootServices.FreePool = FreePool;
  UNEXPECTED(BootServices, CreateEvent);
  UNEXPECTED(BootServices, SetTimer);
  UNEXPECTED(BootServices, WaitForEvent);
  UNEXPECTED(BootServices, SignalEvent);
  UNEXPECTED(BootServices, CloseEvent);
  UNEXPECTED(BootServices, CheckEvent);
  UNEXPECTED(BootServices, InstallProtocolInterface);
  UNEXPECTED(BootServices, ReinstallProtocolInterface);
  UNEXPECTED(BootServices, UninstallProtocolInterface);
  UNEXPECTED(BootServices, HandleProtocol); // the kit opens protocols with OpenProtocol
  UNEXPECTED(BootServices, RegisterProtocolNotify);
  UNEXPECTED(BootServices, LocateHandle);
  UNEXPECTED(BootServices, LocateDevicePath);
  UNEXPECTED(BootServices, InstallConfigurationTable);
  UNEXPECTED(BootServices, LoadImage);
  UNEXPECTED(BootServices, StartImage);
  UNEXPECTED(BootServices, Exit);
  UNEXPECTED(BootServices, UnloadImage);
  UNEXPECTED(BootServices, ExitBootServices);
  UNEXPECTED(BootServices, GetNextMonotonicCount);
  UNEXPECTED(BootServices, Stall);
  UNEXPECTED(BootServices, SetWatchdogTimer);
  UNEXPECTED(BootServices, ConnectController);
  UNEXPECTED(BootServices, DisconnectController);
  BootServices.OpenProtocol = OpenProtocol;
  UNEXPECTED(BootServices, CloseProtocol);
  UNEXPECTED(BootServices, OpenProtocolInformation);
  UNEXPECTED(BootServices, ProtocolsPerHandle);
  UNEXPECTED(BootServices, LocateHandleBuffer);
  BootServices.LocateProtocol = LocateProtocol;
  UNEXPECTED(BootServices, InstallMultipleProtocolInterfaces);
  UNEXPECTED(BootServices, UninstallMultipleProtocolInterfaces);
  UNEXPECTED(BootServices, CalculateCrc32);
  UNEXPECTED(BootServices, CopyMem);
  UNEXPECTED(BootServices, SetMem);
  UNEXPECTED(BootServices, CreateEventEx);

  // The image needs its handle before the shell protocols can be installed on it.
  ImageHandle_ = newHandle();
}

Firmware::~Firmware() {
  // EfiMain called without launch() leaves the globals set; they must not
  // outlive the tables they point at.
  if (gST == &SystemTable) {
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
  }
  // Lets the next test build its own firmware.
  Current = nullptr;
  if (!Unexpected.calls().empty()) {
    // Reports through gtest, because an exception leaving a destructor would end the program.
    ADD_FAILURE() << "calls to firmware services the test did not ask for:\n" << Unexpected.text();
  }
}

Firmware &Firmware::current() {
  if (Current == nullptr) {
    throw std::logic_error("a firmware service called with no fake firmware alive");
  }
  return *Current;
}

EFI_HANDLE Firmware::newHandle() {
  // The int's value doesn't matter: its heap address serves as a unique handle and stays put when
  // the vector grows.
  Handles_.push_back(std::make_unique<int>(0));
  return Handles_.back().get();
}

void Firmware::install(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface) {
  // Entries keep the order of installation, and both lookups return the first match. The interface
  // is only pointed at, so it must outlive its entry's use.
  Database_.push_back({Handle, Guid, Interface});
}

PciFunction &Firmware::addPciFunction(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function) {
  // Each function lives in its own heap object, because the database and the caller keep addresses
  // into it that must survive later additions.
  PciFunctions_.push_back(std::make_unique<PciFunction>(Segment, Bus, Device, Function));
  install(newHandle(), gEfiPciIoProtocolGuid, &PciFunctions_.back()->Protocol);
  return *PciFunctions_.back();
}

Firmware::CommandLine &Firmware::keepCommandLine(std::vector<std::u16string> Arguments) {
  CommandLines_.push_back(std::make_unique<CommandLine>());
  CommandLine &Line = *CommandLines_.back();
  // The strings must be in their final place before their addresses are taken, since a short
  // string may keep its characters inside the object itself.
  Line.Strings = std::move(Arguments);
  for (std::u16string &S : Line.Strings) {
    Line.Pointers.push_back(S.data());
  }
  // Ends Argv with a null pointer, as in C. Argc is taken from Strings and doesn't count it.
  Line.Pointers.push_back(nullptr);
  return Line;
}

void Firmware::installShellParameters(std::vector<std::u16string> Arguments) {
  CommandLine &Line = keepCommandLine(std::move(Arguments));
  ShellParameters.Argc = Line.Strings.size();
  ShellParameters.Argv = Line.Pointers.data();
  // Installed on the image's own handle, where OpenProtocol finds it only if asked with that
  // handle.
  install(ImageHandle_, gEfiShellParametersProtocolGuid, &ShellParameters);
}

void Firmware::installShellInterface(std::vector<std::u16string> Arguments) {
  CommandLine &Line = keepCommandLine(std::move(Arguments));
  // This protocol carries the image handle as well, besides the arguments.
  ShellInterface.ImageHandle = ImageHandle_;
  ShellInterface.Argc = Line.Strings.size();
  ShellInterface.Argv = Line.Pointers.data();
  install(ImageHandle_, gEfiShellInterfaceGuid, &ShellInterface);
}

EFI_STATUS Firmware::launch() {
  // Sets the library globals for the length of the call and puts the old ones back on return, or
  // when an exception passes through. The captured output isn't cleared, so a second launch adds
  // to it.
  const KitGlobals Globals(*this);
  return EfiMain(ImageHandle_, &SystemTable);
}

// Joins the pieces and so loses where each call ended; tests that count calls use outputCalls().
std::u16string Firmware::output() const {
  std::u16string All;
  for (const std::u16string &Call : OutputCalls_) {
    All += Call;
  }
  return All;
}

std::string Firmware::outputAscii() const {
  return Ascii(output());
}

// Returns null for a pointer that belongs to none of the functions, and leaves it to the caller
// whether that is an error.
PciFunction *Firmware::functionOf(const EFI_PCI_IO_PROTOCOL *This) {
  for (const auto &Function : PciFunctions_) {
    if (&Function->Protocol == This) {
      return Function.get();
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI Firmware::LocateProtocol(const EFI_GUID *Protocol, VOID * /*Registration*/,
                                           VOID **Interface) {
  Firmware &F = current();
  ++F.LocateCalls;
  EFI_STATUS Status = EFI_NOT_FOUND;
  *Interface = nullptr;
  for (const Entry &E : F.Database_) {
    // Matches on the GUID alone, so of several PCI functions the one added first wins.
    if (CompareGuid(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      Status = EFI_SUCCESS;
      break;
    }
  }
  // A status set by the test replaces the result only after the search, so the interface stays
  // filled in even when an error is returned.
  return F.LocateStatus.value_or(Status);
}

EFI_STATUS EFIAPI Firmware::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                         VOID **Interface, EFI_HANDLE AgentHandle,
                                         EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  // Any attribute but GET_PROTOCOL, or a null Interface, goes on record and is refused.
  if (Attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL || Interface == nullptr) {
    // Nothing in the kit opens protocols any other way.
    RecordUnexpected("BootServices.OpenProtocol", Handle, Protocol, Interface, AgentHandle,
                     ControllerHandle, Attributes);
    return EFI_INVALID_PARAMETER;
  }
  for (const Entry &E : current().Database_) {
    // Handle and GUID must both match, unlike in LocateProtocol.
    if (E.Handle == Handle && CompareGuid(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Firmware::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Firmware &F = current();
  // Allocations grows with each success and doesn't shrink on free. With a limit of 2 the third
  // request and all later ones fail, whatever was freed; with 0 every request fails.
  if (F.AllocationsBeforeFailure && F.Allocations.size() >= *F.AllocationsBeforeFailure) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  // malloc may answer a request for 0 bytes with null, which would look like lack of memory here,
  // so at least one byte is asked for above.
  if (*Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  F.Allocations.push_back({Size, PoolType});
  ++F.LiveAllocations;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::FreePool(VOID *Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  // Returns to 0 once everything allocated was freed, which tests check for leaks. A null pointer
  // is refused above and leaves the count alone.
  --current().LiveAllocations;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                         CHAR16 *String) {
  // Copies the text up to its terminator, so the caller may reuse its buffer. Each call becomes an
  // entry of its own.
  current().OutputCalls_.emplace_back(String);
  return EFI_SUCCESS;
}

// The initialisers save the old globals before the body overwrites them.
KitGlobals::KitGlobals(Firmware &Firmware)
    : ImageHandle_(gImageHandle), SystemTable_(gST), BootServices_(gBS) {
  gImageHandle = Firmware.imageHandle();
  gST = &Firmware.SystemTable;
  gBS = &Firmware.BootServices;
}

// Puts back what was there before and not null, so nested instances work if they end in reverse
// order.
KitGlobals::~KitGlobals() {
  gImageHandle = ImageHandle_;
  gST = SystemTable_;
  gBS = BootServices_;
}

std::u16string Ucs2(const std::string &Utf8Text) {
  std::u16string Out;
  for (size_t I = 0; I < Utf8Text.size();) {
    const auto Lead = static_cast<unsigned char>(Utf8Text[I]);
    // The lead byte tells the length of the sequence. The input has to be well-formed UTF-8, as
    // neither this nor the loop below checks it.
    const size_t Length = Lead < 0x80 ? 1 : Lead < 0xE0 ? 2 : Lead < 0xF0 ? 3 : 4;
    // The shift drops the length bits of the lead byte: 0x1F, 0x0F and 0x07 remain for 2, 3 and 4
    // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t CodePoint = Length == 1 ? Lead : Lead & (0x7F >> Length);
    for (size_t K = 1; K < Length; ++K) {
      CodePoint = (CodePoint << 6) | (static_cast<unsigned char>(Utf8Text[I + K]) & 0x3F);
    }
    I += Length;
    if (CodePoint >= 0x10000) {
      // Beyond 16 bits the code point is split into a surrogate pair: 0x1F600 leaves 0xF600, which
      // gives D83D and DE00.
      CodePoint -= 0x10000;
      Out += static_cast<char16_t>(0xD800 + (CodePoint >> 10));
      Out += static_cast<char16_t>(0xDC00 + (CodePoint & 0x3FF));
    } else {
      Out += static_cast<char16_t>(CodePoint);
    }
  }
  return Out;
}

// Puts out one character for each UTF-16 unit, so positions and lengths stay the same; a surrogate
// pair becomes two question marks.
std::string Ascii(const std::u16string &Text) {
  std::string Out;
  for (char16_t Unit : Text) {
    if (Unit < 0x80) {
      Out += static_cast<char>(Unit);
    } else {
      Out += '?'; // console output in these tests is ASCII; mark anything else
    }
  }
  return Out;
}

} // namespace fake
