# SPDX-License-Identifier: MIT
# Fails when a runtime unit uses a function or variable that a list or system
# unit defines. The runtime sits below the lists and the system utilities;
# a call upwards would tie the lowest layer to the whole library.
#
# Run with cmake -P; inputs:
#   NM           the nm of the toolchain
#   OBJECT_LIST  a file naming the library's object files, one per line
#
# Only strong definitions of the upper units count (nm types T, D, B, R):
# inline functions and template instances that several units emit as weak
# symbols belong to no unit in particular.
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${OBJECT_LIST}" objects)
set(runtime_objects "")
set(upper_objects "")
foreach(object IN LISTS objects)
  if(object MATCHES "/runtime/[^/]+$")
    list(APPEND runtime_objects "${object}")
  elseif(object MATCHES "/(list|system)/[^/]+$")
    list(APPEND upper_objects "${object}")
  endif()
endforeach()
if(NOT runtime_objects OR NOT upper_objects)
  message(FATAL_ERROR "no runtime, list or system objects among: ${objects}")
endif()

# symbols(<out> <object> <nm options>...): the names nm lists (POSIX format)
# with their type letters, as "name type" lines.
function(symbols out object)
  execute_process(COMMAND "${NM}" -P ${ARGN} "${object}" OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Each strong definition as "\n<name>\n" in one text, with the unit that holds it.
set(defined "\n")
foreach(object IN LISTS upper_objects)
  symbols(text "${object}" --defined-only --extern-only)
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) [TDBR] ")
      string(APPEND defined "${CMAKE_MATCH_1}\n")
      get_filename_component(unit "${object}" NAME)
      set("unit_of_${CMAKE_MATCH_1}" "${unit}")
    endif()
  endforeach()
endforeach()

set(uses "")
foreach(object IN LISTS runtime_objects)
  symbols(text "${object}" --undefined-only)
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  get_filename_component(runtime_unit "${object}" NAME)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ")
      string(FIND "${defined}" "\n${CMAKE_MATCH_1}\n" at)
      if(at GREATER -1)
        string(APPEND uses "  ${runtime_unit} uses ${CMAKE_MATCH_1}, defined in ${unit_of_${CMAKE_MATCH_1}}\n")
      endif()
    endif()
  endforeach()
endforeach()

if(uses)
  message(FATAL_ERROR "runtime units call up into the lists or the system utilities:\n${uses}")
endif()
list(LENGTH runtime_objects n)
message(STATUS "${n} runtime units use nothing that the list and system units define")
