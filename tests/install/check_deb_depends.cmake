# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# packaging/deb-depends against canned objdump output and symbols files:
# each package's version is its newest needed symbol's (epochs counted),
# weak references and defined symbols are left out, a glibc version tag no
# entry lists dates itself, a cross binary's dynamic loader is libc6's,
# another architecture's symbols file is not read, and a library or symbol
# nothing dates is an error.
string(RANDOM LENGTH 8 tag)
# In script mode the current binary directory is ctest's working directory.
set(work "${CMAKE_CURRENT_BINARY_DIR}/deb-depends-${tag}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/info")

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
    OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${DATA}/libfoo1.symbols.in "${work}/info/libfoo1:${arch}.symbols" COPYONLY)
configure_file(${DATA}/libc6.symbols.in "${work}/info/libc6:${arch}.symbols" COPYONLY)
configure_file(${DATA}/libfoo1-cross.symbols.in "${work}/info/libfoo1-cross.symbols" COPYONLY)

# objdump -p|-T BINARY prints DATA/<binary>.p|T.
file(WRITE "${work}/objdump" "#!/bin/sh\nexec cat \"${DATA}/$(basename \"$2\").\${1#-}\"\n")
file(CHMOD "${work}/objdump" PERMISSIONS OWNER_READ OWNER_EXECUTE)

function(deb_depends binary status_out output_out)
  execute_process(
      COMMAND ${CMAKE_COMMAND} -E env OBJDUMP=${work}/objdump DPKG_INFO_DIR=${work}/info
          ${SCRIPT} ${binary}
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${status_out} "${status}" PARENT_SCOPE)
  set(${output_out} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures "")
deb_depends(plugin status out)
# foo_epoch's 1:0.5 beats foo_old's 1.2; FOO_2 has its own entry, 2.1 for
# foo_tagged is not listed: the oldest FOO_2 entry (2.0) dates it, and 1:0.5
# still wins. calloc@GLIBC_2.0 is dated 2.0, __syslog_chk 2.4.
set(wanted "libc6 (>= 2.4), libfoo1 (>= 1:0.5)")
if(NOT status EQUAL 0 OR NOT out STREQUAL wanted)
  string(APPEND failures "plugin: \"${out}\" (status ${status}), expected \"${wanted}\"\n")
endif()

# A cross binary's dynamic loader (ld.so.1), which the build machine's
# symbols files do not name, is libc6's, dated by glibc's version tags.
deb_depends(loader status out)
set(wanted "libc6 (>= 2.4)")
if(NOT status EQUAL 0 OR NOT out STREQUAL wanted)
  string(APPEND failures "loader: \"${out}\" (status ${status}), expected \"${wanted}\"\n")
endif()

foreach(case "unknown-library;no symbols file names libnowhere.so.3"
             "undated-symbol;no library dates foo_missing@Base")
  list(GET case 0 binary)
  list(GET case 1 message)
  deb_depends(${binary} status out)
  if(status EQUAL 0 OR NOT out MATCHES "${message}")
    string(APPEND failures "${binary}: \"${out}\" (status ${status}), expected an error \"${message}\"\n")
  endif()
endforeach()

file(REMOVE_RECURSE "${work}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
