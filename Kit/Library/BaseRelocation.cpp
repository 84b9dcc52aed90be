// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <Uefi/UefiBaseType.h>

// The image's own load address, which the loader fixes up. Nothing needs it,
// but the code is position-independent, so without this the linker would
// write no base relocation table at all, and a loader that finds none may
// take the image as fixed at its preferred base, which firmware seldom has
// free. Kept by the linker's /include.
extern "C" const UINT8 __ImageBase;
extern "C" const VOID *const QUARNEL_IMAGE_BASE = &__ImageBase;
