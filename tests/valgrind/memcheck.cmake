# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Runs the plug-in's tests (label "plugin") of a build tree under valgrind's
# memcheck, every discovered case in its own process as usual:
#
#   ctest -V -S tests/valgrind/memcheck.cmake -DBUILD_DIR=<tree> [-DPARALLEL=<n>]
#
# Fails when a test fails, when valgrind finds an error or a definite or
# indirect leak in a test process, or when CTest counts a defect in the
# logs. Each test's valgrind log is <tree>/Testing/Temporary/MemoryChecker.<n>.log;
# those with findings are printed.
cmake_minimum_required(VERSION 3.18)

if(NOT BUILD_DIR)
  message(FATAL_ERROR "usage: ctest -S memcheck.cmake -DBUILD_DIR=<build tree> [-DPARALLEL=<n>]")
endif()
if(NOT PARALLEL)
  cmake_host_system_information(RESULT PARALLEL QUERY NUMBER_OF_LOGICAL_CORES)
endif()

set(CTEST_SOURCE_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/../..")
set(CTEST_BINARY_DIRECTORY "${BUILD_DIR}")
set(CTEST_SITE "local")
set(CTEST_BUILD_NAME "memcheck")
set(CTEST_MEMORYCHECK_TYPE Valgrind)
find_program(CTEST_MEMORYCHECK_COMMAND valgrind REQUIRED)
# Only the test process is checked; the bus daemon and the service it
# starts are not traced.
#
# somalloc=nouserintercepts: valgrind replaces only libc's allocator, not
# the malloc and calloc the test executable defines, so the allocator
# interposition of the out-of-memory tests keeps working (it hands on to
# libc's, which valgrind does track).
set(CTEST_MEMORYCHECK_COMMAND_OPTIONS
    "--tool=memcheck --soname-synonyms=somalloc=nouserintercepts --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --error-exitcode=1 --num-callers=40")
set(CTEST_MEMORYCHECK_SUPPRESSIONS_FILE "${CMAKE_CURRENT_LIST_DIR}/glib.supp")

# Logs of an earlier run would be taken for this one's.
file(GLOB stale_logs "${BUILD_DIR}/Testing/Temporary/MemoryChecker.*.log")
if(stale_logs)
  file(REMOVE ${stale_logs})
endif()

ctest_start(Experimental QUIET)
ctest_memcheck(BUILD "${BUILD_DIR}" INCLUDE_LABEL "^plugin$" PARALLEL_LEVEL ${PARALLEL}
    RETURN_VALUE failed DEFECT_COUNT defects)

file(GLOB logs "${BUILD_DIR}/Testing/Temporary/MemoryChecker.*.log")
foreach(log IN LISTS logs)
  file(STRINGS "${log}" findings REGEX "ERROR SUMMARY: [1-9]")
  if(findings)
    file(READ "${log}" text)
    message("---- ${log}\n${text}")
  endif()
endforeach()
if(NOT failed EQUAL 0 OR NOT defects EQUAL 0)
  message(FATAL_ERROR "memcheck: a test failed or valgrind found ${defects} defect(s); "
                      "test output: ${BUILD_DIR}/Testing/Temporary/LastDynamicAnalysis_*.log")
endif()
