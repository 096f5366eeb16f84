# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# shellcheck shell=bash
# Sourced by the scripts: the Debian 12 packages each job needs, and
# ensure_packages, which installs or names them.
#
#   packages_for JOB...     prints the packages those jobs need, each once
#   ensure_packages PKG...  as root, installs those not installed, in one
#                           apt-get run; otherwise names them all with the
#                           apt-get line to run, and fails
#
# QUERY_STORAGE_EXTRA_PACKAGES (space-separated) is added to every check:
# a name that is not installed shows what a machine lacking a package sees.

# Building the project, its tools and its test suite, and running the suite
# (the bus policy's install test reads the system bus's configuration; the
# package tests build the packages with debhelper and check them with
# lintian and dpkg-deb, the unit with systemd-analyze (systemd), and reuse
# lints the tree). Every stage of scripts/test but device needs
# these: each compares its count of tests with the native tree's. mandoc
# lints the manual pages.
SUITE_PACKAGES="build-essential cmake pkg-config file binutils libglib2.0-dev libglib2.0-bin
    dbus-daemon dbus-bin dbus-system-bus-common libgtest-dev libgmock-dev googletest
    dpkg-dev debhelper lintian systemd reuse git mandoc"
# Building the Debian packages with dpkg-buildpackage: debhelper and the
# build dependencies of debian/control.
PACKAGE_PACKAGES="build-essential dpkg-dev debhelper cmake pkg-config libglib2.0-dev"
# Building the mipsel packages: in a root mmdebstrap makes, which holds
# the cross compiler and the build dependencies; here only what copies the
# tree in and enters the root (unshare).
MIPSEL_PACKAGE_PACKAGES="mmdebstrap git util-linux"
# Building the mipsel target and running its programs on this host.
CROSS_PACKAGES="g++-mipsel-linux-gnu qemu-user file cmake pkg-config"

# One line per job.
declare -gA JOB_PACKAGES=(
    [native]="$SUITE_PACKAGES"
    [sanitize]="$SUITE_PACKAGES"
    [valgrind]="$SUITE_PACKAGES valgrind"
    [tsan]="$SUITE_PACKAGES"
    [mipsel]="$SUITE_PACKAGES $CROSS_PACKAGES"
    [device]="$MIPSEL_PACKAGE_PACKAGES qemu-system-mips cpio"
    [demo]="build-essential cmake pkg-config libglib2.0-dev dbus-daemon"
    [demo-prebuilt]="dbus-daemon"
    [package-native]="$PACKAGE_PACKAGES"
    [package-mipsel]="$MIPSEL_PACKAGE_PACKAGES"
    [bench]="$SUITE_PACKAGES libbenchmark-dev jq"
    # Added to bench's for scripts/bench --target mipsel (the mipsel
    # libbenchmark-dev goes into the sysroot).
    [bench-mipsel]="$CROSS_PACKAGES"
    [plot-bench]="gnuplot-nox jq"
    # clang-14 and its runtime (libFuzzer, the sanitizers).
    [fuzz]="$SUITE_PACKAGES clang-14 libclang-rt-14-dev"
)

packages_for() {
    local job pkg
    local -A seen=()
    for job in "$@"; do
        [[ -v JOB_PACKAGES[$job] ]] || { echo "packages_for: no list for $job" >&2; return 2; }
        for pkg in ${JOB_PACKAGES[$job]}; do
            [[ -v seen[$pkg] ]] || { seen[$pkg]=1; printf '%s\n' "$pkg"; }
        done
    done
}

ensure_packages() {
    local missing=() pkg
    local -A seen=()
    # shellcheck disable=SC2086 # a list of names
    for pkg in "$@" ${QUERY_STORAGE_EXTRA_PACKAGES:-}; do
        [[ -v seen[$pkg] ]] && continue
        seen[$pkg]=1
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        {
            echo "missing Debian packages: ${missing[*]}"
            echo "install them as root with:"
            echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
            echo "(run as root, this script installs them itself)"
        } >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Another apt run may hold the lock for a while; wait for it, boundedly.
    if ! { apt-get -qq -o DPkg::Lock::Timeout=300 update &&
           apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends \
               "${missing[@]}" >/dev/null; }; then
        echo "apt-get could not install: ${missing[*]}" >&2
        return 1
    fi
}
