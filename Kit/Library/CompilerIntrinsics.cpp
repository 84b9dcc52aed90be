// SPDX-License-Identifier: BSD-2-Clause-Patent
// The compiler may emit calls to memset and memcpy for large initialisations
// and copies even in a freestanding build; the image has no C library, so
// they are defined here. -ffreestanding keeps the compiler from turning these
// loops back into calls to themselves. Stack probes (__chkstk) are switched
// off with -mno-stack-arg-probe instead. Linked into the image only: the host
// has its own C library.
#include <Library/CompilerIntrinsicsLib.h>

extern "C" {

VOID *memset(VOID *Destination, int Value, UINTN Length) {
  auto *Bytes = static_cast<UINT8 *>(Destination);
  for (UINTN Index = 0; Index < Length; ++Index) {
    Bytes[Index] = static_cast<UINT8>(Value);
  }
  return Destination;
}

VOID *memcpy(VOID *Destination, const VOID *Source, UINTN Length) {
  auto *To = static_cast<UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Length; ++Index) {
    To[Index] = From[Index];
  }
  return Destination;
}

} // extern "C"
