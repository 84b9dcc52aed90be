// SPDX-License-Identifier: BSD-2-Clause-Patent
// Base types of the UEFI Specification (section 2.3.1) and the status codes
// (Appendix D) for x86-64, written for a freestanding build: no hosted header
// is included, so the same definitions serve the image and the host tests.
#pragma once

// UEFI calls use the Microsoft x64 convention. The image is built for a
// Windows target, where this is the default; the host tests need it spelled.
#define EFIAPI __attribute__((ms_abi))

using UINT8 = unsigned char;
using UINT16 = unsigned short;
using UINT32 = unsigned int;
using UINT64 = unsigned long long;
using INT16 = short;
using INT32 = int;
using INT64 = long long;
using UINTN = UINT64;
using INTN = INT64;
using BOOLEAN = UINT8;
// UCS-2 code unit. char16_t keeps u"" literals two bytes wide on every
// compiler, so the host tests need no -fshort-wchar.
using CHAR16 = char16_t;
using CHAR8 = char;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = VOID *;
using EFI_EVENT = VOID *;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 &&
                  sizeof(UINT64) == 8,
              "fixed-width types have the wrong size");
static_assert(sizeof(UINTN) == sizeof(VOID *), "UINTN must be as wide as a pointer");
static_assert(sizeof(CHAR16) == 2, "CHAR16 must be a UCS-2 code unit");
static_assert(sizeof(BOOLEAN) == 1 && sizeof(CHAR8) == 1 && sizeof(INT16) == 2 &&
                  sizeof(INT32) == 4 && sizeof(INT64) == 8 && sizeof(EFI_STATUS) == 8,
              "base types have the wrong size");

// The tables and protocols are filled in by firmware built elsewhere, so a
// member in the wrong place calls the wrong service. Each header states
// where the UEFI Specification's member lists put its members on x86-64,
// and a wrong layout does not build.
#define ASSERT_UEFI_OFFSET(Type, Member, Offset)                                                   \
  static_assert(__builtin_offsetof(Type, Member) == (Offset),                                      \
                #Type "." #Member " is not where the UEFI Specification puts it")

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;
constexpr UINTN MAX_UINTN = ~static_cast<UINTN>(0);
constexpr UINT32 MAX_UINT32 = ~static_cast<UINT32>(0);

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 128 bits");
ASSERT_UEFI_OFFSET(EFI_GUID, Data2, 4);
ASSERT_UEFI_OFFSET(EFI_GUID, Data3, 6);
ASSERT_UEFI_OFFSET(EFI_GUID, Data4, 8);

constexpr bool CompareGuid(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) {
    return false;
  }
  for (UINTN Index = 0; Index < sizeof(A.Data4); ++Index) {
    if (A.Data4[Index] != B.Data4[Index]) {
      return false;
    }
  }
  return true;
}

// An error status has the top bit set; warnings are small positive values.
constexpr EFI_STATUS EFI_ERROR_BIT = static_cast<EFI_STATUS>(1) << 63;
constexpr EFI_STATUS EncodeError(UINTN Code) {
  return EFI_ERROR_BIT | Code;
}
constexpr bool EFI_ERROR(EFI_STATUS Status) {
  return (Status & EFI_ERROR_BIT) != 0;
}

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);

constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;

static_assert(EFI_NOT_FOUND == 0x800000000000000EULL && EFI_UNSUPPORTED == 0x8000000000000003ULL,
              "error codes have the top bit and Appendix D's number");
static_assert(EFI_ERROR(EFI_NOT_FOUND) && !EFI_ERROR(EFI_SUCCESS) &&
                  !EFI_ERROR(EFI_WARN_UNKNOWN_GLYPH),
              "errors have the top bit and warnings do not");
