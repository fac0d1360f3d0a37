#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library with each choice a consumer may make, on builds without
# the test suite, and links a program against every result:
#   - tests asked for where GoogleTest is missing: the configure stops, saying why;
#   - top-level builds (shared only, static only, BUILD_SHARED_LIBS off and on,
#     tests off), installed and consumed through the CMake package;
#   - a parent project's BUILD_SHARED_LIBS picking the kind under add_subdirectory.
#   options.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
source=$1
compilers=(-DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
no_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
skipped='tests skipped, GoogleTest not found'

fail() {
    echo "$*"
    exit 1
}

# Whether PROGRAM loads libtovrick's shared library.
needs_shared() {
    readelf -d "$1" | grep -q 'NEEDED.*libtovrick\.so'
}

# check_kind PROGRAM shared|static: PROGRAM runs and linked that kind.
check_kind() {
    "$1" >/dev/null || fail "$1 failed"
    local linked=static
    if needs_shared "$1"; then linked=shared; fi
    [ "$linked" = "$2" ] || fail "$1 linked the $linked library, not the $2 one"
}

echo "-- tests asked for without GoogleTest"
if out=$(cmake -S "$source" -B "$work/required" "${compilers[@]}" $no_gtest \
    -DTOVRICK_BUILD_TESTS=ON 2>&1); then
    fail "the configure succeeded"
fi
grep -q 'TOVRICK_BUILD_TESTS is ON but GoogleTest was not found' <<<"$out" ||
    fail "no clear message: $out"

# name | configure options | libtovrick files installed | kind tovrick::tovrick links
while IFS='|' read -r name options files kind; do
    echo "-- $name: $options"
    tree=$work/$name
    prefix=$work/$name-prefix
    # shellcheck disable=SC2086
    out=$(cmake -S "$source" -B "$tree" "${compilers[@]}" $options 2>&1) || fail "$out"
    if [[ $options == *$no_gtest* ]]; then
        [ "$(grep -c "$skipped" <<<"$out")" -eq 1 ] || fail "no single line says the tests are skipped"
    fi
    [ ! -e "$tree/tests" ] || fail "the test suite was configured"
    cmake --build "$tree" -j 2 >/dev/null
    cmake --install "$tree" --prefix "$prefix" >/dev/null
    installed=$(find "$prefix" ! -type d -name 'libtovrick*' -printf '%f\n' | sort | xargs)
    [ "$installed" = "$files" ] || fail "installed '$installed', expected '$files'"
    targets=tovrick::tovrick
    if [[ $files == *libtovrick.a* ]]; then targets+=" tovrick::tovrick_static"; fi
    for target in $targets; do
        consumer=$work/$name-${target#tovrick::}
        cmake -S "$source/tests/consumers/find_package" -B "$consumer" -DCMAKE_C_COMPILER="$2" \
            -DCMAKE_PREFIX_PATH="$prefix" -DTOVRICK_TARGET="$target" >/dev/null
        cmake --build "$consumer" >/dev/null
        expected=$kind
        if [ "$target" = tovrick::tovrick_static ]; then expected=static; fi
        check_kind "$consumer/consumer" "$expected"
    done
done <<EOF
shared only|$no_gtest -DTOVRICK_BUILD_STATIC=OFF -DTOVRICK_BUILD_EXAMPLES=OFF|libtovrick.so libtovrick.so.0.9 libtovrick.so.0.9.0|shared
static only|$no_gtest -DTOVRICK_BUILD_SHARED=OFF -DTOVRICK_BUILD_EXAMPLES=OFF|libtovrick.a|static
BUILD_SHARED_LIBS off|$no_gtest -DBUILD_SHARED_LIBS=OFF -DTOVRICK_BUILD_EXAMPLES=OFF|libtovrick.a|static
BUILD_SHARED_LIBS on|$no_gtest -DBUILD_SHARED_LIBS=ON -DTOVRICK_BUILD_EXAMPLES=OFF|libtovrick.so libtovrick.so.0.9 libtovrick.so.0.9.0|shared
tests off|-DTOVRICK_BUILD_TESTS=OFF|libtovrick.a libtovrick.so libtovrick.so.0.9 libtovrick.so.0.9.0|shared
EOF

for shared in OFF ON; do
    echo "-- add_subdirectory, the parent's BUILD_SHARED_LIBS=$shared"
    parent=$work/parent-$shared
    cmake -S "$source/tests/consumers/subdirectory" -B "$parent" -DCMAKE_C_COMPILER="$2" \
        -DCMAKE_CXX_COMPILER="$3" -DTOVRICK_SOURCE_DIR="$source" -DBUILD_SHARED_LIBS=$shared >/dev/null
    cmake --build "$parent" -j 2 >/dev/null
    kind=static
    if [ $shared = ON ]; then kind=shared; fi
    check_kind "$parent/consumer" $kind
done
echo "every build choice configures, builds and links"
