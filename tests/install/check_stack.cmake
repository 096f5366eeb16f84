# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# The plug-in and the programs this tree built ask for no executable
# stack (-z noexecstack): a dlopen()ed plug-in that did would make the
# whole host's stack executable.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
stack_problems(problems ${READELF} ${FILES})
if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "\n  ${problems}")
endif()
message(STATUS "no executable stack: ${FILES}")
