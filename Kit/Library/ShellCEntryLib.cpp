// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <Library/ShellCEntryLib.h>
#include <Protocol/EfiShellInterface.h>
#include <Protocol/ShellParameters.h>
#include <Uefi/BootServices.h>

namespace {

// Looks a protocol up on the image's own handle without taking ownership.
template <typename Protocol>
Protocol *OpenOnImage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  // The image handle is both the handle searched and the agent asking. An open in GET_PROTOCOL
  // mode needs no matching CloseProtocol.
  const EFI_STATUS Status = SystemTable->BootServices->OpenProtocol(
      ImageHandle, &Guid, &Interface, ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(Status) ? nullptr : static_cast<Protocol *>(Interface);
}

} // namespace

EFI_STATUS ShellCEntryLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The shell parameters protocol is tried first, and the older shell interface serves only when
  // that lookup fails.
  if (auto *Parameters = OpenOnImage<EFI_SHELL_PARAMETERS_PROTOCOL>(
          ImageHandle, SystemTable, gEfiShellParametersProtocolGuid)) {
    return ShellAppMain(Parameters->Argc, Parameters->Argv);
  }
  if (auto *Interface =
          OpenOnImage<EFI_SHELL_INTERFACE>(ImageHandle, SystemTable, gEfiShellInterfaceGuid)) {
    return ShellAppMain(Interface->Argc, Interface->Argv);
  }
  // With neither protocol there is no argument vector to pass on, so ShellAppMain does not run.
  return EFI_UNSUPPORTED;
}
