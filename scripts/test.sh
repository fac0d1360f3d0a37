#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test of the project, stage by stage:
#   gcc               the suite with warnings as errors, C programs under memcheck,
#                     the installed library consumed every way users consume it,
#                     the Debian packages checked by lintian and installed by dpkg,
#                     every combination of the options that decide the targets
#   no-gtest          a plain build where GoogleTest cannot be found, and its demo
#   gcc-checks        the suite against the checking build (TOVRICK_CHECKS), with
#                     a death test for each misuse it catches, and the block
#                     cache engine with its own checks (BLOCKCACHE_CHECKS)
#   clang-asan-ubsan  the suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   gcc-tsan          one cache per thread, and the block cache engine's
#                     threads at shared blocks, under ThreadSanitizer
#   gcc-m32           the suite as a 32-bit program
#   fuzz              libFuzzer for FUZZ_SECONDS (default 30) seconds
# Each stage has its own build tree under build/test-*.  A failing stage
# does not stop the others; the run ends with the failed stages, the count
# of tests passed and failed over all stages, and a non-zero exit when
# anything failed.  Missing tools are installed first (as root; otherwise
# the run names them and stops).
#   scripts/test.sh             every stage
#   scripts/test.sh STAGE...    the stages named
#   scripts/test.sh --list      the stages' names
set -euo pipefail
cd "$(dirname "$0")/.."

stages=(gcc no-gtest gcc-checks clang-asan-ubsan gcc-tsan gcc-m32 fuzz)
if [ "${1:-}" = --list ]; then
    printf '%s\n' "${stages[@]}"
    exit 0
fi
for name in "$@"; do
    [[ " ${stages[*]} " == *" $name "* ]] || { echo "no stage '$name'; stages: ${stages[*]}" >&2; exit 2; }
done
[ $# -eq 0 ] || stages=("$@")

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${FUZZ_SECONDS:-30}

stage() { printf '\n==== %s ====\n' "$*"; }

# Each stage runs in a subshell of its own, so that `set -e` stops the stage
# at its first failure and not the run; run_ctest appends "total failed" of
# each ctest run to $counts for the closing line.
counts=$(mktemp)
log=$(mktemp)
trap 'rm -f "$counts" "$log"' EXIT

# Runs ctest with the given arguments and records its counts.
run_ctest() {
    local status=0
    ctest "$@" 2>&1 | tee "$log" || status=$?
    local summary
    summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [ -n "$summary" ]; then
        sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2 \1/' <<<"$summary" >>"$counts"
    fi
    return "$status"
}

configure() {
    local name=$1
    shift
    cmake -S . -B "build/test-$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRICK_WERROR=ON "$@" >/dev/null
}

# Configures, builds and runs the whole CTest suite of one build tree.
run_suite() {
    local name=$1
    shift
    configure "$name" "$@"
    cmake --build "build/test-$name" -j "$jobs"
    run_ctest --test-dir "build/test-$name" -j "$jobs" --output-on-failure
}

gcc_flags=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
clang_flags=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

stage_gcc() {
    run_suite gcc "${gcc_flags[@]}" -DTOVRICK_VALGRIND=ON -DTOVRICK_CONSUMER_TESTS=ON
}

# What a user without GoogleTest gets from a plain configure: the library and
# the examples, and one line saying the tests are skipped.
stage_no-gtest() {
    cmake -S . -B build/test-no-gtest "${gcc_flags[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON |
        grep 'tests skipped'
    cmake --build build/test-no-gtest -j "$jobs"
    local demo
    demo=$(find build/test-no-gtest -type f -name tovrick-demo -perm -u+x)
    "$demo" | grep '^verified'
}

stage_gcc-checks() {
    run_suite gcc-checks "${gcc_flags[@]}" -DTOVRICK_CHECKS=ON -DBLOCKCACHE_CHECKS=ON
}

stage_clang-asan-ubsan() {
    run_suite clang-asan-ubsan "${clang_flags[@]}" -DTOVRICK_SANITIZE=address,undefined
}

stage_gcc-tsan() {
    configure gcc-tsan "${gcc_flags[@]}" -DTOVRICK_SANITIZE=thread -DTOVRICK_BUILD_EXAMPLES=OFF
    cmake --build build/test-gcc-tsan -j "$jobs" --target threads_test blockcache_concurrent_requests
    run_ctest --test-dir build/test-gcc-tsan -R '^(Threads\.|blockcache_concurrent_requests$)' \
        --output-on-failure --no-tests=error
}

stage_gcc-m32() {
    run_suite gcc-m32 "${gcc_flags[@]}" -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
        -DTOVRICK_GTEST_FROM_SOURCE=ON -DTOVRICK_NBDKIT_FILTER=OFF
}

stage_fuzz() {
    if compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
        bash scripts/fuzz.sh "$fuzz_seconds" 2>&1 | grep -E '^(stat::|Done|#[0-9]+ +DONE)|ERROR|SUMMARY'
    else
        echo "skipped: Clang's libFuzzer runtime is not installed"
    fi
}

failed_stages=()
for name in "${stages[@]}"; do
    title=$name
    [ "$name" != fuzz ] || title="fuzz ($fuzz_seconds s)"
    stage "$title"
    # Outside any condition, or `set -e` would not hold inside the subshell.
    set +e
    (
        set -euo pipefail
        "stage_$name"
    )
    status=$?
    set -e
    [ "$status" -eq 0 ] || failed_stages+=("$name")
done

passed=0
failed=0
while read -r total bad; do
    passed=$((passed + total - bad))
    failed=$((failed + bad))
done <"$counts"

if [ ${#failed_stages[@]} -eq 0 ]; then
    stage "all stages passed"
else
    stage "stages failed: ${failed_stages[*]}"
fi
echo "tests: $passed passed, $failed failed"
[ ${#failed_stages[@]} -eq 0 ]
