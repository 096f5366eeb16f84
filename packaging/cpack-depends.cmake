# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Run by cpack before it builds the packages: sets the Depends of each
# component that holds programs from the binaries themselves.
include(${CPACK_QUERY_STORAGE_PACKAGE_BINARIES_FILE})
foreach(entry IN LISTS QUERY_STORAGE_PACKAGE_BINARIES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 component)
  list(GET parts 1 binaries)
  string(REPLACE "|" ";" binaries "${binaries}")
  execute_process(
      COMMAND ${CMAKE_COMMAND} -E env OBJDUMP=${CPACK_QUERY_STORAGE_OBJDUMP}
          ${CPACK_QUERY_STORAGE_DEB_DEPENDS} ${binaries}
      OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR depends STREQUAL "")
    message(FATAL_ERROR "cannot work out the Depends of the ${component} package")
  endif()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}")
endforeach()
