# SPDX-License-Identifier: BSD-2-Clause-Patent
# Compiles SOURCE with -DCASE_<CASE> (and the FLAGS list). Without EXPECT the
# compile must succeed. With EXPECT it must fail, its diagnostics must match
# EXPECT, and each of its errors must be one that the format check gives,
# so that a wrong call does not pass for failing on something else.
execute_process(COMMAND ${COMPILER} ${FLAGS} -DCASE_${CASE} -fsyntax-only ${SOURCE}
                RESULT_VARIABLE RESULT OUTPUT_VARIABLE OUTPUT ERROR_VARIABLE OUTPUT)
if(NOT EXPECT)
  if(NOT RESULT EQUAL 0)
    message(FATAL_ERROR "CASE_${CASE} must compile, but:\n${OUTPUT}")
  endif()
  return()
endif()
if(RESULT EQUAL 0)
  message(FATAL_ERROR "CASE_${CASE} compiled, but must fail with: ${EXPECT}")
endif()
if(NOT OUTPUT MATCHES "${EXPECT}")
  message(FATAL_ERROR "CASE_${CASE} failed without '${EXPECT}':\n${OUTPUT}")
endif()
string(REGEX MATCHALL "error: [^\n]*" ERRORS "${OUTPUT}")
foreach(ERROR IN LISTS ERRORS)
  if(NOT ERROR MATCHES "call to consteval function 'BasicPrintFormat<.*>::BasicPrintFormat' is not a constant expression")
    message(FATAL_ERROR "CASE_${CASE} failed for another reason: ${ERROR}\n${OUTPUT}")
  endif()
endforeach()
