// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <Library/ShellCEntryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/Utf8.h>

namespace {

constexpr UINTN MAX_ARGUMENT_COUNT = 0x7FFFFFFF; // what main's int can count

// A shell may leave holes in the vector; they read as empty arguments.
const CHAR16 *ArgumentAt(CHAR16 *const *Argv, UINTN Index) {
  return Argv[Index] != nullptr ? Argv[Index] : u"";
}

bool AddWithoutOverflow(UINTN &Total, UINTN Amount) {
  if (Amount > MAX_UINTN - Total) {
    return false;
  }
  Total += Amount;
  return true;
}

// The arguments live in one pool block: Argc + 1 pointers (the last one
// null), then the NUL-terminated UTF-8 strings. Returns false when the block
// would not fit in a UINTN.
bool ArgumentBlockSize(UINTN Argc, CHAR16 *const *Argv, UINTN &Size) {
  if (Argc >= MAX_ARGUMENT_COUNT) {
    return false;
  }
  Size = (Argc + 1) * sizeof(char *);
  for (UINTN Index = 0; Index < Argc; ++Index) {
    if (!AddWithoutOverflow(Size, Utf8Length(ArgumentAt(Argv, Index))) ||
        !AddWithoutOverflow(Size, 1)) {
      return false;
    }
  }
  return true;
}

char **ConvertArguments(UINTN Argc, CHAR16 *const *Argv, VOID *Block, UINTN Size) {
  auto **Pointers = static_cast<char **>(Block);
  char *Strings = reinterpret_cast<char *>(Pointers + Argc + 1);
  UINTN Left = Size - (Argc + 1) * sizeof(char *);
  for (UINTN Index = 0; Index < Argc; ++Index) {
    Pointers[Index] = Strings;
    const UINTN Written = Ucs2ToUtf8(ArgumentAt(Argv, Index), Span<CHAR8>(Strings, Left)) + 1;
    Strings += Written;
    Left -= Written;
  }
  Pointers[Argc] = nullptr;
  return Pointers;
}

} // namespace

EFI_STATUS ShellAppMain(UINTN Argc, CHAR16 **Argv) {
  if (Argv == nullptr) {
    Argc = 0;
  }
  UINTN Size = 0;
  VOID *Block = nullptr;
  if (!ArgumentBlockSize(Argc, Argv, Size) ||
      EFI_ERROR(gBS->AllocatePool(EfiLoaderData, Size, &Block)) || Block == nullptr) {
    Print(u"Not enough memory for the command-line arguments\n");
    return EFI_OUT_OF_RESOURCES;
  }
  char **Arguments = ConvertArguments(Argc, Argv, Block, Size);
  const int Result = main(static_cast<int>(Argc), Arguments);
  gBS->FreePool(Block);
  return Result == 0 ? EFI_SUCCESS : EFI_ABORTED;
}
