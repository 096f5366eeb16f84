# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# The caller's _FORTIFY_SOURCE wins: configured with CFLAGS and CXXFLAGS
# holding -D_FORTIFY_SOURCE=3, every compile line has it and none the
# project's level 2 after it; configured without, every line has the
# project's level 2. Read from the compile commands of two configurations
# of the tree (nothing is built).
cmake_minimum_required(VERSION 3.18)

function(compile_lines out name flags)
  set(tree "${WORK}/${name}")
  file(REMOVE_RECURSE "${tree}")
  execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "CFLAGS=${flags}" "CXXFLAGS=${flags}"
          ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G "${GENERATOR}"
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
          -DBUILD_TESTING=OFF -DQUERY_STORAGE_BUILD_TOOLS=ON
      OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring with CFLAGS=\"${flags}\" failed:\n${log}")
  endif()
  file(STRINGS "${tree}/compile_commands.json" lines REGEX "\"command\": ")
  list(LENGTH lines count)
  if(count LESS 5)
    message(FATAL_ERROR "${tree}: only ${count} compile commands")
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
  file(REMOVE_RECURSE "${tree}")
endfunction()

compile_lines(lines callers "-O2 -D_FORTIFY_SOURCE=3")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "-D_FORTIFY_SOURCE=3" OR line MATCHES "-D_FORTIFY_SOURCE=2")
    message(FATAL_ERROR "the caller's level 3 does not win:\n${line}")
  endif()
endforeach()
compile_lines(lines own "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "-D_FORTIFY_SOURCE=2")
    message(FATAL_ERROR "no _FORTIFY_SOURCE where the caller set none:\n${line}")
  endif()
endforeach()
message(STATUS "the caller's -D_FORTIFY_SOURCE=3 wins; without it, the project's 2")
