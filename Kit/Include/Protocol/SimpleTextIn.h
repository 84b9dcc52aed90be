// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_SIMPLE_TEXT_INPUT_PROTOCOL (UEFI Specification 12.3).
#pragma once

#include <Uefi/UefiBaseType.h>

inline constexpr EFI_GUID gEfiSimpleTextInProtocolGuid = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4, "EFI_INPUT_KEY is 4 bytes");

using EFI_INPUT_RESET = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                             BOOLEAN ExtendedVerification);
using EFI_INPUT_READ_KEY = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                                EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
ASSERT_UEFI_OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke, 8);
ASSERT_UEFI_OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey, 16);
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24,
              "EFI_SIMPLE_TEXT_INPUT_PROTOCOL is 24 bytes");
