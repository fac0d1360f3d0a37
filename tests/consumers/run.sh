#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a built tree into a temporary prefix and consumes it the ways
# users do: pkg-config, find_package, add_subdirectory, a static link by the
# C compiler alone; then builds the two Debian packages, checks what each
# holds, unpacks them and builds against them.
#   run.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail
build=$1 source=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
program=$source/tests/c/consumer.c

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tovrick.pc)
libdir=$(dirname "$(dirname "$pc")")
echo "installed: $(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')"

echo "-- pkg-config"
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs tovrick)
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
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
runtime=$(ls "$work"/deb/libtovrick0.9_*.deb)
dev=$(ls "$work"/deb/libtovrick-dev_*.deb)
debs=("$work"/deb/*.deb)
[ ${#debs[@]} -eq 2 ] || { echo "cpack made ${#debs[@]} packages, not 2"; exit 1; }

# holds|lacks PACKAGE PATTERN...: the package's file list matches every pattern, or none.
holds() {
    local contents pattern
    contents=$(dpkg-deb -c "$1")
    for pattern in "${@:2}"; do
        grep -Eq "$pattern" <<<"$contents" || { echo "$(basename "$1") lacks $pattern"; exit 1; }
    done
}
lacks() {
    local contents pattern
    contents=$(dpkg-deb -c "$1")
    for pattern in "${@:2}"; do
        ! grep -Eq "$pattern" <<<"$contents" || { echo "$(basename "$1") holds $pattern"; exit 1; }
    done
}
holds "$runtime" '/libtovrick\.so\.0\.9\.0$' '/libtovrick\.so\.0\.9 -> ' '/share/doc/libtovrick0\.9/copyright$'
lacks "$runtime" '/include/' '\.a$' '/libtovrick\.so -> ' '/cmake/' '\.pc$'
holds "$dev" '/include/tovrick\.h$' '/include/tovrick\.hpp$' '/libtovrick\.a$' \
    '/libtovrick\.so -> libtovrick\.so\.0\.9$' '/pkgconfig/tovrick\.pc$' \
    '/cmake/tovrick/tovrickConfig\.cmake$' '/cmake/tovrick/tovrickConfigVersion\.cmake$' \
    '/share/doc/libtovrick-dev/copyright$'
lacks "$dev" '/libtovrick\.so\.0\.9'
depends=$(dpkg-deb -f "$dev" Depends)
[ "$depends" = "libtovrick0.9 (= $(dpkg-deb -f "$runtime" Version))" ] ||
    { echo "libtovrick-dev depends on '$depends'"; exit 1; }
dpkg-deb -f "$runtime" Package | grep -qx libtovrick0.9

# Both packages unpacked build programs; the runtime package alone runs them.
root=$work/debroot
dpkg -x "$runtime" "$root"
dpkg -x "$dev" "$root"
dpkg -x "$runtime" "$work/runtime-only"
runtime_libdir=$(dirname "$(find "$work/runtime-only" -name libtovrick.so.0.9)")
pc=$(find "$root" -name tovrick.pc)
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs tovrick)
"$cc" -std=c99 -Wall -Werror "$program" $flags -o "$work/deb-pkgconfig"
LD_LIBRARY_PATH=$runtime_libdir "$work/deb-pkgconfig"
cmake -S "$source/tests/consumers/find_package" -B "$work/deb-fp" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/deb-fp" >/dev/null
"$work/deb-fp/consumer"
echo "$(basename "$runtime") and $(basename "$dev") install and build"
echo "all consumer routes work"
