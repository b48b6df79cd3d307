# SPDX-License-Identifier: MIT
# Runs PROGRAM under VALGRIND memcheck with N on standard input. Fails on any
# memcheck error (invalid access, uninitialised use, definite leak), on a
# non-zero exit, or when the run does not reach "FINISHED".
set(input ${WORK_DIR}/valgrind_input.txt)
file(WRITE ${input} "${N}\n")
if(OBJCOPY)
  set(copy ${WORK_DIR}/list_benchmark_without_debug_info)
  execute_process(COMMAND ${OBJCOPY} --strip-debug ${PROGRAM} ${copy} RESULT_VARIABLE strip_rc)
  if(NOT strip_rc EQUAL 0)
    message(FATAL_ERROR "objcopy could not copy ${PROGRAM}")
  endif()
  set(PROGRAM ${copy})
endif()
execute_process(
  COMMAND ${VALGRIND} --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
          --show-leak-kinds=definite ${PROGRAM}
  INPUT_FILE ${input}
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "valgrind run failed (${rc}):\n${err}")
endif()
string(FIND "${out}" "\nFINISHED\n\n" finished)
if(finished EQUAL -1)
  message(FATAL_ERROR "the run did not finish:\n${out}")
endif()
string(FIND "${err}" "ERROR SUMMARY: 0 errors" clean)
if(clean EQUAL -1)
  message(FATAL_ERROR "memcheck reported errors:\n${err}")
endif()
message(STATUS "valgrind memcheck: clean")
