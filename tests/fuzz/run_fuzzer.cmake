# SPDX-License-Identifier: MIT
# cmake -P script: one bounded run of a libFuzzer target. Starts from the seed
# corpus SEEDS with an empty working corpus WORK/corpus, a fixed seed and
# SECONDS of fuzzing; fails when the fuzzer finds anything (its report and the
# input, WORK/crash-* and the like, are kept).
#
#   cmake -DFUZZER=<program> -DSEEDS=<dir> -DWORK=<dir> -DSECONDS=<n> -P run_fuzzer.cmake
foreach(var FUZZER SEEDS WORK SECONDS)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY ${SEEDS})
  message(FATAL_ERROR "no seed corpus ${SEEDS}")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
# New inputs go to the first directory named; the seeds are only read.
execute_process(COMMAND ${FUZZER} ${WORK}/corpus ${SEEDS} -seed=1 -max_total_time=${SECONDS} -timeout=20
                        -rss_limit_mb=2048 -artifact_prefix=${WORK}/ -print_final_stats=1
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${status}); the input is in ${WORK}/")
endif()
