#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a built tree into a temporary prefix and consumes it the ways
# users do: pkg-config, find_package, add_subdirectory, a static link by the
# C compiler alone; then the Debian packages (debian.sh).
#   run.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail
build=$1 source=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
program=$source/tests/c/consumer.c

cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed: $(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')"
# The multiarch library directory, under the prefix; the filter and its
# page under the prefix too, when the filter is built.
libdir=$prefix/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
pc=$libdir/pkgconfig/tovrick.pc
[ -e "$pc" ] || { echo "no $pc"; exit 1; }
if [ -e "$build/blockcache/nbdkit/nbdkit-tovrick-filter.so" ]; then
    for file in "$libdir/nbdkit/filters/nbdkit-tovrick-filter.so" \
        "$prefix/share/man/man1/nbdkit-tovrick-filter.1.gz"; do
        [ -e "$file" ] || { echo "the install lacks $file"; exit 1; }
    done
fi

echo "-- pkg-config"
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs tovrick | xargs)
[ "$flags" = "-I$prefix/include -L$libdir -ltovrick" ] || { echo "pkg-config says '$flags'"; exit 1; }
"$cc" -std=c99 -Wall -Werror "$program" $flags -Wl,-rpath,"$libdir" -o "$work/pkgconfig"
"$work/pkgconfig"
readelf -d "$libdir/libtovrick.so.0.9.0" | grep -q 'SONAME.*\[libtovrick\.so\.0\.9\]'

echo "-- find_package"
cmake -S "$source/tests/consumers/find_package" -B "$work/fp" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/fp" >/dev/null
"$work/fp/consumer"

echo "-- add_subdirectory"
cmake -S "$source/tests/consumers/subdirectory" -B "$work/sub" -DCMAKE_C_COMPILER="$cc" \
    -DTOVRICK_SOURCE_DIR="$source" >/dev/null
cmake --build "$work/sub" >/dev/null
tests=$(ctest --test-dir "$work/sub" -N | grep -c 'Test *#')
[ "$tests" -eq 1 ] || { echo "the parent sees $tests tests, not its own 1"; exit 1; }
ctest --test-dir "$work/sub" --output-on-failure >/dev/null

echo "-- static, C compiler alone"
"$cc" -std=c99 -Wall -Werror -I"$prefix/include" "$program" "$libdir/libtovrick.a" -o "$work/static"
"$work/static"

echo "-- Debian packages"
bash "$source/tests/consumers/debian.sh" "$build" "$source" "$cc" "$work"
echo "all consumer routes work"
