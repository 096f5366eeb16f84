# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# shellcheck shell=bash
# apt on a private state for Debian 12 mipsel packages, meant to be sourced
# by the scripts that unpack such packages (scripts/build-sysroot,
# tests/device/build-image):
#
#   . scripts/lib/mipsel-apt.sh
#   mipsel_apt STATE ARGS...        apt-get ARGS on the state in STATE
#   mipsel_apt_cache STATE ARGS...  apt-cache ARGS on it
#   mipsel_apt_update STATE         refreshes STATE's package lists
#   mipsel_apt_closure STATE PKG... prints NAME=VERSION of each PKG and all
#                                   it needs, one a line
#   mipsel_apt_candidate STATE PKG... prints NAME=VERSION of each PKG alone
#   mipsel_apt_field STATE FIELD PKG  prints FIELD of PKG's candidate
#
# STATE is a directory of its own (made on first use). Its dpkg status is
# always empty, so the host's package database and architectures stay
# untouched and apt resolves as if nothing were installed: mipsel versions
# lag amd64 ones, and the two must never meet in one database. The sources
# are the host's own; the security suite publishes no mipsel and apt skips
# it.

# _mipsel_apt_options STATE: sets mipsel_apt_options for STATE.
_mipsel_apt_options() {
    local state=$1
    # apt reads a relative Dir:: path against its own root, not $PWD.
    case $state in /*) ;; *) state=$PWD/$state ;; esac
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial" || return 1
    # Left alone when already empty: apt rebuilds its cache whenever the
    # status file's time changes.
    [ -f "$state/status" ] && [ ! -s "$state/status" ] || : >"$state/status" || return 1
    # The package cache is ours to keep, though a host may disable its own
    # (the source cache would only double it); Recommends stay out of a
    # closure; the host's update hooks act on the host's state, not this
    # one.
    mipsel_apt_options=(
        -o "Dir::State=$state"
        -o "Dir::State::Lists=$state/lists"
        -o "Dir::State::status=$state/status"
        -o "Dir::Cache=$state/cache"
        -o Dir::Cache::pkgcache=pkgcache.bin
        -o Dir::Cache::srcpkgcache=
        -o APT::Architecture=mipsel
        -o APT::Architectures::=mipsel
        -o APT::Sandbox::User=root
        -o APT::Install-Recommends=false
        -o Acquire::Languages=none
        -o APT::Update::Post-Invoke::=
        -o APT::Update::Post-Invoke-Success::=
    )
}

mipsel_apt() {
    local mipsel_apt_options
    _mipsel_apt_options "$1" || return 1
    shift
    apt-get "${mipsel_apt_options[@]}" "$@"
}

mipsel_apt_cache() {
    local mipsel_apt_options
    _mipsel_apt_options "$1" || return 1
    shift
    apt-cache "${mipsel_apt_options[@]}" "$@"
}

# --error-on=any: a source that failed to refresh is an error, not stale data.
mipsel_apt_update() {
    mipsel_apt "$1" -qq --error-on=any update
}

# apt-get download resolves nothing; a simulated install against the empty
# status names the whole closure, one "Inst NAME (VERSION SUITE [ARCH])"
# line a package.
mipsel_apt_closure() {
    local state=$1 out; shift
    out=$(mipsel_apt "$state" -s -q install "$@") || return 1
    sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p' <<<"$out"
}

mipsel_apt_candidate() {
    local state=$1 out; shift
    out=$(mipsel_apt_cache "$state" -q show --no-all-versions "$@") || return 1
    sed -n -e '/^Package: /{s///;h;}' -e '/^Version: /{s///;H;x;s/\n/=/p;}' <<<"$out"
}

mipsel_apt_field() {
    local out
    out=$(mipsel_apt_cache "$1" -q show --no-all-versions "$3") || return 1
    sed -n "s/^$2: //p" <<<"$out"
}
