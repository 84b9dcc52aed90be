// SPDX-License-Identifier: BSD-2-Clause-Patent
// The road from the shell entry to the application's main.
#pragma once

#include <Uefi/SystemTable.h>

// Shell entry: takes the arguments from the UEFI Shell parameters protocol on
// the image handle, or else from the EFI 1.1 shell interface, and calls
// ShellAppMain. With neither it returns EFI_UNSUPPORTED and runs nothing.
EFI_STATUS ShellCEntryLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Start-up: converts the UCS-2 arguments to UTF-8, calls main and frees what
// it allocated. main's 0 becomes EFI_SUCCESS and any other result
// EFI_ABORTED; EFI_OUT_OF_RESOURCES, with a message on the console, when the
// arguments cannot be converted, in which case main does not run.
EFI_STATUS ShellAppMain(UINTN Argc, CHAR16 **Argv);

// The application's entry, called once per launch.
int main(int Argc, char **Argv);
