// SPDX-License-Identifier: BSD-2-Clause-Patent
// What a freestanding compiler may call even when the source does not: the
// image has no C library, so the kit defines these.
#pragma once

#include <Uefi/UefiBaseType.h>

extern "C" {
VOID *memset(VOID *Destination, int Value, UINTN Length);
VOID *memcpy(VOID *Destination, const VOID *Source, UINTN Length);
}
