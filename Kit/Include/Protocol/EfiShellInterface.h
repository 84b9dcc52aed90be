// SPDX-License-Identifier: BSD-2-Clause-Patent
// The EFI 1.1 shell's per-image interface, which older shells install on the
// handle of every image they start instead of the parameters protocol.
#pragma once

#include <Uefi/UefiBaseType.h>

// Describes the record from which an image started by an EFI 1.1 shell takes its command line: the
// GUID finds the record on the image handle, and Argv and Argc then give the words. The shell lays
// the structure out in memory, so the field order must stay as it is.
inline constexpr EFI_GUID gEfiShellInterfaceGuid = {
    0x47c7b223, 0xc42a, 0x11d2, {0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_LOADED_IMAGE_PROTOCOL;
struct EFI_FILE_PROTOCOL;

// Each nonzero value is a separate bit, so one Attributes word can hold several: 0x1 and 0x4
// together read 0x5.
enum EFI_SHELL_ARG_INFO_TYPES : UINT32 {
  ARG_NO_ATTRIB = 0x0,
  ARG_IS_QUOTED = 0x1,
  ARG_PARTIALLY_QUOTED = 0x2,
  ARG_FIRST_HALF_QUOTED = 0x4,
  ARG_FIRST_CHAR_IS_ESC = 0x8
};

struct EFI_SHELL_ARG_INFO {
  UINT32 Attributes;
};

struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Info;
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  EFI_FILE_PROTOCOL *StdIn;
  EFI_FILE_PROTOCOL *StdOut;
  EFI_FILE_PROTOCOL *StdErr;
  EFI_SHELL_ARG_INFO *ArgInfo;
  BOOLEAN EchoOn;
};
ASSERT_UEFI_OFFSET(EFI_SHELL_INTERFACE, ImageHandle, 0);
ASSERT_UEFI_OFFSET(EFI_SHELL_INTERFACE, Info, 8);
ASSERT_UEFI_OFFSET(EFI_SHELL_INTERFACE, Argv, 16);
ASSERT_UEFI_OFFSET(EFI_SHELL_INTERFACE, Argc, 24);
ASSERT_UEFI_OFFSET(EFI_SHELL_INTERFACE, RedirArgv, 32);
ASSERT_UEFI_OFFSET(EFI_SHELL_INTERFACE, RedirArgc, 40);
ASSERT_UEFI_OFFSET(EFI_SHELL_INTERFACE, StdIn, 48);
// StdOut and StdErr, two pointers between 48 and 72, can only be at 56 and 64.
ASSERT_UEFI_OFFSET(EFI_SHELL_INTERFACE, ArgInfo, 72);
ASSERT_UEFI_OFFSET(EFI_SHELL_INTERFACE, EchoOn, 80);
