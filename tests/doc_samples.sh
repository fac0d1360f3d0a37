#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles every ```c and ```cpp sample of a Markdown file, as C99 and C++17,
# with warnings as errors, so the documentation cannot drift from the code.
#   doc_samples.sh DOC CC CXX INCLUDE_DIR WORK_DIR
# With --extract, only writes the samples to WORK_DIR as sample_NN.c and
# sample_NN.cpp, for a build that links and runs them:
#   doc_samples.sh --extract DOC WORK_DIR
set -euo pipefail

extract() { # extract DOC DIR
    rm -rf "$2"
    mkdir -p "$2"
    awk -v dir="$2" '
        /^```(c|cpp)$/ && !file { n++; file = sprintf("%s/sample_%02d.%s", dir, n, substr($0, 4)); next }
        /^```$/ && file { close(file); file = ""; next }
        file { print > file }
    ' "$1"
}

if [ "$1" = --extract ]; then
    extract "$2" "$3"
    exit 0
fi

doc=$1 cc=$2 cxx=$3 include=$4 work=$5/samples
extract "$doc" "$work"
count=0
for sample in "$work"/sample_*; do
    case $sample in
    *.c) "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$include" -c "$sample" -o "$sample.o" ;;
    *.cpp) "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$include" -c "$sample" -o "$sample.o" ;;
    esac || { echo "$(basename "$sample") of $doc does not compile"; exit 1; }
    count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "no samples found in $doc"; exit 1; }
echo "$count samples of $doc compile"
