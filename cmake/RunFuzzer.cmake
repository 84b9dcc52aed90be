# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs FUZZER for SECONDS from a copy of CORPUS in WORK; findings go to WORK.
file(REMOVE_RECURSE ${WORK}/corpus)
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB SEEDS ${CORPUS}/*)
if(SEEDS)
  file(COPY ${SEEDS} DESTINATION ${WORK}/corpus)
endif()
# No input may take more than ten seconds: a slow one is a finding too.
math(EXPR LIMIT "${SECONDS} + 60")
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -artifact_prefix=${WORK}/
                        -print_final_stats=1 ${WORK}/corpus
                RESULT_VARIABLE RESULT TIMEOUT ${LIMIT})
if(NOT RESULT EQUAL 0)
  file(GLOB FOUND ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
  if(FOUND)
    message(FATAL_ERROR "${FUZZER} found a fault: ${FOUND}")
  endif()
  message(FATAL_ERROR "${FUZZER} failed (${RESULT}) without leaving an input")
endif()
