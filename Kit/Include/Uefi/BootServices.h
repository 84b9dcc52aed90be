// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_BOOT_SERVICES (UEFI Specification 4.4 and chapter 7). Every slot is
// declared, in the UEFI Specification's order, so that each service sits at the
// offset the firmware fills in. GUIDs that a service only reads are passed
// as const pointers, which is the same on the wire.
#pragma once

#include <Uefi/SystemTable.h>

// Lays out the table of services that the firmware offers until the operating system takes over,
// with the types its calls use. Programs reach it through gBS, as Quarnel does to find a PCI
// controller. Many services come in pairs whose results feed each other: pages or pool are
// allocated and freed, a priority is raised and restored, a protocol is opened and closed.
// ExitBootServices ends the use of the whole table. The function types come first, then the table
// built from them, then assertions that hold each slot at its offset.
struct EFI_DEVICE_PATH_PROTOCOL;
// Left incomplete, so a memory map cannot be indexed as an array here. Its entries have to be
// stepped through by the DescriptorSize that GetMemoryMap returns, which may be larger than the
// structure a program knows.
struct EFI_MEMORY_DESCRIPTOR;
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

// The type decides how AllocatePages reads its Memory argument on entry: ignored for
// AllocateAnyPages, the highest acceptable address for AllocateMaxAddress, the exact address for
// AllocateAddress. On success Memory holds the address allocated.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
};

// The order of the names sets their values, so a new type belongs just before EfiMaxMemoryType,
// which is a bound and not a type. The type chosen for an allocation also tells the operating
// system whether it may reuse the memory after boot services end.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
};
// Enumerations cross the firmware boundary as 32-bit values.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && EfiLoaderData == 2 && EfiUnacceptedMemoryType == 15,
              "EFI_MEMORY_TYPE has the UEFI Specification's values");

// Event types and task priority levels (7.1).
constexpr UINT32 EVT_TIMER = 0x80000000;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

// SetTimer counts TriggerTime in units of 100 ns, so 10,000,000 is one second, either once
// (TimerRelative) or repeatedly (TimerPeriodic).
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

// The search type decides which arguments of LocateHandle count: ByProtocol uses Protocol,
// ByRegisterNotify uses SearchKey, and AllHandles uses neither.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

// These are separate bits of OpenProtocol's Attributes, but few combinations are accepted;
// BY_DRIVER with EXCLUSIVE, 0x10 | 0x20 = 0x30, is one.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
// Only asks whether the handle supports the protocol; no interface pointer is returned.
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
// An exclusive open first makes the firmware disconnect drivers that hold the interface BY_DRIVER,
// so it can stop a device that is in use.
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

using EFI_EVENT_NOTIFY = VOID(EFIAPI *)(EFI_EVENT Event, VOID *Context);

// Task priority services
using EFI_RAISE_TPL = EFI_TPL(EFIAPI *)(EFI_TPL NewTpl);
using EFI_RESTORE_TPL = VOID(EFIAPI *)(EFI_TPL OldTpl);

// Memory services
using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI *)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI *)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_GET_MEMORY_MAP = EFI_STATUS(EFIAPI *)(UINTN *MemoryMapSize,
                                                EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                                UINTN *DescriptorSize, UINT32 *DescriptorVersion);
using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI *)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI *)(VOID *Buffer);

// Event and timer services
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI *)(UINT32 Type, EFI_TPL NotifyTpl,
                                              EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                              EFI_EVENT *Event);
using EFI_SET_TIMER = EFI_STATUS(EFIAPI *)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                           UINT64 TriggerTime);
using EFI_WAIT_FOR_EVENT = EFI_STATUS(EFIAPI *)(UINTN NumberOfEvents, EFI_EVENT *Event,
                                                UINTN *Index);
using EFI_SIGNAL_EVENT = EFI_STATUS(EFIAPI *)(EFI_EVENT Event);
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI *)(EFI_EVENT Event);
using EFI_CHECK_EVENT = EFI_STATUS(EFIAPI *)(EFI_EVENT Event);

// Protocol handler services
using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE *Handle,
                                                            const EFI_GUID *Protocol,
                                                            EFI_INTERFACE_TYPE InterfaceType,
                                                            VOID *Interface);
using EFI_REINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle,
                                                              const EFI_GUID *Protocol,
                                                              VOID *OldInterface,
                                                              VOID *NewInterface);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle,
                                                              const EFI_GUID *Protocol,
                                                              VOID *Interface);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 VOID **Interface);
using EFI_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                          VOID **Registration);
using EFI_LOCATE_HANDLE = EFI_STATUS(EFIAPI *)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                               const EFI_GUID *Protocol, VOID *SearchKey,
                                               UINTN *BufferSize, EFI_HANDLE *Buffer);
using EFI_LOCATE_DEVICE_PATH = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol,
                                                    EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                    EFI_HANDLE *Device);
using EFI_INSTALL_CONFIGURATION_TABLE = EFI_STATUS(EFIAPI *)(const EFI_GUID *Guid, VOID *Table);

// Image services
using EFI_IMAGE_LOAD = EFI_STATUS(EFIAPI *)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                            VOID *SourceBuffer, UINTN SourceSize,
                                            EFI_HANDLE *ImageHandle);
using EFI_IMAGE_START = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                             CHAR16 **ExitData);
using EFI_EXIT = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                      UINTN ExitDataSize, CHAR16 *ExitData);
using EFI_IMAGE_UNLOAD = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle);
using EFI_EXIT_BOOT_SERVICES = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, UINTN MapKey);

// Miscellaneous services
using EFI_GET_NEXT_MONOTONIC_COUNT = EFI_STATUS(EFIAPI *)(UINT64 *Count);
using EFI_STALL = EFI_STATUS(EFIAPI *)(UINTN Microseconds);
using EFI_SET_WATCHDOG_TIMER = EFI_STATUS(EFIAPI *)(UINTN Timeout, UINT64 WatchdogCode,
                                                    UINTN DataSize, CHAR16 *WatchdogData);

// Driver support services
using EFI_CONNECT_CONTROLLER = EFI_STATUS(EFIAPI *)(EFI_HANDLE ControllerHandle,
                                                    EFI_HANDLE *DriverImageHandle,
                                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                    BOOLEAN Recursive);
using EFI_DISCONNECT_CONTROLLER = EFI_STATUS(EFIAPI *)(EFI_HANDLE ControllerHandle,
                                                       EFI_HANDLE DriverImageHandle,
                                                       EFI_HANDLE ChildHandle);

// Open and close protocol services
using EFI_OPEN_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               VOID **Interface, EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle, UINT32 Attributes);
using EFI_CLOSE_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                EFI_HANDLE AgentHandle,
                                                EFI_HANDLE ControllerHandle);
using EFI_OPEN_PROTOCOL_INFORMATION =
    EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                         EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);

// Library services
using EFI_PROTOCOLS_PER_HANDLE = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                      UINTN *ProtocolBufferCount);
using EFI_LOCATE_HANDLE_BUFFER = EFI_STATUS(EFIAPI *)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                      const EFI_GUID *Protocol, VOID *SearchKey,
                                                      UINTN *NoHandles, EFI_HANDLE **Buffer);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, VOID *Registration,
                                                 VOID **Interface);
// The two multiple-interface services take C varargs (UEFI Specification 7.3).
using EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI *)(EFI_HANDLE *Handle, ...);
using EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, ...);

// 32-bit CRC services
using EFI_CALCULATE_CRC32 = EFI_STATUS(EFIAPI *)(VOID *Data, UINTN DataSize, UINT32 *Crc32);

// Miscellaneous services
using EFI_COPY_MEM = VOID(EFIAPI *)(VOID *Destination, VOID *Source, UINTN Length);
using EFI_SET_MEM = VOID(EFIAPI *)(VOID *Buffer, UINTN Size, UINT8 Value);
using EFI_CREATE_EVENT_EX = EFI_STATUS(EFIAPI *)(UINT32 Type, EFI_TPL NotifyTpl,
                                                 EFI_EVENT_NOTIFY NotifyFunction,
                                                 const VOID *NotifyContext,
                                                 const EFI_GUID *EventGroup, EFI_EVENT *Event);

// The number looks reversed because it is stored low byte first: 0x42, 'B', comes first in memory
// and 0x56, 'V', last.
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42; // "BOOTSERV"

// After the header every member is one 8-byte pointer, so a slot's position alone decides which
// firmware function a call reaches. Members must not be reordered or removed, even those that
// nothing uses.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Returns the previous priority level, which the caller must hand to RestoreTPL. Nested raises
  // are undone in reverse order.
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;

  // Counts 4 KiB pages: 10,000 bytes need 3. FreePages must be told the page count again, while
  // FreePool needs only the pointer.
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  // With too small a buffer the call fails and sets MemoryMapSize to the size needed. Allocating a
  // larger buffer can itself add entries, so some spare room is wise. The MapKey names this state
  // of the map and is what ExitBootServices asks for.
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;

  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  // Index receives the position in the Event array of the event that ended the wait, counted from
  // 0.
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;

  // Handle is passed by address because a null handle asks the firmware to create a new one and
  // store it there.
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds a place in the table. Without it RegisterProtocolNotify would move from 168 to 160 and
  // every later service with it.
  VOID *Reserved;
  // The Registration value it returns is the SearchKey for a ByRegisterNotify search, and can also
  // be given to LocateProtocol.
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  // Fills a buffer of the caller's, with BufferSize in bytes. LocateHandleBuffer instead allocates
  // the buffer, reports a number of handles, and leaves the caller to release it with FreePool.
  EFI_LOCATE_HANDLE LocateHandle;
  // DevicePath is both input and output: on success it points at the part of the path that the
  // device found does not cover.
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  // A GUID already in the table has its entry replaced, and a null Table removes it.
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;

  // Loading does not run the image. The handle returned goes to StartImage, or to UnloadImage if
  // the image is not to be started.
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  // A MapKey that no longer matches the current memory map makes the call fail, so GetMemoryMap
  // must come right before it, with no allocation in between. After success no service in this
  // table may be called.
  EFI_EXIT_BOOT_SERVICES ExitBootServices;

  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  // Takes microseconds, so 1000 waits at least a millisecond; the processor is held for that time.
  EFI_STALL Stall;
  // Timeout is in seconds, and 0 turns the watchdog off.
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;

  // DriverImageHandle points to a list of handles ended by a null one, whereas
  // DisconnectController takes a single handle.
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;

  // Records the agent and controller that use the interface. CloseProtocol must be given the same
  // handles to remove that record.
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;

  // Allocates an array of pointers to GUIDs. The caller frees the array with FreePool, but not the
  // GUIDs, which belong to the firmware.
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  // Returns the first matching interface in the system without saying which handle carries it.
  // With a null Registration, as Quarnel passes, any instance will do. No open is recorded, so
  // there is nothing to close.
  EFI_LOCATE_PROTOCOL LocateProtocol;
  // Takes pairs of GUID pointer and interface pointer, ended by a null pointer. The compiler
  // cannot check them, and a plain 0 as the end would be passed as an int rather than a pointer.
  // If one installation fails, those already made by the call are undone.
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;

  EFI_CALCULATE_CRC32 CalculateCrc32;

  EFI_COPY_MEM CopyMem;
  // The size comes before the value, the opposite of memset, and the compiler accepts swapped
  // integer arguments.
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
// The n-th service is 8 * n bytes after the 24-byte header.
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, RaiseTPL, 24);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, RestoreTPL, 32);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, AllocatePages, 40);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, FreePages, 48);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, GetMemoryMap, 56);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, AllocatePool, 64);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, FreePool, 72);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, CreateEvent, 80);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, SetTimer, 88);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, WaitForEvent, 96);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, SignalEvent, 104);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, CloseEvent, 112);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, CheckEvent, 120);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, InstallProtocolInterface, 128);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, ReinstallProtocolInterface, 136);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, UninstallProtocolInterface, 144);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, HandleProtocol, 152);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, Reserved, 160);
// Slot 18 counted from 0, with Reserved as slot 17: 24 + 8 * 18 = 168.
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, RegisterProtocolNotify, 168);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, LocateHandle, 176);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, LocateDevicePath, 184);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, InstallConfigurationTable, 192);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, LoadImage, 200);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, StartImage, 208);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, Exit, 216);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, UnloadImage, 224);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, ExitBootServices, 232);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, GetNextMonotonicCount, 240);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, Stall, 248);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, SetWatchdogTimer, 256);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, ConnectController, 264);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, DisconnectController, 272);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, OpenProtocol, 280);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, CloseProtocol, 288);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, OpenProtocolInformation, 296);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, ProtocolsPerHandle, 304);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, LocateHandleBuffer, 312);
// Slot 37, so 24 + 8 * 37 = 320: the place from which Quarnel's first firmware call loads its
// address.
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, LocateProtocol, 320);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces, 328);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces, 336);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, CalculateCrc32, 344);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, CopyMem, 352);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, SetMem, 360);
ASSERT_UEFI_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 368);
// The 44 include the Reserved slot, giving 24 + 352 = 376 bytes. The size check catches a member
// added after CreateEventEx, which the offset checks would let pass.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 8, "EFI_BOOT_SERVICES has 44 services");
