# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# The packages install.PackagesBuild made: one per component, each with its
# component's files below the prefix, an Architecture that matches the
# machine code inside, Depends as a device needs them (the plug-in on libc6
# and GLib alone), the configured Maintainer, a description without stray
# list separators, the licence (Debian's machine-readable format) and a
# changelog naming this version, and every file dated by the commit. The
# sample service's package makes its account in its postinst, and the
# storage-service it holds is the sample.
cmake_minimum_required(VERSION 3.18) # IN_LIST
include(${EXPECTED})
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
package_checks_begin()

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

# The time every file must carry: SOURCE_DATE_EPOCH, or the commit's.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(epoch "")
    message(STATUS "${SOURCE_DIR} is no git checkout: the files' times are not checked")
  endif()
endif()

set(license_start "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
set(changelog_start "libquery-storage (${VERSION}) unstable; urgency=medium\n")

foreach(entry IN LISTS PACKAGES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 component)
  list(GET parts 1 package)
  package_file(deb ${package})

  field(${deb} Package name)
  field(${deb} Architecture arch)
  if(NOT name STREQUAL package OR NOT arch STREQUAL DEB_ARCHITECTURE)
    message(FATAL_ERROR "${deb}: Package ${name}, Architecture ${arch}")
  endif()
  field(${deb} Maintainer maintainer)
  if(NOT maintainer STREQUAL MAINTAINER)
    message(FATAL_ERROR "${deb}: Maintainer: ${maintainer}; configured: ${MAINTAINER}")
  endif()
  # A synopsis, then an extended description of text lines (a CMake list
  # joined into it would start them with semicolons).
  field(${deb} Description description)
  if(NOT description MATCHES "^[a-z][^\n]+\n ." OR description MATCHES "\n ?;")
    message(FATAL_ERROR "${deb}: Description:\n${description}")
  endif()

  set(root "${packages_dir}/${package}")
  unpack(${deb} ${root})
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
    if(epoch)
      file(TIMESTAMP "${root}${file}" time "%s" UTC)
      if(NOT time STREQUAL epoch)
        message(FATAL_ERROR "${file} in ${deb} is dated ${time}, not ${epoch} (the commit's time)")
      endif()
    endif()
  endforeach()

  set(doc "${root}${PREFIX}/share/doc/${package}")
  file(READ "${doc}/copyright" copyright)
  string(FIND "${copyright}" "${license_start}" at)
  if(NOT at EQUAL 0 OR NOT copyright MATCHES "\nFiles: \\*\nCopyright: [^\n]*The libquery-storage authors\nLicense: MIT\n"
     OR NOT copyright MATCHES "\nLicense: MIT\n Permission is hereby granted, free of charge,")
    message(FATAL_ERROR "${doc}/copyright:\n${copyright}")
  endif()
  execute_process(COMMAND gzip -dc "${doc}/changelog.gz" OUTPUT_VARIABLE changelog
      RESULT_VARIABLE status)
  string(FIND "${changelog}" "${changelog_start}" at)
  if(NOT status EQUAL 0 OR NOT at EQUAL 0
     OR NOT changelog MATCHES "\n -- ${MAINTAINER}  [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]+ ")
    message(FATAL_ERROR "${doc}/changelog.gz:\n${changelog}")
  endif()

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
    if(component STREQUAL "service")
      expect_sample_service("${root}" ${service_files})
    endif()
  endif()

  # Maintainer scripts: the service's postinst alone.
  set(control "${packages_dir}/${package}.control")
  file(REMOVE_RECURSE "${control}")
  execute_process(COMMAND dpkg-deb -e ${deb} ${control} RESULT_VARIABLE status)
  file(GLOB scripts RELATIVE "${control}" "${control}/*inst" "${control}/*rm")
  if(component STREQUAL "service")
    if(NOT scripts STREQUAL "postinst")
      message(FATAL_ERROR "${deb}: maintainer scripts ${scripts}; expected postinst alone")
    endif()
    file(READ "${control}/postinst" postinst)
    if(NOT postinst MATCHES "^#!/bin/sh\n" OR NOT postinst MATCHES "\n *systemd-sysusers storage-service.conf\n"
       OR NOT postinst MATCHES "adduser --system [^\n]*\n[^\n]* ${SERVICE_USER}\n")
      message(FATAL_ERROR "${deb}: its postinst does not make the account ${SERVICE_USER}:\n${postinst}")
    endif()
    execute_process(COMMAND stat -c %a "${control}/postinst" OUTPUT_VARIABLE mode
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT mode STREQUAL "755")
      message(FATAL_ERROR "${deb}: its postinst has mode ${mode}, not 755")
    endif()
    if(NOT depends MATCHES ", adduser \\| systemd-sysusers$")
      message(FATAL_ERROR "${deb}: Depends: ${depends}; nothing to make the account with")
    endif()
  elseif(scripts)
    message(FATAL_ERROR "${deb}: maintainer scripts ${scripts}; expected none")
  endif()
  message(STATUS "${package}_${VERSION}_${DEB_ARCHITECTURE}.deb: Depends: ${depends}")
endforeach()
