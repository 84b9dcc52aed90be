// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_SHELL_PARAMETERS_PROTOCOL (UEFI Shell Specification 2.2, 2.3): the
// shell installs it on the handle of every image it starts.
#pragma once

#include <Uefi/UefiBaseType.h>

inline constexpr EFI_GUID gEfiShellParametersProtocolGuid = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

using SHELL_FILE_HANDLE = VOID *;

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
ASSERT_UEFI_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, Argv, 0);
ASSERT_UEFI_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, Argc, 8);
ASSERT_UEFI_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr, 32);
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40,
              "EFI_SHELL_PARAMETERS_PROTOCOL is 40 bytes");
