// SPDX-License-Identifier: BSD-2-Clause-Patent
// SHIM_LOCK, the protocol shim installs while it runs under Secure Boot; the
// GUID is also the vendor GUID of shim's MokList variable. Its presence alone
// tells an image that shim, not the firmware, verifies what it loads, so the
// interface's members are not declared.
#pragma once

#include <Uefi/UefiBaseType.h>

inline constexpr EFI_GUID gShimLockGuid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
