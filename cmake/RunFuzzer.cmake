# Runs FUZZER for SECONDS from a copy of CORPUS in WORK; findings go to WORK.
file(REMOVE_RECURSE ${WORK}/corpus)
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB SEEDS ${CORPUS}/*)
if(SEEDS)
  file(COPY ${SEEDS} DESTINATION ${WORK}/corpus)
endif()
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -artifact_prefix=${WORK}/
                        -print_final_stats=1 ${WORK}/corpus
                RESULT_VARIABLE RESULT)
if(NOT RESULT EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault; the input is in ${WORK}/")
endif()
