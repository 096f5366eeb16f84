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
  list(FILTER service INCLUDE REGEX "/bin/storage-service$")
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

# The packages of one architecture in PACKAGES_DIR (the package tests'
# own build, or scripts/package's), for the checks that read them.
# package_checks_begin(): returns from the calling script, after saying
# why (which marks the test skipped), when there are none; sets
# PACKAGE_NAMES, the binary packages, and PACKAGE_VERSION.
macro(package_checks_begin)
  if(NOT EXISTS "${PACKAGES_DIR}/libquery-storage_${PACKAGE_VERSION}_${DEB_ARCHITECTURE}.deb")
    message(STATUS "skipped: no ${DEB_ARCHITECTURE} packages in ${PACKAGES_DIR} (${PACKAGES_MADE_BY})")
    return()
  endif()
  set(PACKAGE_NAMES libquery-storage libquery-storage-dev query-storage-tools storage-service)
  set(packages_dir "${PACKAGES_DIR}")
endmacro()

# package_file(OUT PACKAGE): the path of PACKAGE's .deb, which must exist.
function(package_file out package)
  set(file "${packages_dir}/${package}_${PACKAGE_VERSION}_${DEB_ARCHITECTURE}.deb")
  if(NOT EXISTS "${file}")
    file(GLOB made "${packages_dir}/*")
    message(FATAL_ERROR "no ${file}; there are: ${made}")
  endif()
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

# unpack(DEB ROOT): DEB's files below ROOT, made afresh.
function(unpack deb root)
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -x ${deb} ${root} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot unpack ${deb}")
  endif()
endfunction()

# elf_files(OUT ROOT): the files below ROOT that are ELF objects, as paths
# below ROOT. Sorted.
function(elf_files out root)
  installed_files(files "${root}")
  set(elves "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${root}${file}")
      file(READ "${root}${file}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        list(APPEND elves "${file}")
      endif()
    endif()
  endforeach()
  set(${out} "${elves}" PARENT_SCOPE)
endfunction()

# stack_problems(OUT READELF FILE...): "FILE: executable stack" for each
# FILE whose GNU_STACK segment is executable or missing (which asks for an
# executable stack too).
function(stack_problems out readelf)
  set(problems "")
  foreach(file IN LISTS ARGN)
    execute_process(COMMAND ${readelf} -lW "${file}" OUTPUT_VARIABLE segments RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT segments MATCHES "\n +GNU_STACK +[^\n]* RW? +0x[0-9a-f]+\n")
      string(REGEX MATCH "\n +GNU_STACK[^\n]*" line "${segments}")
      list(APPEND problems "${file}: executable stack (${line})")
    endif()
  endforeach()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()
