# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# The sanitizer reports of a run, by the log_path in the options variable
# OPTIONS_VARIABLE (ASAN_OPTIONS, TSAN_OPTIONS) of the environment: each
# process writes LOG_PATH.<executable>.<pid>.
#
#   cmake -DMODE=setup|check -DOPTIONS_VARIABLE=ASAN_OPTIONS -P reports.cmake
#
# setup removes the reports of an earlier run and makes their directory;
# check prints every report there and fails if there is any, or if the
# options name no log_path (the reports of children then went where no
# test looks: run ctest --preset NAME).
set(options "$ENV{${OPTIONS_VARIABLE}}")
if(NOT options MATCHES "(^|:)log_path=([^:]+)")
  if(MODE STREQUAL check)
    message(FATAL_ERROR "${OPTIONS_VARIABLE} names no log_path, so the reports of the "
                        "processes the tests start were not collected: run ctest --preset NAME")
  endif()
  return()
endif()
set(prefix "${CMAKE_MATCH_2}")
get_filename_component(directory "${prefix}" DIRECTORY)
file(GLOB reports LIST_DIRECTORIES false "${prefix}.*")
if(MODE STREQUAL setup)
  if(reports)
    file(REMOVE ${reports})
  endif()
  file(MAKE_DIRECTORY "${directory}")
  return()
endif()
foreach(report IN LISTS reports)
  file(READ "${report}" text)
  message("---- ${report}\n${text}")
endforeach()
list(LENGTH reports count)
if(count GREATER 0)
  message(FATAL_ERROR "${count} sanitizer report(s) in ${directory}")
endif()
message(STATUS "no sanitizer report in ${directory}")
