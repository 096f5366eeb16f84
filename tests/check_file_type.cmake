# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# The file LIBRARY is of the kind EXPECTED, as file(1) describes it
# (EXPECTED is the start of its description).
#
#   cmake -DFILE_COMMAND=file -DLIBRARY=... -DEXPECTED=... -P check_file_type.cmake
execute_process(COMMAND ${FILE_COMMAND} -b ${LIBRARY} OUTPUT_VARIABLE kind
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FILE_COMMAND} -b ${LIBRARY} failed: ${status}")
endif()
string(FIND "${kind}" "${EXPECTED}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} is not an ${EXPECTED}...: ${kind}")
endif()
message(STATUS "${LIBRARY}: ${kind}")
