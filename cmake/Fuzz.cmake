# SPDX-License-Identifier: BSD-2-Clause-Patent
# libFuzzer targets. add_fuzzer(NAME SOURCES ... [LIBRARIES ...] CORPUS DIR)
# builds fuzz_<NAME> from SOURCES (compiled for fuzzing, as the fuzz flavour
# of the LIBRARIES is) and adds two tests:
#   fuzz.<NAME>.replay  every input of DIR (the kept corpus and reproducers)
#                       once: seconds, and fails on any finding
#   fuzz.<NAME>.short   a short bounded run from a copy of DIR in the build
#                       folder, so that the tree is never written
# scripts/fuzz runs every fuzzer listed in <build>/fuzzers.txt for longer.
set(QUARNEL_FUZZ_SECONDS 10 CACHE STRING "Length of each fuzzer's run in the test suite")
file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "")

function(add_fuzzer NAME)
  cmake_parse_arguments(FUZZER "" "CORPUS" "SOURCES;LIBRARIES" ${ARGN})
  set(TARGET fuzz_${NAME})
  add_executable(${TARGET} ${FUZZER_SOURCES})
  target_link_libraries(${TARGET} PRIVATE quarnel_warnings flavour_fuzz ${FUZZER_LIBRARIES})
  target_link_options(${TARGET} PRIVATE ${QUARNEL_FUZZ_LINK_OPTIONS})
  get_filename_component(CORPUS ${FUZZER_CORPUS} ABSOLUTE)
  set(WORK ${CMAKE_BINARY_DIR}/fuzz/${NAME})
  add_test(NAME fuzz.${NAME}.replay COMMAND ${TARGET} -runs=0 ${CORPUS})
  add_test(NAME fuzz.${NAME}.short
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${TARGET}> -DCORPUS=${CORPUS}
                   -DWORK=${WORK} -DSECONDS=${QUARNEL_FUZZ_SECONDS}
                   -P ${CMAKE_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  set_tests_properties(fuzz.${NAME}.replay fuzz.${NAME}.short PROPERTIES LABELS fuzz TIMEOUT 300)
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${NAME} ${CMAKE_CURRENT_BINARY_DIR}/${TARGET} ${CORPUS}\n")
endfunction()

# A fuzzer of the Python tools: SCRIPT takes libFuzzer's options (see
# tests/fuzz/qemu_args/qemu_args_fuzzer.py); the same two tests, and the same
# line in fuzzers.txt.
function(add_python_fuzzer NAME)
  cmake_parse_arguments(FUZZER "" "SCRIPT;CORPUS" "" ${ARGN})
  get_filename_component(SCRIPT ${FUZZER_SCRIPT} ABSOLUTE)
  get_filename_component(CORPUS ${FUZZER_CORPUS} ABSOLUTE)
  set(WORK ${CMAKE_BINARY_DIR}/fuzz/${NAME})
  add_test(NAME fuzz.${NAME}.replay COMMAND ${SCRIPT} -runs=0 ${CORPUS})
  add_test(NAME fuzz.${NAME}.short
           COMMAND ${CMAKE_COMMAND} -DFUZZER=${SCRIPT} -DCORPUS=${CORPUS}
                   -DWORK=${WORK} -DSECONDS=${QUARNEL_FUZZ_SECONDS}
                   -P ${CMAKE_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  set_tests_properties(fuzz.${NAME}.replay fuzz.${NAME}.short PROPERTIES LABELS fuzz TIMEOUT 300
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${NAME} ${SCRIPT} ${CORPUS}\n")
endfunction()
