# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# cpack in the build tree, into Testing/packages: the packages the other
# package checks read.
cmake_minimum_required(VERSION 3.18)
include(${EXPECTED})
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
package_checks_begin()

file(REMOVE_RECURSE "${packages_dir}")
execute_process(COMMAND cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${packages_dir}
    WORKING_DIRECTORY ${BUILD_DIR} OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${log}")
endif()
file(REMOVE_RECURSE "${packages_dir}/_CPack_Packages")
file(GLOB made RELATIVE "${packages_dir}" "${packages_dir}/*")
message(STATUS "cpack made: ${made}")
