# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# shellcheck shell=bash
# The project on an emulated mipsel device, meant to be sourced:
#
#   . tests/device/stage.sh
#   run_target_device SRC PACKAGES OUT
#       the whole stage: image (tests/device/build-image, cached in
#       OUT/image), a staging tree with the mipsel packages in the directory
#       PACKAGES (scripts/package --arch mipsel), and the boots that
#       install them with dpkg and run the checks of tests/device/checks
#   device_stage_project PACKAGES STAGING
#       puts the project's mipsel packages into STAGING, for the device's
#       dpkg to install
#   device_stage_harness SRC STAGING
#       adds what the checks need: their script and the host's account
#   device_boot IMAGE STAGING LOG CHECK...
#       boots IMAGE with STAGING laid over its root, runs the CHECKs there;
#       returns 0 only if each passed. The console is kept in LOG.
#
# Environment: DEVICE_BOOT_TIMEOUT, seconds a boot may take in all (default
# 180).
#
# A device reports only through marker lines on its console
# (tests/device/markers.sh): the emulator exits 0 after a kernel panic as
# after a clean power-off. The functions run in the caller's shell (so that
# its signals reach them while they wait) and return non-zero on failure
# whether or not the caller uses set -e.

_device_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=markers.sh
. "$_device_src/tests/device/markers.sh"

# The project's packages, as the device gets them, and where the device
# finds them (tests/device/checks installs them from there).
DEVICE_PACKAGES=(libquery-storage libquery-storage-dev query-storage-tools storage-service)
DEVICE_ARCHITECTURE=mipsel
DEVICE_DEBS=/usr/lib/device-test/debs

_device_say() { echo "device: $*"; }
_device_error() { echo "device: $*" >&2; }

# The project's packages, copied for the device's dpkg: it checks their
# Depends against its own database and runs their maintainer scripts.
device_stage_project() {
    local packages=$1 staging=$2 name deb arch
    mkdir -p "$staging$DEVICE_DEBS" || return 1
    for name in "${DEVICE_PACKAGES[@]}"; do
        deb=$(find "$packages" -maxdepth 1 -name "${name}_*_${DEVICE_ARCHITECTURE}.deb" | sort | tail -n 1)
        [[ -n $deb ]] || { _device_error "no ${name}_*_${DEVICE_ARCHITECTURE}.deb in $packages"; return 1; }
        arch=$(dpkg-deb -f "$deb" Architecture)
        [[ $arch == "$DEVICE_ARCHITECTURE" ]] ||
            { _device_error "$deb is for $arch, not $DEVICE_ARCHITECTURE"; return 1; }
        install -m 644 "$deb" "$staging$DEVICE_DEBS/" || return 1
        _device_say "staged $(basename "$deb")"
    done
}

# An unprivileged account for the host's side; /init adds it to the
# image's. The service's account is its package's to make.
device_stage_harness() {
    local src=$1 staging=$2
    local dir=$staging/usr/lib/device-test
    install -d -m 755 "$dir" &&
    install -m 755 "$src/tests/device/checks" "$dir/checks" &&
    printf '%s\n' 'query:x:1000:1000:host side:/nonexistent:/usr/sbin/nologin' >"$dir/passwd" &&
    printf '%s\n' 'query:x:1000:' >"$dir/group"
}

# _device_pack DIR: DIR's contents as a gzip cpio on stdout, owned by root.
_device_pack() {
    (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1
}

# The process group of the running emulator (its time-out's), if any.
_device_group=

# Ends the emulator's process group and waits until none of it is left.
_device_stop_group() {
    local group=$_device_group n
    [[ -n $group ]] || return 0
    kill -TERM -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
    for ((n = 0; n < 50; n++)); do
        pgrep -g "$group" >/dev/null || break
        sleep 0.1
    done
    if pgrep -g "$group" >/dev/null; then
        kill -KILL -- "-$group" 2>/dev/null || true
        sleep 0.2
    fi
    _device_group=
    if pgrep -g "$group" >/dev/null; then
        _device_error "processes of group $group are still running: $(pgrep -g "$group" | tr '\n' ' ')"
        return 1
    fi
}

# The handler must not stop half-way under the caller's set -e.
_device_interrupted() {
    set +e
    echo >&2
    echo "device: interrupted; stopping the emulator" >&2
    _device_stop_group
    exit $((128 + $1))
}

device_boot() {
    local image=$1 staging=$2 log=$3
    shift 3
    local checks=("$@") work=$log.d
    local timeout_s=${DEVICE_BOOT_TIMEOUT:-180} d

    [[ -f $image/vmlinuz && -f $image/root.cpio.gz ]] ||
        { _device_error "no device image in $image"; return 1; }
    # The image has Debian 12's merged /usr: /bin, /sbin and /lib are links,
    # which a directory of the same name in the overlay would replace.
    for d in bin sbin lib; do
        if [[ -e $staging/$d && ! -L $staging/$d ]]; then
            _device_error "$staging/$d: put its files under usr/"
            return 1
        fi
    done
    (( ${#checks[@]} > 0 )) || { _device_error "device_boot: no checks named"; return 1; }

    rm -rf "$work" && mkdir -p "$work/run/etc/device-test" || return 1
    echo "${checks[*]}" >"$work/run/etc/device-test/run" || return 1
    # The kernel unpacks the archives one after another, later files
    # replacing earlier ones.
    { cat "$image/root.cpio.gz" && _device_pack "$staging" && _device_pack "$work/run"; } \
        >"$work/initrd" || { _device_error "cannot pack $staging"; return 1; }

    local saved_traps status=0 started=$SECONDS
    saved_traps=$(trap -p INT TERM HUP)
    trap '_device_interrupted 2' INT
    trap '_device_interrupted 15' TERM
    trap '_device_interrupted 1' HUP
    # One vCPU (two are slower and less stable); the board has 256 MB
    # whatever -m says. panic=-1 with -no-reboot makes a panic end the
    # emulator at once; -vga none keeps it from looking for a VGA BIOS.
    # timeout leads a process group of its own, which takes the emulator
    # with it.
    timeout -k 5 "$timeout_s" qemu-system-mipsel -M malta -cpu 24Kf -m 256 \
        -kernel "$image/vmlinuz" -initrd "$work/initrd" \
        -append "console=ttyS0 rdinit=/init panic=-1 quiet" \
        -nographic -vga none -no-reboot -monitor none -serial stdio -nic none \
        </dev/null >"$work/console" 2>"$work/emulator.err" &
    _device_group=$!
    wait "$_device_group" || status=$?
    _device_stop_group || status=1
    trap - INT TERM HUP
    eval "$saved_traps"

    tr -d '\r' <"$work/console" >"$log"
    local took=$((SECONDS - started)) bad=() c line expected=()
    # The emulator's status tells nothing about the device; running out of
    # time is a failure of its own (a device that hangs after its last
    # check still wastes the whole time-out).
    ((status != 124 && status != 137)) || bad+=("the boot took more than $timeout_s s")
    # Every marker must be an expected one, and every expected one there.
    expected=("$(device_ready)" "$(device_done)" "$(device_log_begin)" "$(device_log_end)")
    for c in "${checks[@]}"; do
        expected+=("$(device_pass "$c")")
    done
    for line in "${expected[@]}"; do
        grep -Fxq -- "$line" "$log" || bad+=("missing: $line")
    done
    while IFS= read -r line; do
        bad+=("$line")
    done < <(grep -F -- "$DEVICE_MARK " "$log" | grep -Fxv "${expected[@]/#/-e}")

    if ((${#bad[@]} == 0)); then
        _device_say "passed ${checks[*]} in $took s ($(grep -m1 '^device: system bus up' "$log" | sed 's/^device: //'))"
        return 0
    fi
    _device_error "FAILED after $took s; its console ($log):"
    sed 's/^/  | /' "$log" >&2
    if [[ -s $work/emulator.err ]]; then
        _device_error "the emulator (exit status $status) said:"
        sed 's/^/  | /' "$work/emulator.err" >&2
    fi
    printf 'device: %s\n' "${bad[@]}" >&2
    return 1
}

run_target_device() {
    local src=$1 packages=$2 out=$3
    mkdir -p "$out" || return 1
    out=$(cd "$out" && pwd) || return 1
    "$src/tests/device/build-image" "$out/image" || return 1

    local staging=$out/staging status=0
    rm -rf "$staging" "$out/staging-control"
    device_stage_project "$packages" "$staging" &&
        device_stage_harness "$src" "$staging" || return 1

    device_boot "$out/image" "$staging" "$out/device.log" \
        depends-checked install account-made service-absent wrong-account service-present \
        service-restart no-rejections purge || status=1
    # The policies installed, then the service's rules for properties
    # taken out: the plug-in, asking for none, meets no rejection.
    device_boot "$out/image" "$staging" "$out/device-control.log" install no-properties-needed ||
        status=1
    return $status
}
