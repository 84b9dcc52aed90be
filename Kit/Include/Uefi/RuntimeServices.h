// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_RUNTIME_SERVICES (UEFI Specification 4.5 and chapter 8). Every slot is
// declared, in order; the kit calls GetVariable alone, so the others are
// typed only as far as their slot needs.
#pragma once

#include <Uefi/SystemTable.h>

// Variable attributes (8.2).
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;

using EFI_GET_VARIABLE = EFI_STATUS(EFIAPI *)(CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                              UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// A slot whose service the kit never calls.
using EFI_RUNTIME_SERVICE_SLOT = VOID *;

constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552; // "RUNTSERV"

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_RUNTIME_SERVICE_SLOT GetTime;
  EFI_RUNTIME_SERVICE_SLOT SetTime;
  EFI_RUNTIME_SERVICE_SLOT GetWakeupTime;
  EFI_RUNTIME_SERVICE_SLOT SetWakeupTime;

  EFI_RUNTIME_SERVICE_SLOT SetVirtualAddressMap;
  EFI_RUNTIME_SERVICE_SLOT ConvertPointer;

  EFI_GET_VARIABLE GetVariable;
  EFI_RUNTIME_SERVICE_SLOT GetNextVariableName;
  EFI_RUNTIME_SERVICE_SLOT SetVariable;

  EFI_RUNTIME_SERVICE_SLOT GetNextHighMonotonicCount;
  EFI_RUNTIME_SERVICE_SLOT ResetSystem;

  EFI_RUNTIME_SERVICE_SLOT UpdateCapsule;
  EFI_RUNTIME_SERVICE_SLOT QueryCapsuleCapabilities;

  EFI_RUNTIME_SERVICE_SLOT QueryVariableInfo;
};
ASSERT_UEFI_OFFSET(EFI_RUNTIME_SERVICES, GetTime, 24);
ASSERT_UEFI_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 72);
ASSERT_UEFI_OFFSET(EFI_RUNTIME_SERVICES, SetVariable, 88);
ASSERT_UEFI_OFFSET(EFI_RUNTIME_SERVICES, QueryVariableInfo, 128);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 8, "EFI_RUNTIME_SERVICES has 14 services");
