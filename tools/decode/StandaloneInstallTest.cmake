# SPDX-License-Identifier: BSD-2-Clause-Patent
# Configures decode alone from SOURCE into WORK with g++ (no clang, lld or
# GoogleTest), builds and installs it there, and checks that the installed
# binary answers --version (VERSION) and --help. WORK is removed after.
#   cmake -DSOURCE=DIR -DWORK=DIR -DVERSION=V -DGENERATOR=G -P StandaloneInstallTest.cmake

function(run_step NAME)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE STATUS OUTPUT_VARIABLE OUT
                  ERROR_VARIABLE OUT TIMEOUT 240)
  if(NOT STATUS EQUAL 0)
    file(REMOVE_RECURSE ${WORK})
    message(FATAL_ERROR "${NAME} failed (${STATUS}):\n${OUT}")
  endif()
  set(STEP_OUTPUT "${OUT}" PARENT_SCOPE)
endfunction()

find_program(GXX g++ REQUIRED)
file(REMOVE_RECURSE ${WORK})
run_step(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR}
         -DCMAKE_CXX_COMPILER=${GXX} -DCMAKE_BUILD_TYPE=Release)
run_step(build ${CMAKE_COMMAND} --build ${WORK}/build)
run_step(install ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${WORK}/prefix)

set(INSTALLED ${WORK}/prefix/bin/decode)
run_step(--version ${INSTALLED} --version)
if(NOT STEP_OUTPUT STREQUAL "decode (Quarnel) ${VERSION}\n")
  file(REMOVE_RECURSE ${WORK})
  message(FATAL_ERROR "--version printed '${STEP_OUTPUT}'")
endif()
run_step(--help ${INSTALLED} --help)
if(NOT STEP_OUTPUT MATCHES "^usage: decode ")
  file(REMOVE_RECURSE ${WORK})
  message(FATAL_ERROR "--help printed '${STEP_OUTPUT}'")
endif()
file(REMOVE_RECURSE ${WORK})
