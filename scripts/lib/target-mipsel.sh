# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# shellcheck shell=bash
# Cross build and target tests for mipsel, meant to be sourced:
#
#   . scripts/lib/target-mipsel.sh
#   NATIVE_BUILD_DIR=build run_target_mipsel <source-dir> <build-dir> [cmake args...] [-- ctest args...]
#
# Installs the host tools it needs (as root), makes the sysroot
# (scripts/build-sysroot), configures <build-dir> with
# cmake/toolchain-mipsel-linux-gnu.cmake plus the extra cmake args, builds,
# checks that the plug-in is a MIPS32 little-endian shared object, and runs
# ctest there with the extra ctest args; test binaries run under qemu-mipsel.
#
# Environment:
#   NATIVE_BUILD_DIR       a native build of the same tree; its
#                          storage-service-double (the service the tests
#                          drive) is exported as QUERY_STORAGE_SERVICE, so
#                          the target tests spawn a host process (qemu-user
#                          cannot start a mipsel binary from the guest
#                          without binfmt).
#   QUERY_STORAGE_SERVICE  left alone when already set.
#   QUERY_STORAGE_SYSROOT  sysroot directory (default
#                          <source-dir>/.sysroot/mipsel).
#   CTEST_PARALLEL_LEVEL   read by ctest as usual.
#
# Returns non-zero on the first failing step, whether or not the caller uses
# set -e (every step is checked explicitly). Runs in a subshell, so the
# caller's working directory and environment stay as they were.

run_target_mipsel() (
    fail() { echo "run_target_mipsel: $*" >&2; exit 1; }
    step() { echo "run_target_mipsel: $*"; }

    [[ $# -ge 2 ]] ||
        fail "usage: run_target_mipsel <source-dir> <build-dir> [cmake args...] [-- ctest args...]"
    src=$(cd "$1" && pwd) || fail "no source dir $1"
    mkdir -p "$2" || fail "cannot create $2"
    build=$(cd "$2" && pwd) || fail "no build dir $2"
    shift 2
    cmake_args=() ctest_args=()
    while [[ $# -gt 0 && $1 != -- ]]; do cmake_args+=("$1"); shift; done
    [[ $# -eq 0 ]] || { shift; ctest_args=("$@"); }

    # Paths in the source tree (toolchain, sysroot script) and in build trees.
    toolchain=cmake/toolchain-mipsel-linux-gnu.cmake
    sysroot_script=scripts/build-sysroot
    native_service=tests/service-double/storage-service-double
    plugin=src/libquery-storage.so
    sysroot=${QUERY_STORAGE_SYSROOT:-$src/.sysroot/mipsel}

    # Host tools (--no-install-recommends there: binfmt registration is not
    # needed).
    declare -F ensure_packages >/dev/null || . "$src/scripts/lib/deps.sh"
    # shellcheck disable=SC2086 # a list of names
    ensure_packages $CROSS_PACKAGES || fail "missing host packages"

    "$src/$sysroot_script" "$sysroot" || fail "sysroot build failed"

    t0=$SECONDS
    cmake -S "$src" -B "$build" \
          -DCMAKE_TOOLCHAIN_FILE="$src/$toolchain" \
          -DQUERY_STORAGE_SYSROOT="$sysroot" "${cmake_args[@]}" \
        || fail "configure failed"
    cmake --build "$build" --parallel "$(nproc)" || fail "build failed"
    step "cross build done in $((SECONDS - t0)) s"

    so=$build/$plugin
    [[ -f $so ]] || so=$(find "$build" -name "${plugin##*/}" -type f -print -quit)
    [[ -n $so && -f $so ]] || fail "${plugin##*/} not found under $build"
    kind=$(file -b "$so")
    [[ $kind == "ELF 32-bit LSB shared object, MIPS"* ]] || fail "$so is not a mipsel shared object: $kind"
    step "$so: ${kind%%, dynamically linked*}"

    if [[ -z ${QUERY_STORAGE_SERVICE:-} && -n ${NATIVE_BUILD_DIR:-} ]]; then
        if [[ -x $NATIVE_BUILD_DIR/$native_service ]]; then
            QUERY_STORAGE_SERVICE=$(cd "$NATIVE_BUILD_DIR" && pwd)/$native_service \
                || fail "cannot resolve $NATIVE_BUILD_DIR"
            export QUERY_STORAGE_SERVICE
        else
            step "note: no $NATIVE_BUILD_DIR/$native_service; QUERY_STORAGE_SERVICE not set"
        fi
    fi
    [[ -z ${QUERY_STORAGE_SERVICE:-} ]] || step "storage service: $QUERY_STORAGE_SERVICE"

    cd "$build" || fail "cannot enter $build"
    ctest --output-on-failure "${ctest_args[@]}" || fail "target tests failed"
)
