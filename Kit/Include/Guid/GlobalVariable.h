// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_GLOBAL_VARIABLE (UEFI Specification 3.3): the vendor GUID of the
// architecturally defined variables, SecureBoot among them (one byte, 1
// when the firmware enforces signatures).
#pragma once

#include <Uefi/UefiBaseType.h>

inline constexpr EFI_GUID gEfiGlobalVariableGuid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
