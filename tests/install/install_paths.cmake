# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Helpers of the install and package checks.

# expected_paths(OUT PATH...): each path as installed, absolute; a relative
# one lies below PREFIX. Sorted.
function(expected_paths out)
  set(paths "")
  foreach(path IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${PREFIX}/${path}")
    endif()
    list(APPEND paths "${path}")
  endforeach()
  list(SORT paths)
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# installed_files(OUT ROOT): the files and links below ROOT, as absolute
# paths on the target (ROOT taken off). Sorted.
function(installed_files out root)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  set(paths "")
  foreach(path IN LISTS found)
    list(APPEND paths "/${path}")
  endforeach()
  list(SORT paths)
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()
