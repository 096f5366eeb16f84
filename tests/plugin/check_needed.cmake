# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Fails unless the libraries the plug-in needs at run time (its NEEDED
# entries) are libc and GLib's gio, gobject and glib, each of them, and
# nothing else: no C++ runtime, no libgcc_s (a separate package on the
# device, pulled in by unwinding). glibc's dynamic loader may be listed
# too: it is part of libc and in every dynamically linked process anyway,
# and a build with -fstack-protector on mipsel needs it, glibc keeping the
# guard there. A sanitizer build also needs what ALLOW names.
#
#   cmake -DLIBRARY=<plug-in> -DREADELF=<readelf> [-DALLOW=<regex>] -P check_needed.cmake
cmake_minimum_required(VERSION 3.18) # IN_LIST

execute_process(COMMAND ${READELF} -d ${LIBRARY}
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${dynamic}")

set(required libc.so.6 libgio-2.0.so.0 libgobject-2.0.so.0 libglib-2.0.so.0)
set(found "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" name "${entry}")
  list(APPEND found ${name})
  if(name IN_LIST required OR name MATCHES "^ld(-linux(-[a-z0-9_]+)?)?\\.so\\.[0-9]+$")
    continue()
  endif()
  if(ALLOW AND name MATCHES "${ALLOW}")
    continue()
  endif()
  message(FATAL_ERROR "the plug-in needs ${name} besides libc and GLib's libraries:\n${dynamic}")
endforeach()
foreach(name IN LISTS required)
  if(NOT name IN_LIST found)
    message(FATAL_ERROR "the plug-in does not need ${name}; NEEDED: ${found}")
  endif()
endforeach()
message(STATUS "needed: ${found}")
