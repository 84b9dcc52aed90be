// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_FILE_PROTOCOL and EFI_FILE_INFO (UEFI Specification 13.5): an open
// file or directory of a simple file system.
#pragma once

#include <Uefi/UefiBaseType.h>

struct EFI_FILE_PROTOCOL;

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000;

constexpr UINT64 EFI_FILE_READ_ONLY = 0x0000000000000001;
constexpr UINT64 EFI_FILE_HIDDEN = 0x0000000000000002;
constexpr UINT64 EFI_FILE_SYSTEM = 0x0000000000000004;
constexpr UINT64 EFI_FILE_RESERVED = 0x0000000000000008;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x0000000000000020;
constexpr UINT64 EFI_FILE_VALID_ATTR = 0x0000000000000037;

struct EFI_FILE_IO_TOKEN;

using EFI_FILE_OPEN = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                           CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
using EFI_FILE_CLOSE = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This);
using EFI_FILE_DELETE = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This);
using EFI_FILE_READ = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           VOID *Buffer);
using EFI_FILE_WRITE = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                            VOID *Buffer);
using EFI_FILE_GET_POSITION = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
using EFI_FILE_SET_POSITION = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINT64 Position);
using EFI_FILE_GET_INFO = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This,
                                               const EFI_GUID *InformationType, UINTN *BufferSize,
                                               VOID *Buffer);
using EFI_FILE_SET_INFO = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This,
                                               const EFI_GUID *InformationType, UINTN BufferSize,
                                               VOID *Buffer);
using EFI_FILE_FLUSH = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This);
using EFI_FILE_OPEN_EX = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This,
                                              EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                              UINT64 OpenMode, UINT64 Attributes,
                                              EFI_FILE_IO_TOKEN *Token);
using EFI_FILE_READ_EX = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
using EFI_FILE_WRITE_EX = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
using EFI_FILE_FLUSH_EX = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, Open, 8);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, Close, 16);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, Delete, 24);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, Read, 32);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, Write, 40);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, GetPosition, 48);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, SetPosition, 56);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, GetInfo, 64);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, SetInfo, 72);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, Flush, 80);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, OpenEx, 88);
ASSERT_UEFI_OFFSET(EFI_FILE_PROTOCOL, FlushEx, 112);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120, "EFI_FILE_PROTOCOL is 120 bytes");

// EFI_TIME (UEFI Specification 8.3).
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");

inline constexpr EFI_GUID gEfiFileInfoGuid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Size counts the whole structure, FileName's terminator included. SetInfo
// with another FileName renames the file.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
ASSERT_UEFI_OFFSET(EFI_FILE_INFO, FileSize, 8);
ASSERT_UEFI_OFFSET(EFI_FILE_INFO, CreateTime, 24);
ASSERT_UEFI_OFFSET(EFI_FILE_INFO, ModificationTime, 56);
ASSERT_UEFI_OFFSET(EFI_FILE_INFO, Attribute, 72);
ASSERT_UEFI_OFFSET(EFI_FILE_INFO, FileName, 80);
constexpr UINTN SIZE_OF_EFI_FILE_INFO = __builtin_offsetof(EFI_FILE_INFO, FileName);
