# cmake -P script: the README's first C++ block must be EXAMPLE, character for
# character, so that the example users paste is the one the install test
# builds and runs.
#
#   cmake -DREADME=<README.md> -DEXAMPLE=<example.cpp> -P check_readme_example.cmake
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "```cpp\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${README} has no ```cpp block")
endif()
math(EXPR start "${start} + 7")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${README}: the ```cpp block does not end")
endif()
string(SUBSTRING "${rest}" 0 ${end} block)
if(NOT block STREQUAL example)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp "${block}")
  message(FATAL_ERROR "the README's example differs from ${EXAMPLE}; the README's is in "
                      "${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp:\n"
                      "diff -u ${EXAMPLE} ${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp")
endif()
