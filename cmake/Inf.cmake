# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds a module from its description in the kit's INF format. The INF is
# live: [Sources] are the module's sources (every C++ file of its folder,
# nothing else), [Packages] must exist, and [LibraryClasses] choose the kit
# libraries the module links; a class that no package declares, or that the
# kit does not build, stops the configuration with its name.

# Paths in an INF ([Packages]) are taken from the workspace: the project's
# root, unless a project that includes this file says otherwise.
if(NOT DEFINED QUARNEL_WORKSPACE)
  set(QUARNEL_WORKSPACE ${CMAKE_SOURCE_DIR})
endif()

# Reads INF_PATH into <PREFIX>_NAME, _TYPE, _ENTRY, _VERSION, _SOURCES,
# _PACKAGES, _CLASSES, _PROTOCOLS.
function(read_inf INF_PATH PREFIX)
  get_filename_component(INF ${INF_PATH} ABSOLUTE)
  get_filename_component(MODULE_DIR ${INF} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${INF})
  file(STRINGS ${INF} LINES)
  set(SECTION "")
  foreach(SECTION_NAME Sources Packages LibraryClasses Protocols)
    set(LIST_${SECTION_NAME} "")
  endforeach()
  foreach(LINE IN LISTS LINES)
    string(REGEX REPLACE "#.*$" "" LINE "${LINE}")
    string(STRIP "${LINE}" LINE)
    if(LINE STREQUAL "")
      continue()
    endif()
    if(LINE MATCHES "^\\[([A-Za-z.0-9]+)\\]$")
      set(SECTION ${CMAKE_MATCH_1})
    elseif(SECTION STREQUAL "Defines" AND LINE MATCHES "^([A-Z_]+)[ \t]*=[ \t]*(.*)$")
      set(DEFINE_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    elseif(SECTION MATCHES "^(Sources|Packages|LibraryClasses|Protocols)$")
      list(APPEND LIST_${SECTION} ${LINE})
    endif()
  endforeach()

  file(RELATIVE_PATH SHOWN ${QUARNEL_WORKSPACE} ${INF})
  foreach(DEFINE BASE_NAME MODULE_TYPE ENTRY_POINT VERSION_STRING)
    if(NOT DEFINE_${DEFINE})
      message(FATAL_ERROR "${SHOWN}: [Defines] has no ${DEFINE}")
    endif()
  endforeach()
  # The PE header holds a major and a minor image version, nothing else.
  if(NOT DEFINE_VERSION_STRING MATCHES "^[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "${SHOWN}: VERSION_STRING is '${DEFINE_VERSION_STRING}', but a "
                        "module's version is MAJOR.MINOR")
  endif()
  if(LIST_Sources STREQUAL "")
    message(FATAL_ERROR "${SHOWN}: [Sources] lists no file")
  endif()
  set(PATHS "")
  foreach(SOURCE IN LISTS LIST_Sources)
    if(NOT EXISTS ${MODULE_DIR}/${SOURCE})
      message(FATAL_ERROR "${SHOWN}: [Sources] lists ${SOURCE}, which is not in ${MODULE_DIR}")
    endif()
    list(APPEND PATHS ${MODULE_DIR}/${SOURCE})
  endforeach()
  # The folder itself is a dependency of the configuration rather than the
  # glob: a file added or removed changes its time, and no build has to
  # re-run the glob to see that.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MODULE_DIR})
  file(GLOB ON_DISK ${MODULE_DIR}/*.cpp ${MODULE_DIR}/*.c)
  foreach(FILE IN LISTS ON_DISK)
    if(NOT FILE IN_LIST PATHS)
      get_filename_component(FILE_NAME ${FILE} NAME)
      message(FATAL_ERROR "${SHOWN}: ${FILE_NAME} is in the module folder but not in [Sources]")
    endif()
  endforeach()

  set(${PREFIX}_NAME ${DEFINE_BASE_NAME} PARENT_SCOPE)
  set(${PREFIX}_TYPE ${DEFINE_MODULE_TYPE} PARENT_SCOPE)
  set(${PREFIX}_ENTRY ${DEFINE_ENTRY_POINT} PARENT_SCOPE)
  set(${PREFIX}_VERSION ${DEFINE_VERSION_STRING} PARENT_SCOPE)
  set(${PREFIX}_SOURCES ${PATHS} PARENT_SCOPE)
  set(${PREFIX}_PACKAGES ${LIST_Packages} PARENT_SCOPE)
  set(${PREFIX}_CLASSES ${LIST_LibraryClasses} PARENT_SCOPE)
  set(${PREFIX}_PROTOCOLS ${LIST_Protocols} PARENT_SCOPE)
endfunction()

# What a package declaration (DEC) offers: its library classes into
# <PREFIX>_CLASSES, its protocols into <PREFIX>_PROTOCOLS and its other
# GUIDs into <PREFIX>_GUIDS, with the value each name is given into
# <PREFIX>_VALUE_<name>.
function(read_dec DEC_PATH PREFIX)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DEC_PATH})
  file(STRINGS ${DEC_PATH} LINES)
  set(SECTION "")
  set(CLASSES "")
  set(PROTOCOLS "")
  set(GUIDS "")
  foreach(LINE IN LISTS LINES)
    string(REGEX REPLACE "#.*$" "" LINE "${LINE}")
    string(STRIP "${LINE}" LINE)
    if(LINE MATCHES "^\\[([A-Za-z.0-9]+)\\]$")
      set(SECTION ${CMAKE_MATCH_1})
    elseif(SECTION STREQUAL "LibraryClasses" AND LINE MATCHES "^([A-Za-z0-9_]+)[ \t]*\\|")
      list(APPEND CLASSES ${CMAKE_MATCH_1})
    elseif(SECTION MATCHES "^(Protocols|Guids)$" AND
           LINE MATCHES "^([A-Za-z0-9_]+)[ \t]*=[ \t]*(.*)$")
      set(NAME ${CMAKE_MATCH_1})
      set(${PREFIX}_VALUE_${NAME} "${CMAKE_MATCH_2}" PARENT_SCOPE)
      if(SECTION STREQUAL "Protocols")
        list(APPEND PROTOCOLS ${NAME})
      else()
        list(APPEND GUIDS ${NAME})
      endif()
    endif()
  endforeach()
  set(${PREFIX}_CLASSES ${CLASSES} PARENT_SCOPE)
  set(${PREFIX}_PROTOCOLS ${PROTOCOLS} PARENT_SCOPE)
  set(${PREFIX}_GUIDS ${GUIDS} PARENT_SCOPE)
endfunction()

# The SBAT component line (shim's SBAT.md) of SHOWN's module at VERSION
# into OUTPUT, from the five fields after VERSION: NAME GENERATION VENDOR
# PACKAGE URL. A field may not hold what would break the CSV or the C++
# string it is written into.
function(sbat_component OUTPUT SHOWN VERSION)
  list(LENGTH ARGN COUNT)
  if(NOT COUNT EQUAL 5)
    message(FATAL_ERROR "${SHOWN}: SBAT takes NAME GENERATION VENDOR PACKAGE URL, "
                        "not '${ARGN}'")
  endif()
  list(GET ARGN 1 GENERATION)
  if(NOT GENERATION MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${SHOWN}: SBAT generation is '${GENERATION}', but it is a "
                        "whole number from 1")
  endif()
  foreach(FIELD IN LISTS ARGN)
    if(NOT FIELD MATCHES "^[A-Za-z0-9._:/+~@-]+$")
      message(FATAL_ERROR "${SHOWN}: SBAT field '${FIELD}' is empty or holds a character "
                          "other than letters, digits and ._:/+~@-")
    endif()
  endforeach()
  list(INSERT ARGN 4 ${VERSION})
  list(JOIN ARGN "," LINE)
  set(${OUTPUT} ${LINE} PARENT_SCOPE)
endfunction()

# A UEFI application from its INF: the image <BASE_NAME>_image, written to
# <build>/<BASE_NAME>.efi, its debug twin <BASE_NAME>_debug, written to
# <build>/<BASE_NAME>.debug.efi, and for each host flavour an object library
# <BASE_NAME>_<flavour> with the same sources and the same kit libraries.
# With SBAT NAME GENERATION VENDOR PACKAGE URL the image carries a .sbat
# section (Kit/Library/Sbat.cpp) whose component line is
# NAME,GENERATION,VENDOR,PACKAGE,<the INF's VERSION_STRING>,URL.
function(add_uefi_application INF_PATH)
  cmake_parse_arguments(APP "" "" "SBAT" ${ARGN})
  read_inf(${INF_PATH} MODULE)
  file(RELATIVE_PATH SHOWN ${QUARNEL_WORKSPACE} ${CMAKE_CURRENT_SOURCE_DIR}/${INF_PATH})
  if(APP_UNPARSED_ARGUMENTS OR "SBAT" IN_LIST APP_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${SHOWN}: add_uefi_application takes the INF and SBAT NAME "
                        "GENERATION VENDOR PACKAGE URL, not '${ARGN}'")
  endif()
  if(DEFINED APP_SBAT)
    sbat_component(SBAT_LINE "${SHOWN}" "${MODULE_VERSION}" ${APP_SBAT})
  endif()
  if(NOT MODULE_TYPE STREQUAL "UEFI_APPLICATION")
    message(FATAL_ERROR "${SHOWN}: MODULE_TYPE is '${MODULE_TYPE}', but the kit builds "
                        "UEFI_APPLICATION modules only")
  endif()
  # The entry is a function of the module's own, or ShellCEntryLib, the
  # library's, for a module that starts from main.
  if(NOT MODULE_ENTRY MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${SHOWN}: ENTRY_POINT is '${MODULE_ENTRY}', which is not the name "
                        "of a function")
  endif()
  set(REQUIRED_CLASSES UefiApplicationEntryPoint)
  if(MODULE_ENTRY STREQUAL "ShellCEntryLib")
    list(APPEND REQUIRED_CLASSES ShellCEntryLib)
  endif()
  foreach(REQUIRED IN LISTS REQUIRED_CLASSES)
    if(NOT REQUIRED IN_LIST MODULE_CLASSES)
      message(FATAL_ERROR "${SHOWN}: [LibraryClasses] must name ${REQUIRED}, which a "
                          "${MODULE_TYPE} entering through ${MODULE_ENTRY} is built on")
    endif()
  endforeach()
  # The image entry (UefiApplicationEntryPoint) calls ProcessModuleEntryPoint,
  # which hands over to the INF's ENTRY_POINT.
  set(AUTOGEN ${CMAKE_CURRENT_BINARY_DIR}/${MODULE_NAME}AutoGen.cpp)
  file(CONFIGURE OUTPUT ${AUTOGEN} CONTENT
"// Written by cmake/Inf.cmake from ${SHOWN}.
#include <Library/UefiApplicationEntryPoint.h>

EFI_STATUS ${MODULE_ENTRY}(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS ProcessModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ${MODULE_ENTRY}(ImageHandle, SystemTable);
}
")

  set(DECLARED "")
  set(DECLARED_PROTOCOLS "")
  foreach(PACKAGE IN LISTS MODULE_PACKAGES)
    if(NOT EXISTS ${QUARNEL_WORKSPACE}/${PACKAGE})
      message(FATAL_ERROR "${SHOWN}: [Packages] lists ${PACKAGE}, which is not in the tree")
    endif()
    read_dec(${QUARNEL_WORKSPACE}/${PACKAGE} DEC)
    list(APPEND DECLARED ${DEC_CLASSES})
    list(APPEND DECLARED_PROTOCOLS ${DEC_PROTOCOLS})
  endforeach()
  foreach(PROTOCOL IN LISTS MODULE_PROTOCOLS)
    if(NOT PROTOCOL IN_LIST DECLARED_PROTOCOLS)
      message(FATAL_ERROR "${SHOWN}: [Protocols] names ${PROTOCOL}, which no package in "
                          "[Packages] declares")
    endif()
  endforeach()
  foreach(CLASS IN LISTS MODULE_CLASSES)
    if(NOT CLASS IN_LIST DECLARED)
      message(FATAL_ERROR "${SHOWN}: [LibraryClasses] names ${CLASS}, which no package in "
                          "[Packages] declares (they declare: ${DECLARED})")
    endif()
    if(NOT TARGET ${CLASS}_image)
      message(FATAL_ERROR "${SHOWN}: [LibraryClasses] names ${CLASS}, which the kit does "
                          "not build")
    endif()
  endforeach()

  # The image, and the same sources for the host tests; the fuzzers take
  # no module.
  foreach(FLAVOUR IN LISTS QUARNEL_FLAVOURS)
    set(TARGET ${MODULE_NAME}_${FLAVOUR})
    if(FLAVOUR STREQUAL "image")
      # One compilation, two links: the image <BASE_NAME>_image and its
      # debug twin <BASE_NAME>_debug (see cmake/Flavours.cmake).
      set(TARGET ${MODULE_NAME}_objects)
      add_library(${TARGET} OBJECT ${MODULE_SOURCES} ${AUTOGEN})
      if(DEFINED APP_SBAT)
        # An object of the image's own, not an archive member: nothing
        # refers to it, so the linker would not pull it from a library.
        add_library(${MODULE_NAME}_sbat OBJECT ${QUARNEL_WORKSPACE}/Kit/Library/Sbat.cpp)
        target_include_directories(${MODULE_NAME}_sbat PRIVATE ${QUARNEL_WORKSPACE}/Kit/Include)
        target_compile_definitions(${MODULE_NAME}_sbat PRIVATE "SBAT_COMPONENT=\"${SBAT_LINE}\"")
        target_link_libraries(${MODULE_NAME}_sbat PRIVATE quarnel_warnings flavour_image)
      endif()
      foreach(LINKED image debug)
        set(LINKED_TARGET ${MODULE_NAME}_${LINKED})
        add_executable(${LINKED_TARGET})
        set_target_properties(${LINKED_TARGET} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                          ${CMAKE_BINARY_DIR})
        target_link_libraries(${LINKED_TARGET} PRIVATE ${TARGET} CompilerIntrinsicsLib_image)
        if(DEFINED APP_SBAT)
          target_link_libraries(${LINKED_TARGET} PRIVATE ${MODULE_NAME}_sbat)
        endif()
        target_link_options(${LINKED_TARGET} PRIVATE ${QUARNEL_IMAGE_LINK_OPTIONS}
                                                   LINKER:/version:${MODULE_VERSION})
      endforeach()
      set_target_properties(${MODULE_NAME}_image PROPERTIES OUTPUT_NAME ${MODULE_NAME}
                                                            SUFFIX .efi)
      target_link_options(${MODULE_NAME}_image PRIVATE ${QUARNEL_IMAGE_ONLY_LINK_OPTIONS})
      set_target_properties(${MODULE_NAME}_debug PROPERTIES OUTPUT_NAME ${MODULE_NAME}.debug
                                                            SUFFIX .efi)
      target_link_options(${MODULE_NAME}_debug PRIVATE ${QUARNEL_DEBUG_TWIN_LINK_OPTIONS})
      add_custom_command(TARGET ${MODULE_NAME}_image POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${MODULE_NAME}_image>
                -P ${QUARNEL_WORKSPACE}/cmake/PrintImageSize.cmake
        VERBATIM)
    elseif(FLAVOUR MATCHES "^(host|sanitized)$")
      add_library(${TARGET} OBJECT ${MODULE_SOURCES} ${AUTOGEN})
    else()
      continue()
    endif()
    target_link_libraries(${TARGET} PRIVATE quarnel_warnings flavour_${FLAVOUR})
    foreach(CLASS IN LISTS MODULE_CLASSES)
      target_link_libraries(${TARGET} PUBLIC ${CLASS}_${FLAVOUR})
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY EFI_IMAGE_${MODULE_NAME} ${CMAKE_BINARY_DIR}/${MODULE_NAME}.efi)
endfunction()
