#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command itself (scripts/test.sh):
#   - its stages are the ones the README's table lists, in the same order;
#   - a failing stage does not stop the run, and the closing line counts
#     the failures of every stage: run on stand-ins for cmake and ctest
#     whose every test run fails one test of three.
#   test_command.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "$*"
    exit 1
}

listed=$(bash "$source/scripts/test.sh" --list | xargs)
documented=$(sed -n '/^## Testing/,/^## /p' "$source/README.md" |
    sed -nE 's/^\| `([a-z0-9-]+)` \|.*/\1/p' | xargs)
[ "$listed" = "$documented" ] ||
    fail "scripts/test.sh runs '$listed', the README's table lists '$documented'"
echo "the README lists the stages: $listed"

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source/scripts/test.sh" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/install-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
printf '#!/bin/sh\necho "67%% tests passed, 1 tests failed out of 3"\nexit 8\n' >"$work/bin/ctest"
chmod +x "$work/bin/cmake" "$work/bin/ctest"
status=0
PATH="$work/bin:$PATH" bash "$work/tree/scripts/test.sh" gcc-checks gcc-m32 >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the run failed tests and exited 0"
grep -q '^==== gcc-m32 ====$' "$work/out" || fail "the first failing stage stopped the run"
grep -q '^==== stages failed: gcc-checks gcc-m32 ====$' "$work/out" || fail "no line names the failed stages"
closing=$(tail -1 "$work/out")
[ "$closing" = "tests: 4 passed, 2 failed" ] || fail "the closing line is '$closing'"
echo "two failing stages: both ran, '$closing', exit $status"
