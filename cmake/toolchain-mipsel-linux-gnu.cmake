# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# Cross build for 32-bit little-endian MIPS (Debian 12 mipsel: MIPS32r2, o32,
# hard-float) with Debian's cross compilers, against the sysroot made by
# scripts/build-sysroot. Target binaries (tests, gtest discovery) run under
# qemu-user.
#
#   cmake -S . -B build-mipsel \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel-linux-gnu.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
# Debian's multiarch triplet: where the sysroot keeps libraries and the
# GTest package config (lib/mipsel-linux-gnu/cmake/GTest).
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

get_filename_component(_qs_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# A cache variable, not only the environment: CMake re-reads this file on
# every re-configure (and in each try_compile), often from another shell.
# Declared here rather than with the project's other options in
# CMakeLists.txt: CMAKE_SYSROOT below needs it for the compiler checks that
# project() runs, before any line after project() is read.
set(QUERY_STORAGE_SYSROOT "${_qs_source_dir}/.sysroot/mipsel" CACHE PATH
    "mipsel sysroot made by scripts/build-sysroot")
get_filename_component(_qs_sysroot "${QUERY_STORAGE_SYSROOT}" ABSOLUTE)
# try_compile projects get a fresh cache: hand the choice down.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUERY_STORAGE_SYSROOT)

if(NOT EXISTS "${_qs_sysroot}/lib/ld.so.1")
  message(FATAL_ERROR "No mipsel sysroot at ${_qs_sysroot}: "
          "run scripts/build-sysroot ${_qs_sysroot}")
endif()

set(CMAKE_SYSROOT "${_qs_sysroot}")
set(CMAKE_FIND_ROOT_PATH "${_qs_sysroot}")
# Build tools from the host; libraries, headers and packages (GTest,
# Threads) only from the sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Host pkg-config reading only the sysroot's .pc files; the host's own
# search path must not leak in.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_qs_sysroot}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${_qs_sysroot}/usr/lib/mipsel-linux-gnu/pkgconfig:${_qs_sysroot}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# ctest and gtest_discover_tests run target binaries through this; -L makes
# the guest's /lib/ld.so.1 and libraries resolve inside the sysroot. The
# emulator is part of the target's description, as the sysroot is, so its
# cache entry (QUERY_STORAGE_QEMU) lives here as well.
find_program(QUERY_STORAGE_QEMU qemu-mipsel NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUERY_STORAGE_QEMU)
  set(QUERY_STORAGE_QEMU qemu-mipsel)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUERY_STORAGE_QEMU};-L;${_qs_sysroot}")
