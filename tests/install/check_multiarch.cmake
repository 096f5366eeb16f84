# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Multi-Arch: same at work: the native and the mipsel libquery-storage and
# libquery-storage-dev install side by side, with dpkg --root into a
# scratch root below the build tree (its own dpkg database, mipsel added
# there only), each architecture's plug-in in its own libdir, and neither
# removes the other.
cmake_minimum_required(VERSION 3.18)
set(PACKAGE_NAMES libquery-storage libquery-storage-dev)
set(debs "")
foreach(set "${NATIVE_ARCH};${NATIVE_DIR};install.PackagesBuild"
            "mipsel;${MIPSEL_DIR};scripts/package --arch mipsel")
  list(GET set 0 arch)
  list(GET set 1 dir)
  list(GET set 2 made_by)
  foreach(package IN LISTS PACKAGE_NAMES)
    set(deb "${dir}/${package}_${PACKAGE_VERSION}_${arch}.deb")
    if(NOT EXISTS "${deb}")
      message(STATUS "skipped: no ${deb} (${made_by})")
      return()
    endif()
    list(APPEND debs "${deb}")
  endforeach()
endforeach()

set(root "${WORK}")
file(REMOVE_RECURSE "${root}")
file(MAKE_DIRECTORY "${root}/var/lib/dpkg/info" "${root}/var/lib/dpkg/updates"
    "${root}/var/lib/dpkg/triggers")
file(TOUCH "${root}/var/lib/dpkg/status")
# Depends on libc6 and GLib, which the scratch root does not hold.
foreach(step "--add-architecture;mipsel" "--force-depends;-i;${debs}")
  execute_process(COMMAND dpkg --root=${root} --force-not-root ${step}
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg ${step} (exit ${status}):\n${out}")
  endif()
endforeach()
set(format "\${Package}:\${Architecture} \${db:Status-Abbrev}\n")
execute_process(COMMAND dpkg-query --root=${root} -W -f=${format}
    OUTPUT_VARIABLE installed)
foreach(arch ${NATIVE_ARCH} mipsel)
  execute_process(COMMAND dpkg-architecture -a ${arch} -qDEB_HOST_MULTIARCH
      OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  foreach(package IN LISTS PACKAGE_NAMES)
    if(NOT installed MATCHES "(^|\n)${package}:${arch} ii ")
      message(FATAL_ERROR "${package}:${arch} is not installed beside the other:\n${installed}")
    endif()
  endforeach()
  if(NOT EXISTS "${root}/usr/lib/${triplet}/query/plugins/libquery-storage.so")
    message(FATAL_ERROR "no /usr/lib/${triplet}/query/plugins/libquery-storage.so")
  endif()
endforeach()
file(REMOVE_RECURSE "${root}")
message(STATUS "installed side by side:\n${installed}")
