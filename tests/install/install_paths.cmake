# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Helpers of the install and package checks.

# expected_paths(OUT PATH...): each path as installed, absolute; a relative
# one lies below PREFIX. Sorted.
function(expected_paths out)
  set(paths "")
  foreach(path IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${PREFIX}/${path}")
    endif()
    list(APPEND paths "${path}")
  endforeach()
  list(SORT paths)
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# installed_files(OUT ROOT): the files and links below ROOT, as absolute
# paths on the target (ROOT taken off). Sorted.
function(installed_files out root)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  set(paths "")
  foreach(path IN LISTS found)
    list(APPEND paths "/${path}")
  endforeach()
  list(SORT paths)
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# expect_sample_service(ROOT PATH...): the storage-service among PATHs, as
# laid out below ROOT, is the sample service, not the tests' own: it knows
# no --control (a usage error, status 2). Run under EMULATOR when set.
function(expect_sample_service root)
  expected_paths(service ${ARGN})
  list(FILTER service INCLUDE REGEX "/storage-service$")
  if(NOT service)
    message(FATAL_ERROR "no storage-service among ${ARGN}")
  endif()
  execute_process(
      COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${EMULATOR} "${root}${service}" --control
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 2 OR NOT err MATCHES "Unknown option --control")
    message(FATAL_ERROR "${root}${service} --control: status ${status}, said:\n${out}${err}")
  endif()
endfunction()
