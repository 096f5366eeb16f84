# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# lintian -EvIL +pedantic on every package of one architecture, the debug
# packages included: no tag at all, be it an error, a warning, an
# informational, pedantic or experimental one, nor an override that
# matches nothing (each override in debian/ says why it is there).
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
package_checks_begin()

find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(STATUS "skipped: lintian is not installed (Debian package lintian)")
  return()
endif()
file(GLOB packages "${packages_dir}/*_${PACKAGE_VERSION}_${DEB_ARCHITECTURE}.deb")
list(LENGTH packages count)
# --no-cfg: no user's or machine's lintianrc changes what is shown.
execute_process(COMMAND ${LINTIAN} --no-cfg -E -v -I -L +pedantic --tag-display-limit 0 ${packages}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
string(REGEX MATCHALL "(^|\n)[EWIPX]: [^\n]*" bad "${out}")
if(bad OR NOT status MATCHES "^[01]$" OR count LESS 7)
  message(FATAL_ERROR "lintian (exit ${status}) on ${count} packages:\n${out}${err}")
endif()
message(STATUS "lintian: ${count} packages for ${DEB_ARCHITECTURE}, no tag")
