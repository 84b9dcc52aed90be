// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tables the image was started with, recorded by the image entry for the
// rest of the kit and for the application.
#pragma once

#include <Uefi/BootServices.h>

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
