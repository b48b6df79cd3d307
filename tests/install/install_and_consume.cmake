# SPDX-License-Identifier: MIT
# cmake -P script: installs the build in BUILD_DIR into SCRATCH/prefix, then
# builds the consumer programs in CONSUMER_SOURCE against it twice, with
# find_package(zarn) and with `pkg-config --cflags --libs zarn`, and runs them.
# A shared build (BUILD_SHARED_LIBS in BUILD_DIR's cache) must also install a
# versioned libzarn.so whose soname the consumers record.
#
# The consumers are built with CXX (the build's compiler when not given) and
# CXX_FLAGS: a library built against libc++ is consumed by code built against
# libc++ too. With PREFIX, the tree installed there (an unpacked package, say)
# is consumed instead, and BUILD_DIR (the build that made it) is not installed.
# A cross build gives its TOOLCHAIN_FILE, for the consumers' configuration,
# and its EMULATOR (a list: the command and its arguments), which runs the
# consumers.
#
#   cmake -DBUILD_DIR=<build> -DCONSUMER_SOURCE=<dir> -DSCRATCH=<dir> [-DCXX=<compiler>] [-DCXX_FLAGS=<flags>]
#         [-DPREFIX=<installed tree>] [-DTOOLCHAIN_FILE=<file>] [-DEMULATOR=<command;args>] -P install_and_consume.cmake
foreach(var BUILD_DIR CONSUMER_SOURCE SCRATCH)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
load_cache(${BUILD_DIR} READ_WITH_PREFIX cache_ CMAKE_CXX_COMPILER BUILD_SHARED_LIBS CMAKE_OBJDUMP)
if(NOT CXX)
  set(CXX ${cache_CMAKE_CXX_COMPILER})
endif()
file(REMOVE_RECURSE ${SCRATCH})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# What the README's examples print; the consumer only says it is content.
set(example_output "3 7 11 19 25 42 \n6 items, sum 107, largest 42\n")
set(containers_example_output "and 1\ncat 2\ndog 2\nsaw 2\nthe 4\n")
function(check_programs dir)
  foreach(example example containers_example)
    run(${EMULATOR} ${dir}/${example})
    if(NOT last_output STREQUAL ${example}_output)
      message(FATAL_ERROR "${dir}/${example} printed:\n${last_output}\ninstead of:\n${${example}_output}")
    endif()
  endforeach()
  run(${EMULATOR} ${dir}/consumer)
  if(NOT last_output STREQUAL "consumer ok\n")
    message(FATAL_ERROR "${dir}/consumer printed: ${last_output}")
  endif()
endfunction()

if(PREFIX)
  set(prefix ${PREFIX})
else()
  set(prefix ${SCRATCH}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()

# find_package(zarn)
# A cross toolchain looks for packages under the target's root only: the
# package's directory is then given as it is.
set(toolchain "")
if(TOOLCHAIN_FILE)
  file(GLOB_RECURSE config_file ${prefix}/zarn-config.cmake)
  get_filename_component(config_dir "${config_file}" DIRECTORY)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -Dzarn_DIR=${config_dir})
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${SCRATCH}/cmake -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" ${toolchain})
run(${CMAKE_COMMAND} --build ${SCRATCH}/cmake)
check_programs(${SCRATCH}/cmake)

# pkg-config, as a build without CMake would use it.
find_program(pkg_config pkg-config)
if(NOT pkg_config)
  message(FATAL_ERROR "pkg-config not found (Debian: pkg-config)")
endif()
file(GLOB_RECURSE pc_files ${prefix}/zarn.pc)
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one installed zarn.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${pkg_config} --cflags --libs zarn)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${pkg_config} --variable=libdir zarn)
string(STRIP "${last_output}" libdir)
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
file(MAKE_DIRECTORY ${SCRATCH}/pkg-config)
foreach(program example containers_example consumer)
  # The run path only so that the program finds a shared libzarn in the
  # scratch prefix; the flags themselves are pkg-config's.
  run(${CXX} ${cxx_flags} ${CONSUMER_SOURCE}/${program}.cpp ${flags} -Wl,-rpath,${libdir} -o ${SCRATCH}/pkg-config/${program})
endforeach()
check_programs(${SCRATCH}/pkg-config)

# A shared library: the versioned file, the soname link, the development
# link, and consumers that load it by its soname.
if(cache_BUILD_SHARED_LIBS)
  file(GLOB_RECURSE version_file ${prefix}/zarn-config-version.cmake)
  include(${version_file})  # PACKAGE_VERSION, the installed package's version
  string(REGEX MATCH "^[0-9]+" major "${PACKAGE_VERSION}")
  set(soname libzarn.so.${major})
  foreach(file libzarn.so libzarn.so.${major} libzarn.so.${PACKAGE_VERSION})
    if(NOT EXISTS ${libdir}/${file})
      message(FATAL_ERROR "shared build: ${libdir}/${file} not installed")
    endif()
  endforeach()
  if(NOT cache_CMAKE_OBJDUMP)
    message(FATAL_ERROR "no objdump to read the soname with")
  endif()
  run(${cache_CMAKE_OBJDUMP} -p ${libdir}/libzarn.so.${PACKAGE_VERSION})
  if(NOT last_output MATCHES "SONAME +${soname}\n")
    message(FATAL_ERROR "libzarn's soname is not ${soname}:\n${last_output}")
  endif()
  foreach(program ${SCRATCH}/cmake/example ${SCRATCH}/cmake/containers_example ${SCRATCH}/pkg-config/example
                  ${SCRATCH}/pkg-config/containers_example)
    run(${cache_CMAKE_OBJDUMP} -p ${program})
    if(NOT last_output MATCHES "NEEDED +${soname}\n")
      message(FATAL_ERROR "${program} does not load ${soname}:\n${last_output}")
    endif()
  endforeach()
endif()
message(STATUS "installed and consumed (shared: ${cache_BUILD_SHARED_LIBS})")
