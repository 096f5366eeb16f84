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

# The packages install.PackagesBuild makes, for the checks that need them.
# package_checks_begin(): returns from the calling script (after saying
# why, which marks the test skipped) in a sanitized tree, which makes none;
# sets packages_dir.
macro(package_checks_begin)
  if(SANITIZE)
    message(STATUS "no packages from a sanitized build (${SANITIZE})")
    return()
  endif()
  set(packages_dir "${BUILD_DIR}/Testing/packages")
endmacro()

# package_file(OUT PACKAGE [ddeb]): the path of PACKAGE's .deb (or .ddeb),
# which must exist.
function(package_file out package)
  set(suffix deb)
  if(ARGN)
    set(suffix ${ARGN})
  endif()
  set(file "${packages_dir}/${package}_${VERSION}_${DEB_ARCHITECTURE}.${suffix}")
  if(NOT EXISTS "${file}")
    file(GLOB made "${packages_dir}/*")
    message(FATAL_ERROR "no ${file}; cpack made: ${made}")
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
