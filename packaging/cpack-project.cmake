# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Run by cpack before it builds the packages.

# cpack's install of the plug-in keeps its debug information, which the
# DEB generator moves into the -dbgsym package (src/CMakeLists.txt).
set(ENV{QUERY_STORAGE_CPACK_STAGING} 1)

# The time every file and archive member gets, so that two builds of one
# commit give the same bytes: SOURCE_DATE_EPOCH if the caller set it, else
# the commit's time, else (a tree outside git) the date of the newest
# release in NEWS.md.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_QUERY_STORAGE_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    include(${CPACK_QUERY_STORAGE_NEWS_CMAKE})
    qs_news_releases(${CPACK_QUERY_STORAGE_SOURCE_DIR}/NEWS.md releases)
    list(GET releases 0 newest)
    string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+" date "${newest}")
    qs_date_epoch(${date} epoch)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

# The Depends of each component that holds programs, from the binaries
# themselves, and what its scripts need besides.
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
  if(CPACK_QUERY_STORAGE_${upper}_MORE_DEPENDS)
    string(APPEND depends ", ${CPACK_QUERY_STORAGE_${upper}_MORE_DEPENDS}")
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}")
endforeach()
