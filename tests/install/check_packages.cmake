# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# The packages of one architecture: each holds its files below /usr (and
# /etc, /lib) and no others, machine code of its architecture; the fields
# debhelper does not decide on its own: Multi-Arch, Source, Depends (the
# plug-in on libc6 and GLib alone, the service on a system bus and a way
# to make its account); the service's list a conffile, its maintainer
# scripts handling the account and the unit; the storage-service in it the
# sample.
cmake_minimum_required(VERSION 3.18) # IN_LIST
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
package_checks_begin()

execute_process(COMMAND dpkg-architecture -a ${DEB_ARCHITECTURE} -qDEB_HOST_MULTIARCH
    OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# What the ELF header of a binary for each Debian architecture says.
set(elf_amd64 "Class: +ELF64.*Data: +2's complement, little endian.*Machine: +Advanced Micro Devices X86-64")
set(elf_mipsel "Class: +ELF32.*Data: +2's complement, little endian.*Machine: +MIPS R3000")
if(NOT DEFINED elf_${DEB_ARCHITECTURE} OR NOT multiarch)
  message(FATAL_ERROR "no ELF header or multiarch triplet known for ${DEB_ARCHITECTURE}: add it here")
endif()

set(doc /usr/share/doc)
set(libquery-storage_files
    /usr/lib/${multiarch}/query/plugins/libquery-storage.so
    /usr/share/dbus-1/system.d/libquery-storage.conf)
set(libquery-storage-dev_files
    /usr/include/query_storage.h
    /usr/lib/${multiarch}/pkgconfig/query-storage.pc
    /usr/share/dbus-1/interfaces/com.vorn.Storage.xml)
set(query-storage-tools_files /usr/bin/storage-query /usr/share/man/man1/storage-query.1.gz)
set(storage-service_files
    /etc/storage-service/storages.list
    /lib/systemd/system/storage-service.service
    /usr/bin/storage-service
    /usr/lib/sysusers.d/storage-service.conf
    /usr/share/dbus-1/system.d/com.vorn.Storage.conf
    /usr/share/lintian/overrides/storage-service
    /usr/share/man/man1/storage-service.1.gz)
# Multi-Arch: the library and its development files installable for two
# architectures side by side, the host tool for any; the service for its
# own architecture ("no", as debhelper writes when none is asked for).
set(libquery-storage_multiarch same)
set(libquery-storage-dev_multiarch same)
set(query-storage-tools_multiarch foreign)
set(storage-service_multiarch no)
# Debhelper's completions of a component ("another helper" may add bash
# completions): files a component gains are allowed below these.
set(extra_files_regex "^/usr/share/bash-completion/completions/")

function(field deb name out)
  execute_process(COMMAND dpkg-deb -f ${deb} ${name} OUTPUT_VARIABLE value
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

foreach(package IN LISTS PACKAGE_NAMES)
  package_file(deb ${package})
  field(${deb} Package name)
  field(${deb} Architecture arch)
  field(${deb} Multi-Arch multiarch_field)
  field(${deb} Source source)
  if(NOT name STREQUAL package OR NOT arch STREQUAL DEB_ARCHITECTURE
     OR NOT multiarch_field STREQUAL "${${package}_multiarch}")
    message(FATAL_ERROR "${deb}: Package ${name}, Architecture ${arch}, Multi-Arch \"${multiarch_field}\"; expected Multi-Arch \"${${package}_multiarch}\"")
  endif()
  # dpkg leaves Source out where it is the package's own name.
  if(NOT source STREQUAL "libquery-storage" AND NOT (source STREQUAL "" AND package STREQUAL "libquery-storage"))
    message(FATAL_ERROR "${deb}: Source \"${source}\", not libquery-storage")
  endif()

  set(root "${packages_dir}/${package}.check")
  unpack(${deb} ${root})
  installed_files(found "${root}")
  list(FILTER found EXCLUDE REGEX "${extra_files_regex}")
  set(wanted ${${package}_files} ${doc}/${package}/changelog.gz ${doc}/${package}/copyright)
  list(SORT wanted)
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
  string(REGEX REPLACE " *\\([^)]*\\)" "" names "${depends}")
  string(REPLACE ", " ";" names "${names}")
  list(SORT names)
  if(package STREQUAL "libquery-storage")
    # Only the C library and GLib: no C++ runtime on the device for it;
    # GLib's D-Bus API came in 2.26.
    if(NOT names STREQUAL "libc6;libglib2.0-0"
       OR NOT depends MATCHES "libglib2.0-0 \\(>= ([0-9.]+)\\)" OR CMAKE_MATCH_1 VERSION_LESS 2.26)
      message(FATAL_ERROR "${deb}: Depends: ${depends}; expected libc6 and libglib2.0-0 (>= 2.26 or later) only")
    endif()
  elseif(package STREQUAL "libquery-storage-dev")
    if(NOT depends STREQUAL "libquery-storage (= ${PACKAGE_VERSION})")
      message(FATAL_ERROR "${deb}: Depends: ${depends}")
    endif()
  else()
    foreach(needed libc6 libglib2.0-0 libstdc++6)
      if(NOT needed IN_LIST names)
        message(FATAL_ERROR "${deb}: Depends: ${depends}; ${needed} missing")
      endif()
    endforeach()
  endif()

  # Maintainer scripts: the service's, from debhelper, alone.
  set(control "${packages_dir}/${package}.control")
  file(REMOVE_RECURSE "${control}")
  execute_process(COMMAND dpkg-deb -e ${deb} ${control} RESULT_VARIABLE status)
  file(GLOB scripts RELATIVE "${control}" "${control}/*inst" "${control}/*rm")
  if(package STREQUAL "storage-service")
    set(EMULATOR "")
    if(DEB_ARCHITECTURE STREQUAL "mipsel")
      find_program(EMULATOR qemu-mipsel)
      if(EMULATOR)
        set(EMULATOR ${EMULATOR} -L /usr/mipsel-linux-gnu)
      endif()
    endif()
    if(EMULATOR OR NOT DEB_ARCHITECTURE STREQUAL "mipsel")
      expect_sample_service("${root}" ${storage-service_files})
    endif()
    if(NOT depends MATCHES "(^|, )default-dbus-system-bus \\| dbus-system-bus(,|$)"
       OR NOT depends MATCHES "(^|, )systemd \\| systemd-standalone-sysusers \\| systemd-sysusers(,|$)")
      message(FATAL_ERROR "${deb}: Depends: ${depends}; no system bus, or nothing to make the account with")
    endif()
    file(READ "${control}/conffiles" conffiles)
    if(NOT conffiles STREQUAL "/etc/storage-service/storages.list\n")
      message(FATAL_ERROR "${deb}: conffiles:\n${conffiles}")
    endif()
    file(READ "${control}/postinst" postinst)
    file(READ "${control}/prerm" prerm)
    file(READ "${control}/postrm" postrm)
    if(NOT postinst MATCHES "\n *systemd-sysusers [^\n]*storage-service\\.conf\n" OR NOT postinst MATCHES "deb-systemd-helper"
       OR NOT prerm MATCHES "deb-systemd-invoke stop" OR NOT postrm MATCHES "deb-systemd-helper purge")
      message(FATAL_ERROR "${deb}: its scripts do not make the account and handle the unit:\npostinst:\n${postinst}\nprerm:\n${prerm}\npostrm:\n${postrm}")
    endif()
  elseif(scripts)
    message(FATAL_ERROR "${deb}: maintainer scripts ${scripts}; expected none")
  endif()
  file(REMOVE_RECURSE "${root}" "${control}")
  message(STATUS "${package}_${PACKAGE_VERSION}_${DEB_ARCHITECTURE}.deb: Multi-Arch: ${multiarch_field}; Depends: ${depends}")
endforeach()
