// SPDX-License-Identifier: BSD-2-Clause-Patent
// The entry point of a UEFI application image.
#pragma once

#include <Uefi/SystemTable.h>

// Records the image handle and the tables (UefiBootServicesTableLib), then
// hands over to the module's entry through ProcessModuleEntryPoint.
extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Calls the ENTRY_POINT of the module's INF (ShellCEntryLib, or a function of
// the module's own); the build writes it for each module.
EFI_STATUS ProcessModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
