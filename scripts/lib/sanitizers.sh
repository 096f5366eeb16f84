# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# shellcheck shell=bash
# The dynamic-analysis runs of scripts/test, meant to be sourced:
#
#   run_sanitized_tests <source-dir> <build-dir> address|thread [ctest args...]
#       runs ctest in a tree built with QUERY_STORAGE_SANITIZE=address,undefined
#       or =thread. Every process of the run (tests, the service, the tools)
#       writes its ASan, LSan and TSan reports to a directory made for the
#       run (one file per process, named after its executable and pid);
#       UBSan's go to stderr. Any report fails the run, even one from a
#       child whose exit status no test reads; the reports are printed and
#       copied to <build-dir>/sanitizer-reports/.
#
#   run_memcheck_tests <source-dir> <build-dir> [jobs]
#       runs the plug-in's tests of a normal build under valgrind's memcheck
#       (tests/valgrind/memcheck.cmake); any valgrind error or definite or
#       indirect leak fails the run.
#
# Both return non-zero on failure and leave the caller's environment alone.

# In the source tree: the suppressions and the memcheck driver.
_lsan_supp=tests/valgrind/lsan.supp
_tsan_supp=tests/valgrind/tsan.supp
_memcheck_script=tests/valgrind/memcheck.cmake

# GCC 12's sanitizers cannot place their shadow memory when the kernel
# randomises mmap with more than 28 bits; without ASLR they can.
_sanitizer_launcher() {
    local bits
    bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
    if (( bits > 28 )); then
        echo "setarch $(uname -m) -R"
    fi
}

# _reachable_by_all DIR: true when every account may enter DIR (every
# directory on its path has the execute bit for others).
_reachable_by_all() {
    local dir=$1 mode
    while [[ $dir != / ]]; do
        mode=$(stat -c %A "$dir") || return 1
        [[ ${mode:9:1} == [xt] ]] || return 1
        dir=$(dirname "$dir")
    done
}

run_sanitized_tests() (
    src=$1 build=$2 kind=$3
    shift 3
    kept=$build/sanitizer-reports
    rm -rf "$kept" || exit 1

    # What the sanitizer runtimes read and write, in a place every account
    # can reach: run as root, the bus policy's install test runs the service
    # and the host tool as the account nobody, which cannot enter a checkout
    # in a private home directory. They read the suppressions at start
    # (TSan) or at exit (LSan) and die when they cannot; they open a report
    # file only when there is something to report.
    shared=$(mktemp -d "${TMPDIR:-/tmp}/query-storage-sanitizers.XXXXXX") || exit 1
    trap 'rm -rf "$shared"' EXIT
    chmod 0755 "$shared" || exit 1
    if [[ $(id -u) -eq 0 ]] && ! _reachable_by_all "$shared"; then
        echo "run_sanitized_tests: other accounts cannot enter $shared;" \
             "point TMPDIR at a directory they can" >&2
        exit 1
    fi
    install -m 0444 "$src/$_lsan_supp" "$shared/lsan.supp" &&
        install -m 0444 "$src/$_tsan_supp" "$shared/tsan.supp" || exit 1
    reports=$shared/reports
    # Sticky: writable by all, each report file removable by its writer only.
    mkdir -m 1777 "$reports" || exit 1

    # GSlice would hide GLib's blocks from the leak checker in its own pools.
    export G_SLICE=always-malloc
    case $kind in
        address)
            export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:print_stacktrace=1:log_exe_name=1:log_path=$reports/asan"
            export LSAN_OPTIONS="suppressions=$shared/lsan.supp:print_suppressions=0"
            export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
            ;;
        thread)
            # atexit_sleep_ms=0: each exit of the service would wait 1 s.
            export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:suppressions=$shared/tsan.supp:log_exe_name=1:log_path=$reports/tsan"
            ;;
        *) echo "run_sanitized_tests: unknown kind $kind" >&2; exit 2 ;;
    esac

    status=0
    launcher=$(_sanitizer_launcher)
    (cd "$build" && $launcher ctest --output-on-failure "$@") || status=$?

    found=("$reports"/*)
    if [[ -e ${found[0]} ]]; then
        mkdir -p "$kept" && cp "${found[@]}" "$kept/" || status=1
        for report in "${found[@]}"; do
            echo "---- $kept/${report##*/}"
            cat "$report"
        done
        echo "run_sanitized_tests: ${#found[@]} sanitizer report(s), kept in $kept" >&2
        status=1
    fi
    # UBSan inside an ASan build ignores log_path and writes to stderr,
    # which for the tests and the services they start is CTest's log.
    log=$build/Testing/Temporary/LastTest.log
    if grep -q 'runtime error:' "$log" 2>/dev/null; then
        grep -B2 -A12 'runtime error:' "$log"
        echo "run_sanitized_tests: undefined behaviour reported, see $log" >&2
        status=1
    fi
    exit "$status"
)

run_memcheck_tests() (
    src=$1 build=$2 jobs=${3:-$(nproc)}
    export G_SLICE=always-malloc
    ctest -V -S "$src/$_memcheck_script" -DBUILD_DIR="$build" -DPARALLEL="$jobs"
)
