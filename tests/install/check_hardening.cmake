# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Every program in the packages is hardened alike, whatever the
# architecture (readelf): read-only relocations (GNU_RELRO) bound at start
# (BIND_NOW); the stack protector, -fstack-protector-strong and
# optimisation in every compilation unit of the project's own sources (from
# the debug package's DW_AT_producer); no call of the printf family or
# syslog that _FORTIFY_SOURCE=2 would have made a checked one; no
# executable stack; and on a 32-bit target no file function without
# large-file support.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
package_checks_begin()

# With _FORTIFY_SOURCE=2 glibc's headers turn each of these into its
# __NAME_chk, whatever the arguments.
set(always_fortified printf fprintf vprintf vfprintf dprintf vdprintf syslog vsyslog)
# The functions whose 64-bit-offset variant a 32-bit program with
# _FILE_OFFSET_BITS=64 calls instead (NAME64).
set(file_offset_functions open openat creat fopen freopen tmpfile lseek fseeko ftello
    fgetpos fsetpos pread pwrite preadv pwritev truncate ftruncate stat fstat lstat fstatat
    statfs fstatfs statvfs fstatvfs readdir readdir_r scandir alphasort getrlimit setrlimit
    prlimit mmap glob globfree ftw nftw fallocate posix_fallocate posix_fadvise lockf
    sendfile getdirentries __xstat __fxstat __lxstat __fxstatat)

function(readelf out option file)
  execute_process(COMMAND ${READELF} ${option} -W "${file}" OUTPUT_VARIABLE text
      ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${option} ${file}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(problems "")
set(checked 0)
foreach(package IN LISTS PACKAGE_NAMES)
  package_file(deb ${package})
  set(root "${packages_dir}/${package}.hardening-check")
  unpack(${deb} "${root}")
  elf_files(programs "${root}")
  if(NOT programs)
    file(REMOVE_RECURSE "${root}")
    continue()
  endif()
  package_file(debug_deb ${package}-dbgsym)
  set(debug_root "${packages_dir}/${package}-dbgsym.hardening-check")
  unpack(${debug_deb} "${debug_root}")
  foreach(program IN LISTS programs)
    set(file "${root}${program}")
    math(EXPR checked "${checked} + 1")
    readelf(segments -l "${file}")
    if(NOT segments MATCHES "\n +GNU_RELRO ")
      list(APPEND problems "${program}: no GNU_RELRO segment (-z relro)")
    endif()
    stack_problems(stack ${READELF} "${file}")
    list(APPEND problems ${stack})
    readelf(dynamic -d "${file}")
    if(NOT dynamic MATCHES "\\(FLAGS\\) +[A-Z_ ]*BIND_NOW" AND NOT dynamic MATCHES "\\(FLAGS_1\\) +Flags:[A-Z ]* NOW")
      list(APPEND problems "${program}: not bound at start (-z now)")
    endif()
    readelf(header -h "${file}")
    readelf(symbols --dyn-syms "${file}")
    string(REGEX MATCHALL " UND ([^ @\n]+)" imports "${symbols}")
    string(REGEX REPLACE " UND " "" imports "${imports}")
    if(NOT "__stack_chk_fail" IN_LIST imports)
      list(APPEND problems "${program}: no stack protector (__stack_chk_fail)")
    endif()
    foreach(name IN LISTS always_fortified)
      if(name IN_LIST imports)
        list(APPEND problems "${program}: calls ${name}, not __${name}_chk (_FORTIFY_SOURCE=2)")
      endif()
    endforeach()
    if(header MATCHES "Class: +ELF32")
      foreach(name IN LISTS file_offset_functions)
        if(name IN_LIST imports)
          list(APPEND problems "${program}: calls ${name}, not ${name}64 (large-file support)")
        endif()
      endforeach()
    endif()

    # The compilation units of the project's sources (named ./PATH: their
    # build path is mapped away) and how each was compiled.
    execute_process(COMMAND ${READELF} -n "${file}" OUTPUT_VARIABLE notes)
    string(REGEX MATCH "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)" _ "${notes}")
    set(debug_file "${debug_root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
    execute_process(COMMAND ${READELF} --debug-dump=info --dwarf-depth=1 "${debug_file}"
        OUTPUT_FILE "${debug_root}/info.txt" ERROR_QUIET)
    file(STRINGS "${debug_root}/info.txt" attributes REGEX "DW_AT_(producer|name) ")
    set(units 0)
    set(producer "")
    foreach(line IN LISTS attributes)
      if(line MATCHES "DW_AT_producer +:.*: (GNU [^\n]*)$")
        set(producer "${CMAKE_MATCH_1}")
      elseif(producer AND line MATCHES "DW_AT_name +:.*: (\\./[^ ]+\\.(c|cpp))$")
        set(unit "${CMAKE_MATCH_1}")
        math(EXPR units "${units} + 1")
        if(NOT producer MATCHES " -fstack-protector-strong( |$)" OR NOT producer MATCHES " -O[23s]( |$)")
          list(APPEND problems "${program}: ${unit} compiled as: ${producer}")
        endif()
        set(producer "")
      else()
        set(producer "")
      endif()
    endforeach()
    if(units EQUAL 0)
      list(APPEND problems "${program}: no compilation unit of the project's sources in ${debug_file}")
    endif()
    message(STATUS "${program}: ${units} compilation units of the project's sources")
  endforeach()
  file(REMOVE_RECURSE "${root}" "${debug_root}")
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no program in the packages")
endif()
if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "not hardened:\n  ${problems}")
endif()
message(STATUS "${checked} programs for ${DEB_ARCHITECTURE}, each hardened")
