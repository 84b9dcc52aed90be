# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs cmake/CheckDecGuids.cmake (CHECK) on a copy of DEC, written into WORK,
# whose text REPLACE is WITH instead: the check must fail, saying EXPECT.
# INCLUDE, COMPILER and FLAGS go to the check as they are.
cmake_minimum_required(VERSION 3.20)
file(READ ${DEC} TEXT)
string(FIND "${TEXT}" "${REPLACE}" AT)
if(AT EQUAL -1)
  message(FATAL_ERROR "${DEC} holds no '${REPLACE}' to change")
endif()
string(REPLACE "${REPLACE}" "${WITH}" TEXT "${TEXT}")
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/Kit.dec "${TEXT}")
execute_process(COMMAND ${CMAKE_COMMAND} -DDEC=${WORK}/Kit.dec -DINCLUDE=${INCLUDE}
                        -DCOMPILER=${COMPILER} "-DFLAGS=${FLAGS}" -DWORK=${WORK} -P ${CHECK}
                RESULT_VARIABLE RESULT OUTPUT_VARIABLE OUTPUT ERROR_VARIABLE OUTPUT)
if(RESULT EQUAL 0)
  message(FATAL_ERROR "the check passed a Kit.dec whose '${REPLACE}' is '${WITH}'")
endif()
if(NOT OUTPUT MATCHES "${EXPECT}")
  message(FATAL_ERROR "the check failed without '${EXPECT}':\n${OUTPUT}")
endif()
