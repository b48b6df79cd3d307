# SPDX-License-Identifier: MIT
# Included by the top-level CMakeLists.txt after the install rules: the
# licence in every install, and with ZARN_DEBIAN_PACKAGE the files and the
# CPack settings of the Debian package libzarn-dev (headers, the libraries,
# the CMake package and the .pc file). scripts/package-deb.sh configures a
# static and a shared build with it and runs cpack -G DEB over both.
option(ZARN_DEBIAN_PACKAGE "Install the Debian package's copyright and changelog, and set up cpack -G DEB" OFF)
set(ZARN_PACKAGE_MAINTAINER "the zarn authors <zarn-authors@users.noreply.invalid>"
    CACHE STRING "The Debian package's Maintainer field: a name and an address")

if(NOT ZARN_DEBIAN_PACKAGE)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  return()
endif()

set(zarn_deb_name libzarn-dev)
set(zarn_deb_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${zarn_deb_name})
set(zarn_deb_files ${PROJECT_BINARY_DIR}/debian)

# copyright, in Debian's machine-readable format; the licence's text is
# LICENSE's below its copyright line, each line indented, an empty one as " .".
file(STRINGS LICENSE zarn_licence_lines)
list(FIND zarn_licence_lines "Permission is hereby granted, free of charge, to any person obtaining a copy" zarn_first)
if(zarn_first EQUAL -1)
  message(FATAL_ERROR "LICENSE: no MIT licence text")
endif()
list(SUBLIST zarn_licence_lines ${zarn_first} -1 zarn_licence_lines)
set(zarn_licence_text "")
foreach(line IN LISTS zarn_licence_lines)
  if(line STREQUAL "")
    set(line ".")
  endif()
  string(APPEND zarn_licence_text " ${line}\n")
endforeach()
file(WRITE ${zarn_deb_files}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: zarn\n"
     "\n"
     "Files: *\n"
     "Copyright: 2026-2027 the zarn authors\n"
     "License: MIT\n"
     "\n"
     "License: MIT\n"
     "${zarn_licence_text}")

# changelog.gz: a native package's changelog, one entry for this version
# (the changes themselves are in the project's CHANGELOG.md). Its date is
# SOURCE_DATE_EPOCH's where that is set, so the same commit makes the same
# file; compressed without a name or time stamp.
string(TIMESTAMP zarn_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${zarn_deb_files}/changelog
     "${zarn_deb_name} (${PROJECT_VERSION}) unstable; urgency=medium\n"
     "\n"
     "  * zarn ${PROJECT_VERSION}; CHANGELOG.md in its sources lists the changes.\n"
     "\n"
     " -- ${ZARN_PACKAGE_MAINTAINER}  ${zarn_deb_date}\n")
find_program(ZARN_GZIP gzip REQUIRED)
execute_process(COMMAND ${ZARN_GZIP} -9nf ${zarn_deb_files}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${zarn_deb_files}/copyright ${zarn_deb_files}/changelog.gz DESTINATION ${zarn_deb_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${zarn_deb_name})
set(CPACK_PACKAGE_VENDOR "the zarn authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZARN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast C++20 runtime library (development files)")
set(CPACK_PACKAGE_DESCRIPTION
    "zarn holds a doubly linked list whose items come from a per-thread
small-object memory manager (untyped zarn::dlist and typed zarn::list<T>, a
drop-in for std::list), that manager behind the standard containers
(zarn::allocator<T> and a std::pmr::memory_resource), a reference-counted
string and the runtime around them.

This package holds the headers, the static and the shared library, the CMake
package (find_package(zarn)) and the pkg-config file.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libc6, libgcc-s1 and libstdc++6, with the versions the shared library needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file (libzarn 1 libzarn-dev (>= version)), for packages built
# against the shared library; the ldconfig trigger after it is installed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${zarn_deb_files}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${zarn_deb_files}/triggers)
# The shared library without its symbol table (its dynamic symbols stay); the
# static one is left as built.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
