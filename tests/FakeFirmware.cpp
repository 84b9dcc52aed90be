#include "FakeFirmware.h"

#include <Library/UefiApplicationEntryPoint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fake {

Firmware *Firmware::Current = nullptr;

namespace {

PciFunction &FunctionOf(EFI_PCI_IO_PROTOCOL *This) {
  return Firmware::functionOf(This);
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                              UINTN *DeviceNumber, UINTN *FunctionNumber) {
  PciFunction &Function = FunctionOf(This);
  if (EFI_ERROR(Function.LocationStatus)) {
    return Function.LocationStatus;
  }
  *SegmentNumber = Function.Segment;
  *BusNumber = Function.Bus;
  *DeviceNumber = Function.Device;
  *FunctionNumber = Function.Function;
  return EFI_SUCCESS;
}

UINTN WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH Width) {
  return static_cast<UINTN>(1) << (static_cast<UINT32>(Width) & 3);
}

EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                          UINTN Count, VOID *Buffer) {
  PciFunction &Function = FunctionOf(This);
  Function.Reads.push_back({Width, Offset, Count});
  if (std::find(Function.FailingReadOffsets.begin(), Function.FailingReadOffsets.end(), Offset) !=
      Function.FailingReadOffsets.end()) {
    return EFI_DEVICE_ERROR;
  }
  if (Width > EfiPciIoWidthUint64) {
    return EFI_UNSUPPORTED; // FIFO and fill widths are not modelled
  }
  const UINTN Bytes = WidthBytes(Width) * Count;
  if (Offset % WidthBytes(Width) != 0 || Offset + Bytes > Function.Config.size()) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, Function.Config.data() + Offset, Bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                           UINT32 Offset, UINTN Count, VOID * /*Buffer*/) {
  FunctionOf(This).Writes.push_back({Width, Offset, Count});
  return EFI_UNSUPPORTED;
}

} // namespace

// Any member the application has no business calling is counted.
template <typename Service> struct CountedUnsupported;
template <typename... A>
struct CountedUnsupported<EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *, A...)> {
  static EFI_STATUS EFIAPI Call(EFI_PCI_IO_PROTOCOL *This, A...) {
    ++FunctionOf(This).OtherCalls;
    return EFI_UNSUPPORTED;
  }
};
template <typename Service> void SetCounted(Service &Slot) {
  Slot = &CountedUnsupported<Service>::Call;
}

PciFunction::PciFunction(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function)
    : Segment(Segment), Bus(Bus), Device(Device), Function(Function) {
  SetCounted(Protocol.PollMem);
  SetCounted(Protocol.PollIo);
  SetCounted(Protocol.Mem.Read);
  SetCounted(Protocol.Mem.Write);
  SetCounted(Protocol.Io.Read);
  SetCounted(Protocol.Io.Write);
  Protocol.Pci.Read = PciRead;
  Protocol.Pci.Write = PciWrite;
  SetCounted(Protocol.CopyMem);
  SetCounted(Protocol.Map);
  SetCounted(Protocol.Unmap);
  SetCounted(Protocol.AllocateBuffer);
  SetCounted(Protocol.FreeBuffer);
  SetCounted(Protocol.Flush);
  Protocol.GetLocation = GetLocation;
  SetCounted(Protocol.Attributes);
  SetCounted(Protocol.GetBarAttributes);
  SetCounted(Protocol.SetBarAttributes);
}

void PciFunction::setDword(UINT32 Offset, UINT32 Value) {
  std::memcpy(Config.data() + Offset, &Value, sizeof(Value));
}

UINT32 PciFunction::dword(UINT32 Offset) const {
  UINT32 Value = 0;
  std::memcpy(&Value, Config.data() + Offset, sizeof(Value));
  return Value;
}

Firmware::Firmware() {
  if (Current != nullptr) {
    throw std::logic_error("one fake firmware at a time");
  }
  Current = this;

  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.Hdr.HeaderSize = sizeof(SystemTable);
  SystemTable.ConOut = &ConOut;
  SystemTable.BootServices = &BootServices;

  SetUnsupported(ConOut.Reset);
  ConOut.OutputString = OutputString;
  SetUnsupported(ConOut.TestString);
  SetUnsupported(ConOut.QueryMode);
  SetUnsupported(ConOut.SetMode);
  SetUnsupported(ConOut.SetAttribute);
  SetUnsupported(ConOut.ClearScreen);
  SetUnsupported(ConOut.SetCursorPosition);
  SetUnsupported(ConOut.EnableCursor);

  EFI_BOOT_SERVICES &Bs = BootServices;
  Bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Bs.Hdr.HeaderSize = sizeof(Bs);
  SetUnsupported(Bs.RaiseTPL);
  SetUnsupported(Bs.RestoreTPL);
  SetUnsupported(Bs.AllocatePages);
  SetUnsupported(Bs.FreePages);
  SetUnsupported(Bs.GetMemoryMap);
  Bs.AllocatePool = AllocatePool;
  Bs.FreePool = FreePool;
  SetUnsupported(Bs.CreateEvent);
  SetUnsupported(Bs.SetTimer);
  SetUnsupported(Bs.WaitForEvent);
  SetUnsupported(Bs.SignalEvent);
  SetUnsupported(Bs.CloseEvent);
  SetUnsupported(Bs.CheckEvent);
  SetUnsupported(Bs.InstallProtocolInterface);
  SetUnsupported(Bs.ReinstallProtocolInterface);
  SetUnsupported(Bs.UninstallProtocolInterface);
  Bs.HandleProtocol = HandleProtocol;
  SetUnsupported(Bs.RegisterProtocolNotify);
  SetUnsupported(Bs.LocateHandle);
  SetUnsupported(Bs.LocateDevicePath);
  SetUnsupported(Bs.InstallConfigurationTable);
  SetUnsupported(Bs.LoadImage);
  SetUnsupported(Bs.StartImage);
  SetUnsupported(Bs.Exit);
  SetUnsupported(Bs.UnloadImage);
  SetUnsupported(Bs.ExitBootServices);
  SetUnsupported(Bs.GetNextMonotonicCount);
  SetUnsupported(Bs.Stall);
  SetUnsupported(Bs.SetWatchdogTimer);
  SetUnsupported(Bs.ConnectController);
  SetUnsupported(Bs.DisconnectController);
  Bs.OpenProtocol = OpenProtocol;
  SetUnsupported(Bs.CloseProtocol);
  SetUnsupported(Bs.OpenProtocolInformation);
  SetUnsupported(Bs.ProtocolsPerHandle);
  SetUnsupported(Bs.LocateHandleBuffer);
  Bs.LocateProtocol = LocateProtocol;
  SetUnsupported(Bs.InstallMultipleProtocolInterfaces);
  SetUnsupported(Bs.UninstallMultipleProtocolInterfaces);
  SetUnsupported(Bs.CalculateCrc32);
  SetUnsupported(Bs.CopyMem);
  SetUnsupported(Bs.SetMem);
  SetUnsupported(Bs.CreateEventEx);

  ImageHandle_ = newHandle();
}

Firmware::~Firmware() {
  Current = nullptr;
}

EFI_HANDLE Firmware::newHandle() {
  Handles_.push_back(std::make_unique<int>(0));
  return Handles_.back().get();
}

void Firmware::install(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface) {
  Database_.push_back({Handle, Guid, Interface});
}

PciFunction &Firmware::addPciFunction(UINTN Segment, UINTN Bus, UINTN Device, UINTN Function) {
  PciFunctions_.push_back(std::make_unique<PciFunction>(Segment, Bus, Device, Function));
  install(newHandle(), gEfiPciIoProtocolGuid, &PciFunctions_.back()->Protocol);
  return *PciFunctions_.back();
}

EFI_STATUS Firmware::launch() {
  return EfiMain(ImageHandle_, &SystemTable);
}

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

EFI_STATUS EFIAPI Firmware::LocateProtocol(const EFI_GUID *Protocol, VOID * /*Registration*/,
                                           VOID **Interface) {
  ++Current->LocateCalls;
  EFI_STATUS Status = EFI_NOT_FOUND;
  *Interface = nullptr;
  for (const Entry &E : Current->Database_) {
    if (CompareGuid(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      Status = EFI_SUCCESS;
      break;
    }
  }
  return Current->OverrideLocateStatus ? Current->LocateStatus : Status;
}

EFI_STATUS EFIAPI Firmware::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                           VOID **Interface) {
  for (const Entry &E : Current->Database_) {
    if (E.Handle == Handle && CompareGuid(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Firmware::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                         VOID **Interface, EFI_HANDLE /*AgentHandle*/,
                                         EFI_HANDLE /*ControllerHandle*/, UINT32 Attributes) {
  if (Attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL || Interface == nullptr) {
    return EFI_INVALID_PARAMETER; // nothing in the kit opens protocols any other way
  }
  return HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI Firmware::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Firmware &F = *Current;
  if (F.Allocations.size() >= F.AllocationsBeforeFailure) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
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
  --Current->LiveAllocations;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL * /*This*/,
                                         CHAR16 *String) {
  Current->OutputCalls_.emplace_back(String);
  return EFI_SUCCESS;
}

PciFunction &Firmware::functionOf(EFI_PCI_IO_PROTOCOL *This) {
  for (const auto &Function : Current->PciFunctions_) {
    if (&Function->Protocol == This) {
      return *Function;
    }
  }
  throw std::logic_error("PCI I/O call with an unknown This");
}

std::u16string Ucs2(const std::string &Utf8Text) {
  std::u16string Out;
  for (size_t I = 0; I < Utf8Text.size();) {
    const auto Lead = static_cast<unsigned char>(Utf8Text[I]);
    const size_t Length = Lead < 0x80 ? 1 : Lead < 0xE0 ? 2 : Lead < 0xF0 ? 3 : 4;
    char32_t CodePoint = Length == 1 ? Lead : Lead & (0x7F >> Length);
    for (size_t K = 1; K < Length; ++K) {
      CodePoint = (CodePoint << 6) | (static_cast<unsigned char>(Utf8Text[I + K]) & 0x3F);
    }
    I += Length;
    if (CodePoint >= 0x10000) {
      CodePoint -= 0x10000;
      Out += static_cast<char16_t>(0xD800 + (CodePoint >> 10));
      Out += static_cast<char16_t>(0xDC00 + (CodePoint & 0x3FF));
    } else {
      Out += static_cast<char16_t>(CodePoint);
    }
  }
  return Out;
}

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
