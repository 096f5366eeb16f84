# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# lintian on every package install.PackagesBuild made, the debug packages
# included: no error, no warning, and no override that matches nothing.
cmake_minimum_required(VERSION 3.18)
include(${EXPECTED})
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
package_checks_begin()

find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(STATUS "skipped: lintian is not installed (Debian package lintian)")
  return()
endif()
file(GLOB packages "${packages_dir}/*.deb" "${packages_dir}/*.ddeb")
list(LENGTH packages count)
if(count LESS 2)
  message(FATAL_ERROR "no packages in ${packages_dir}")
endif()
# --no-cfg: no user's or machine's lintianrc changes what is shown; -I for
# the overrides that match nothing.
execute_process(COMMAND ${LINTIAN} --no-cfg --info ${packages}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
string(REGEX MATCHALL "(^|\n)(E|W): [^\n]*|(^|\n)I: [^\n]*(unused|mismatched)-override[^\n]*" bad "${out}")
if(bad OR status GREATER 1 OR NOT status MATCHES "^[0-9]+$")
  message(FATAL_ERROR "lintian (exit ${status}) on ${count} packages:\n${out}${err}")
endif()
message(STATUS "lintian: ${count} packages, no error or warning")
