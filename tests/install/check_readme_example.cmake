# SPDX-License-Identifier: MIT
# cmake -P script: a ```cpp block of the README must be EXAMPLE, character for
# character, so that the example users paste is the one the install test
# builds and runs. Without SECTION, the README's first such block; with it,
# the first one in the section under the heading "## SECTION".
#
#   cmake -DREADME=<README.md> -DEXAMPLE=<example.cpp> [-DSECTION=<heading>] -P check_readme_example.cmake
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
set(where "${README}")
if(DEFINED SECTION)
  set(where "${README}, section \"${SECTION}\"")
  string(FIND "${readme}" "\n## ${SECTION}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${README} has no section \"${SECTION}\"")
  endif()
  string(SUBSTRING "${readme}" ${start} -1 readme)
  # The section ends where the next one begins.
  string(SUBSTRING "${readme}" 1 -1 after_heading)
  string(FIND "${after_heading}" "\n## " next)
  if(NOT next EQUAL -1)
    string(SUBSTRING "${after_heading}" 0 ${next} readme)
  endif()
endif()
string(FIND "${readme}" "```cpp\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${where} has no ```cpp block")
endif()
math(EXPR start "${start} + 7")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${where}: the ```cpp block does not end")
endif()
string(SUBSTRING "${rest}" 0 ${end} block)
if(NOT block STREQUAL example)
  get_filename_component(name ${EXAMPLE} NAME)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/readme_${name})
  file(WRITE ${copy} "${block}")
  message(FATAL_ERROR "the example of ${where} differs from ${EXAMPLE}; the README's is in ${copy}:\n"
                      "diff -u ${EXAMPLE} ${copy}")
endif()
