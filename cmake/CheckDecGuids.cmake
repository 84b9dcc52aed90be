# SPDX-License-Identifier: BSD-2-Clause-Patent
# Checks a package declaration's GUIDs against its headers': every name of
# DEC's [Protocols] and [Guids] is an EFI_GUID constant of a header under
# INCLUDE and every such constant is declared there, and the compiler
# (COMPILER, with the FLAGS list) holds each value of DEC to the header's,
# with a static_assert that names the GUID. The source it compiles is
# written into WORK.
#   cmake -DDEC=FILE -DINCLUDE=DIR -DCOMPILER=CXX "-DFLAGS=..." -DWORK=DIR -P CheckDecGuids.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/Inf.cmake)

read_dec(${DEC} DEC)
get_filename_component(SHOWN ${DEC} NAME)

# The constants, by the header that defines them.
file(GLOB_RECURSE HEADERS RELATIVE ${INCLUDE} ${INCLUDE}/*.h)
list(SORT HEADERS)
set(CONSTANT "constexpr[ \t]+EFI_GUID[ \t]+([A-Za-z0-9_]+)")
set(DEFINED "")
foreach(HEADER IN LISTS HEADERS)
  file(STRINGS ${INCLUDE}/${HEADER} LINES REGEX "${CONSTANT}")
  foreach(LINE IN LISTS LINES)
    string(REGEX MATCH "${CONSTANT}" MATCHED "${LINE}")
    list(APPEND DEFINED ${CMAKE_MATCH_1})
    set(HEADER_OF_${CMAKE_MATCH_1} ${HEADER})
  endforeach()
endforeach()

# A value is a GUID's initializer and nothing else, as the UEFI
# Specification writes them: { 0x..., 0x..., 0x..., { eight bytes } }. The
# compiler refuses a number too large for its field.
set(NUMBER "[ \t]*0[xX][0-9A-Fa-f]+")
string(REPEAT "${NUMBER}," 7 BYTES)
set(GUID_FORM "^{${NUMBER},${NUMBER},${NUMBER},[ \t]*{${BYTES}${NUMBER}[ \t]*}[ \t]*}$")
set(INCLUDES "")
set(ASSERTS "")
foreach(NAME IN LISTS DEC_PROTOCOLS DEC_GUIDS)
  if(NOT NAME IN_LIST DEFINED)
    message(FATAL_ERROR "${SHOWN} declares ${NAME}, which no header under ${INCLUDE} defines")
  endif()
  if(NOT DEC_VALUE_${NAME} MATCHES "${GUID_FORM}")
    message(FATAL_ERROR "${SHOWN} gives ${NAME} '${DEC_VALUE_${NAME}}', which is not a GUID "
                        "({ 0x..., 0x..., 0x..., { eight bytes } })")
  endif()
  list(APPEND INCLUDES "#include <${HEADER_OF_${NAME}}>\n")
  string(APPEND ASSERTS "static_assert(CompareGuid(${NAME}, EFI_GUID${DEC_VALUE_${NAME}}),\n"
                        "              \"${SHOWN}'s ${NAME} is not the one of "
                        "${HEADER_OF_${NAME}}\");\n")
endforeach()
set(DECLARED ${DEC_PROTOCOLS} ${DEC_GUIDS})
foreach(NAME IN LISTS DEFINED)
  if(NOT NAME IN_LIST DECLARED)
    message(FATAL_ERROR "${HEADER_OF_${NAME}} defines ${NAME}, which ${SHOWN} does not declare")
  endif()
endforeach()

list(REMOVE_DUPLICATES INCLUDES)
list(JOIN INCLUDES "" INCLUDES)
set(SOURCE ${WORK}/DecGuids.cpp)
file(WRITE ${SOURCE} "// Written by cmake/CheckDecGuids.cmake from ${DEC}.\n${INCLUDES}\n${ASSERTS}")
execute_process(COMMAND ${COMPILER} ${FLAGS} -fsyntax-only ${SOURCE}
                RESULT_VARIABLE RESULT OUTPUT_VARIABLE OUTPUT ERROR_VARIABLE OUTPUT)
if(RESULT EQUAL 0)
  return()
endif()
# The GUIDs whose static_assert failed, by the message it shows (in quotes).
string(REGEX MATCHALL "\"${SHOWN}'s [A-Za-z0-9_]+ is not" FAILED "${OUTPUT}")
list(TRANSFORM FAILED REPLACE "^\"${SHOWN}'s ([A-Za-z0-9_]+) is not$" "\\1")
if(FAILED)
  list(JOIN FAILED ", " FAILED)
  message(FATAL_ERROR "${SHOWN} and its headers differ in ${FAILED}:\n${OUTPUT}")
endif()
message(FATAL_ERROR "the check of ${SHOWN}'s GUIDs (${SOURCE}) does not compile:\n${OUTPUT}")
