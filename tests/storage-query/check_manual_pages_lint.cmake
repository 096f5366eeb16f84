# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# mandoc -Tlint finds nothing in the filled-in manual pages (PAGES, a list
# separated by |); without mandoc the test is skipped, saying so.
cmake_minimum_required(VERSION 3.18)
find_program(MANDOC mandoc)
if(NOT MANDOC)
  message("skipped: mandoc is not installed (Debian package mandoc)")
  return()
endif()
string(REPLACE "|" ";" pages "${PAGES}")
foreach(page IN LISTS pages)
  execute_process(COMMAND ${MANDOC} -Tlint -W all ${page}
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "mandoc -Tlint ${page}: exit ${status}\n${out}${err}")
  endif()
  message(STATUS "${page}: mandoc -Tlint finds nothing")
endforeach()
