# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# cpack in the build tree: three packages, each with its component's files
# below the prefix, an Architecture that matches the machine code inside,
# and Depends as a device needs them: the plug-in on libc6 and GLib alone;
# the storage-service packaged is the sample.
cmake_minimum_required(VERSION 3.18) # IN_LIST
include(${EXPECTED})
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
if(SANITIZE)
  message(STATUS "no packages from a sanitized build (${SANITIZE})")
  return()
endif()

string(RANDOM LENGTH 8 tag)
set(out "${BUILD_DIR}/Testing/packages-${tag}")
file(REMOVE_RECURSE "${out}")
execute_process(COMMAND cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${out}
    WORKING_DIRECTORY ${BUILD_DIR} OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${log}")
endif()

# What the ELF header of a binary for each Debian architecture says.
set(elf_amd64 "Class: +ELF64.*Data: +2's complement, little endian.*Machine: +Advanced Micro Devices X86-64")
set(elf_mipsel "Class: +ELF32.*Data: +2's complement, little endian.*Machine: +MIPS R3000")
if(NOT DEFINED elf_${DEB_ARCHITECTURE})
  message(FATAL_ERROR "no ELF header known for ${DEB_ARCHITECTURE}: add it here")
endif()

function(field deb name out)
  execute_process(COMMAND dpkg-deb -f ${deb} ${name} OUTPUT_VARIABLE value
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Depends as "package (>= version), ..." -> "package;package" (versions checked apart).
function(depends_names depends out)
  string(REGEX REPLACE " *\\([^)]*\\)" "" names "${depends}")
  string(REPLACE ", " ";" names "${names}")
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(packages "plugin=libquery-storage" "dev=libquery-storage-dev")
if(tools_files)
  list(APPEND packages "tools=query-storage-tools")
endif()
foreach(entry IN LISTS packages)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 component)
  list(GET parts 1 package)
  set(deb "${out}/${package}_${VERSION}_${DEB_ARCHITECTURE}.deb")
  if(NOT EXISTS "${deb}")
    file(GLOB made "${out}/*.deb")
    message(FATAL_ERROR "no ${deb}; cpack made: ${made}")
  endif()

  field(${deb} Package name)
  field(${deb} Architecture arch)
  if(NOT name STREQUAL package OR NOT arch STREQUAL DEB_ARCHITECTURE)
    message(FATAL_ERROR "${deb}: Package ${name}, Architecture ${arch}")
  endif()

  set(root "${out}/${package}")
  execute_process(COMMAND dpkg-deb -x ${deb} ${root} RESULT_VARIABLE status)
  installed_files(found "${root}")
  expected_paths(wanted ${${component}_files})
  if(NOT found STREQUAL wanted)
    message(FATAL_ERROR "${deb} holds\n  ${found}\ninstead of\n  ${wanted}")
  endif()
  foreach(file IN LISTS found)
    execute_process(COMMAND ${READELF} -h "${root}${file}" OUTPUT_VARIABLE header
        ERROR_QUIET RESULT_VARIABLE not_elf)
    string(REPLACE "\n" " " header "${header}")
    if(not_elf EQUAL 0 AND NOT header MATCHES "${elf_${DEB_ARCHITECTURE}}")
      message(FATAL_ERROR "${file} in ${deb} is not for ${DEB_ARCHITECTURE}:\n${header}")
    endif()
  endforeach()

  field(${deb} Depends depends)
  depends_names("${depends}" names)
  if(component STREQUAL "plugin")
    # Only the C library and GLib: no C++ runtime on the device for it.
    if(NOT names STREQUAL "libc6;libglib2.0-0")
      message(FATAL_ERROR "${deb}: Depends: ${depends}; expected libc6 and libglib2.0-0 only")
    endif()
    # GLib's D-Bus API, which the plug-in needs, came in 2.26.
    if(NOT depends MATCHES "libglib2.0-0 \\(>= ([0-9.]+)\\)" OR CMAKE_MATCH_1 VERSION_LESS 2.26)
      message(FATAL_ERROR "${deb}: Depends: ${depends}; GLib below 2.26 has no GDBus")
    endif()
  elseif(component STREQUAL "dev")
    if(NOT depends STREQUAL "libquery-storage (= ${VERSION})")
      message(FATAL_ERROR "${deb}: Depends: ${depends}")
    endif()
  else()
    foreach(needed libc6 libglib2.0-0 libstdc++6)
      if(NOT needed IN_LIST names)
        message(FATAL_ERROR "${deb}: Depends: ${depends}; ${needed} missing")
      endif()
    endforeach()
    expect_sample_service("${root}" ${tools_files})
  endif()
  message(STATUS "${package}_${VERSION}_${DEB_ARCHITECTURE}.deb: Depends: ${depends}")
endforeach()

file(REMOVE_RECURSE "${out}")
