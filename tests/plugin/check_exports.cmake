# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Fails unless the library's defined dynamic symbols are plugin_api alone
# (plus the section markers some linkers define).
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(found_api FALSE)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".* " "" name "${line}")
  if(name STREQUAL "plugin_api")
    set(found_api TRUE)
  elseif(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start|_fbss|_fdata|_ftext)$")
    message(FATAL_ERROR "exported besides plugin_api: ${line}")
  endif()
endforeach()
if(NOT found_api)
  message(FATAL_ERROR "plugin_api is not exported:\n${symbols}")
endif()
message(STATUS "exports: plugin_api only")
