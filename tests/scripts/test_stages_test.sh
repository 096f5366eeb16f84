#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# scripts/test with its stages replaced by stand-ins (the script's
# QUERY_STORAGE_TEST_STAGES_STUB): a failing stage is reported and the
# others still run, the summary names every stage and the failed tests,
# --fail-fast stops at the first failure, and the exit status says whether
# any stage failed.
#
#   test_stages_test.sh SOURCE_DIR
set -euo pipefail

src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/query-storage-stages.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# FAILING: the stages that fail; mipsel's failure names a test of its tree.
# The stages' trees are in STUB_TREES, not the checkout's build/.
cat >"$work/stub.sh" <<'STUB'
trees=$STUB_TREES
ensure_packages() { :; }
stand_in() {
    echo "ran $1"
    [[ " $FAILING " == *" $1 "* ]] || return 0
    if [[ $1 == mipsel ]]; then
        mkdir -p "$trees/mipsel/Testing/Temporary"
        echo "7:tools.Fake.Case" >"$trees/mipsel/Testing/Temporary/LastTestsFailed.log"
    else
        note "$1: broken on purpose"
    fi
    false
    echo "$1: went on after a failing command"
}
for stage in "${all_stages[@]}"; do
    eval "stage_$stage() { stand_in $stage; }"
done
STUB

# run EXPECTED_STATUS FAILING [ARGS...]: runs the script; its output in $out.
run() {
    local expected=$1 status=0
    out=$(FAILING=$2 BUILD_ROOT=$work/build STUB_TREES=$work/build \
              QUERY_STORAGE_TEST_STAGES_STUB=$work/stub.sh \
              "$src/scripts/test" "${@:3}" 2>&1) || status=$?
    [[ $status == "$expected" ]] || fail "scripts/test ${*:3} with $2 failing: status $status, not $expected"
}
# expect PATTERN WHAT: the output has a line matching PATTERN (grep -E).
expect() {
    grep -Eq -- "$1" <<<"$out" || fail "no line '$1' ($2); the output:"$'\n'"$out"
}
refuse() {
    ! grep -Eq -- "$1" <<<"$out" || fail "a line '$1' ($2); the output:"$'\n'"$out"
}

run 0 ""
for stage in native sanitize valgrind tsan mipsel device; do
    expect "^ran $stage$" "every stage runs"
    expect "^$stage +passed in [0-9]+ s$" "every stage passes"
done

run 1 "sanitize mipsel"
for stage in native sanitize valgrind tsan mipsel device; do
    expect "^ran $stage$" "every stage runs after a failure"
done
expect "^== summary$" "one summary"
expect "^sanitize +failed in [0-9]+ s$" "the failed stage"
expect "^    sanitize: broken on purpose$" "what it failed on"
expect "^mipsel +failed in [0-9]+ s$" "the second failed stage"
expect "^    tools.Fake.Case$" "the failed test"
expect "^tsan +passed in [0-9]+ s$" "a stage after the failure"
refuse "went on after a failing command" "a failing command ends its stage"

run 1 "sanitize" --fail-fast
expect "^ran native$" "the stages before the failure"
refuse "^ran (valgrind|tsan|mipsel|device)$" "--fail-fast runs nothing after the failure"
for stage in valgrind tsan mipsel device; do
    expect "^$stage +not run \(sanitize failed, --fail-fast\)$" "why a stage did not run"
done

run 0 "native" --target device --target valgrind
expect "^ran device$" "a stage asked for"
refuse "^ran (native|sanitize|tsan|mipsel)$" "only the stages asked for"
refuse "^native " "the summary lists the stages asked for"

run 2 "" --target nothing

(( failures == 0 )) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "scripts/test: every check passed"
