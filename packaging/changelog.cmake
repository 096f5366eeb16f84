# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Makes the packages' changelog (Debian's format) from NEWS.md, at build time:
#
#   cmake -DNEWS=NEWS.md -DSOURCE=NAME -DVERSION=V -DMAINTAINER="N <a@b.c>"
#         -DOUTPUT=changelog -P changelog.cmake
#
# The newest release must be VERSION: a package whose changelog does not
# name its own version would be misleading. Each release's date is its
# heading's (midnight UTC), so the file is the same whenever it is built.
include(${CMAKE_CURRENT_LIST_DIR}/news.cmake)
qs_news_releases("${NEWS}" releases)
list(GET releases 0 newest)
string(REGEX MATCH "^[^|]+" newest_version "${newest}")
if(NOT newest_version STREQUAL VERSION)
  message(FATAL_ERROR "${NEWS}: the newest release is ${newest_version}, the project is ${VERSION}")
endif()

set(text "")
foreach(release IN LISTS releases)
  string(REPLACE "|" ";" fields "${release}")
  list(POP_FRONT fields version date)
  qs_date_epoch(${date} epoch)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(APPEND text "${SOURCE} (${version}) unstable; urgency=medium\n\n")
  foreach(item IN LISTS fields)
    string(REPLACE "\n" "\n    " item "${item}")
    qs_news_text("${item}" item)
    string(APPEND text "  * ${item}\n")
  endforeach()
  string(APPEND text "\n -- ${MAINTAINER}  ${when}\n\n")
endforeach()
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
