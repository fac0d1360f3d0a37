#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures the project with every combination of the options that decide
# which targets exist (the examples, valgrind's cases, the kinds of library),
# with the test suite on: a test or install rule that names a target another
# option left out stops the configure, and this finds it without a build.
#   configure_matrix.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

kinds=("-DTOVRICK_BUILD_SHARED=ON -DTOVRICK_BUILD_STATIC=ON"
    "-DTOVRICK_BUILD_SHARED=ON -DTOVRICK_BUILD_STATIC=OFF"
    "-DTOVRICK_BUILD_SHARED=OFF -DTOVRICK_BUILD_STATIC=ON")
failed=0
for examples in ON OFF; do
    for valgrind in ON OFF; do
        for kind in "${kinds[@]}"; do
            options="-DTOVRICK_BUILD_EXAMPLES=$examples -DTOVRICK_VALGRIND=$valgrind $kind"
            rm -rf "$work/tree"
            # shellcheck disable=SC2086
            if out=$(cmake -S "$source" -B "$work/tree" -DCMAKE_C_COMPILER="$2" \
                -DCMAKE_CXX_COMPILER="$3" -DTOVRICK_BUILD_TESTS=ON -DTOVRICK_CONSUMER_TESTS=ON \
                $options 2>&1); then
                echo "configures: $options"
            else
                echo "FAILED: $options"
                grep -E 'Error|error' <<<"$out" | head -5
                failed=$((failed + 1))
            fi
        done
    done
done
[ "$failed" -eq 0 ] || { echo "$failed combinations do not configure"; exit 1; }
echo "every combination configures"
