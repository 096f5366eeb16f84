# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Checks that scripts/fuzz lets libFuzzer reach long list lines: its
# -max_len is well above libFuzzer's default of 4096 bytes, every seed fits
# in it (libFuzzer cuts a longer one), and a seed has a line longer than
# the default.
#
#   cmake -DSCRIPT=scripts/fuzz -DCORPUS=fuzz/corpus -P check_seeds.cmake
set(default_max_len 4096)

file(STRINGS "${SCRIPT}" assignment REGEX "^max_len=[0-9]+$")
list(LENGTH assignment found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "${SCRIPT} sets max_len=N ${found} times, not once")
endif()
string(REGEX REPLACE "^max_len=" "" max_len "${assignment}")
file(STRINGS "${SCRIPT}" passed REGEX "-max_len=\"\\$max_len\"")
if(NOT passed)
  message(FATAL_ERROR "${SCRIPT} does not pass -max_len=\"$max_len\" to the fuzzer")
endif()
math(EXPR well_above "4 * ${default_max_len}")
if(max_len LESS well_above)
  message(FATAL_ERROR "${SCRIPT}: max_len ${max_len} is not well above ${default_max_len}")
endif()

file(GLOB seeds "${CORPUS}/*")
set(long_line_in "")
foreach(seed IN LISTS seeds)
  file(SIZE "${seed}" size)
  if(size GREATER max_len)
    message(FATAL_ERROR "${seed}: ${size} bytes, more than max_len ${max_len}")
  endif()
  math(EXPR longer "${default_max_len} + 1")
  file(STRINGS "${seed}" long LENGTH_MINIMUM ${longer} LIMIT_COUNT 1)
  if(long)
    set(long_line_in "${seed}")
  endif()
endforeach()
if(NOT long_line_in)
  message(FATAL_ERROR "no seed in ${CORPUS} has a line longer than ${default_max_len} bytes")
endif()
message(STATUS "max_len ${max_len}; a line longer than ${default_max_len} bytes in ${long_line_in}")
