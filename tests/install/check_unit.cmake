# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# The service's unit as packaged: systemd-analyze verify passes on it, in a
# root holding the package's files and this machine's units (those it
# refers to: dbus.socket, the targets), and systemd-analyze security scores
# it 2.0 or less.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
package_checks_begin()

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message(STATUS "skipped: no systemd-analyze (Debian package systemd)")
  return()
endif()
if(NOT EXISTS /lib/systemd/system/dbus.socket)
  message(STATUS "skipped: no /lib/systemd/system/dbus.socket on this machine (Debian package dbus)")
  return()
endif()
set(unit /lib/systemd/system/storage-service.service)
package_file(deb storage-service)
set(root "${packages_dir}/storage-service.unit-check")
file(REMOVE_RECURSE "${root}")
file(MAKE_DIRECTORY "${root}/lib/systemd")
file(COPY /lib/systemd/system DESTINATION "${root}/lib/systemd")
execute_process(COMMAND dpkg-deb -x ${deb} ${root} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb cannot unpack ${deb}")
endif()
execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no --root=${root} ${unit}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR out MATCHES "storage-service")
  message(FATAL_ERROR "systemd-analyze verify ${unit} (exit ${status}):\n${out}")
endif()
execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --no-pager ${root}${unit}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT out MATCHES "Overall exposure level for storage-service\\.service: ([0-9]+\\.[0-9]+) ")
  message(FATAL_ERROR "systemd-analyze security (exit ${status}) gave no score:\n${out}${err}")
endif()
set(score ${CMAKE_MATCH_1})
if(score GREATER 2.0)
  message(FATAL_ERROR "${unit} scores ${score}, above 2.0:\n${out}")
endif()
file(REMOVE_RECURSE "${root}")
message(STATUS "${unit}: verified; exposure ${score}")
