# SPDX-License-Identifier: BSD-2-Clause-Patent
# Every kit library and every module is built once per flavour:
#   image      freestanding code for the x86-64 UEFI image, linked by lld-link
#   host       the same sources for the host tests
#   sanitized  the host tests again, under AddressSanitizer and UBSan
#   fuzz       the fuzzers, instrumented for libFuzzer (see cmake/Fuzz.cmake)
# A flavour is an interface target, flavour_<name>, that a library links
# privately; what it must pass on to a program's link is in
# QUARNEL_<NAME>_LINK_OPTIONS.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The UEFI image is built with clang: configure with "
                      "-DCMAKE_CXX_COMPILER=clang++ (found ${CMAKE_CXX_COMPILER_ID})")
endif()
# clang runs lld-link by that name for the Windows target.
find_program(EFI_LINK NAMES lld-link REQUIRED)

# Without the tests only the image is built.
if(QUARNEL_BUILD_TESTS)
  set(QUARNEL_FLAVOURS image host sanitized fuzz)
else()
  set(QUARNEL_FLAVOURS image)
endif()

# One set of warnings for every target of the project.
add_library(quarnel_warnings INTERFACE)
target_compile_options(quarnel_warnings INTERFACE -Wall -Wextra -Werror)

set(EFI_TARGET --target=x86_64-unknown-windows)
set(QUARNEL_IMAGE_COMPILE_OPTIONS
    ${EFI_TARGET}
    -ffreestanding        # no hosted library; main is an ordinary function
    -fno-exceptions
    -fno-rtti
    -fno-stack-protector  # no __security_cookie to call
    -mno-stack-arg-probe  # no __chkstk to call
    -mno-red-zone         # firmware interrupts may run on our stack
    -mgeneral-regs-only   # firmware need not enable SSE (U-Boot leaves CR4.OSFXSR clear)
    -fno-asynchronous-unwind-tables
    -gdwarf-4             # for the debug twin (gdb reads DWARF 4 from a PE); the image's link drops it
    -Oz                   # the image must fit in 4 KiB
    -flto)                # lets the link inline across the kit's libraries
add_library(flavour_image INTERFACE)
target_compile_options(flavour_image INTERFACE ${QUARNEL_IMAGE_COMPILE_OPTIONS})
# clang drives lld-link for the Windows target; /nodefaultlib drops the C
# library that the objects would otherwise ask for.
set(QUARNEL_IMAGE_LINK_OPTIONS
    ${EFI_TARGET}
    -fuse-ld=lld
    -nostdlib
    LINKER:/machine:x64
    LINKER:/subsystem:efi_application
    LINKER:/entry:EfiMain
    LINKER:/nodefaultlib
    LINKER:/dynamicbase   # keep base relocations: the firmware picks the address
    LINKER:/opt:ref,/opt:icf
    -flto
    LINKER:/filealign:32          # what UEFI toolchains emit; sections stay 4 KiB apart in memory
    LINKER:/merge:.rdata=.text    # read-only data beside the code: one section header less
    LINKER:/Brepro                # no time stamp: the same tree gives the same bytes
    # Zeroed globals as raw zeros in .data. lld-link merges .bss into .data
    # but flags the result initialized, with no raw data behind it, which
    # strict loaders (shim) refuse; flagging it uninitialized would take
    # overriding lld-link's own merge, which it warns about. The code is
    # generated at link time (-flto), so the option goes to the linker.
    LINKER:/mllvm:-nozero-initialized-in-bss
    LINKER:/include:QUARNEL_IMAGE_BASE) # one base relocation (Kit/Library/BaseRelocation.cpp)
# The same objects linked twice: the image without debug information, and
# its debug twin <name>.debug.efi with the objects' DWARF sections, which
# gdb loads with add-symbol-file. The twin's sections hold the image's bytes
# at the image's addresses; only the debug directory in .text differs, as
# the twin's also names a CodeView record.
set(QUARNEL_IMAGE_ONLY_LINK_OPTIONS LINKER:/debug:none)
set(QUARNEL_DEBUG_TWIN_LINK_OPTIONS LINKER:/debug:dwarf)

# The host test program's main comes from GoogleTest, so the application's
# main is linked under another name; the sources are the image's, unchanged.
add_library(flavour_host INTERFACE)
target_compile_definitions(flavour_host INTERFACE main=QuarnelMain)
set(QUARNEL_HOST_LINK_OPTIONS "")

set(QUARNEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                            -fno-omit-frame-pointer)
add_library(flavour_sanitized INTERFACE)
target_link_libraries(flavour_sanitized INTERFACE flavour_host)
target_compile_options(flavour_sanitized INTERFACE ${QUARNEL_SANITIZER_FLAGS})
set(QUARNEL_SANITIZED_LINK_OPTIONS ${QUARNEL_SANITIZER_FLAGS})

# A library built for each flavour that FLAVOURS names (default: all), as
# <NAME>_<flavour>, from SOURCES, using the libraries in USES of the same
# flavour.
function(add_flavoured_library NAME)
  cmake_parse_arguments(LIB "" "" "SOURCES;USES;FLAVOURS;INCLUDE_DIRS" ${ARGN})
  if(NOT LIB_FLAVOURS)
    set(LIB_FLAVOURS ${QUARNEL_FLAVOURS})
  endif()
  foreach(FLAVOUR IN LISTS LIB_FLAVOURS)
    set(TARGET ${NAME}_${FLAVOUR})
    add_library(${TARGET} STATIC ${LIB_SOURCES})
    target_include_directories(${TARGET} PUBLIC ${LIB_INCLUDE_DIRS})
    target_link_libraries(${TARGET} PRIVATE quarnel_warnings flavour_${FLAVOUR})
    foreach(USED IN LISTS LIB_USES)
      target_link_libraries(${TARGET} PUBLIC ${USED}_${FLAVOUR})
    endforeach()
  endforeach()
endfunction()

# Coverage-guided fuzzing with libFuzzer, under ASan and UBSan with every
# finding fatal. Only fuzzers link it.
set(QUARNEL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                       -fno-omit-frame-pointer)
add_library(flavour_fuzz INTERFACE)
target_link_libraries(flavour_fuzz INTERFACE flavour_host)
target_compile_options(flavour_fuzz INTERFACE ${QUARNEL_FUZZ_FLAGS})
set(QUARNEL_FUZZ_LINK_OPTIONS -fsanitize=fuzzer,address,undefined)
