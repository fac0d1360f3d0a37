#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages of a built tree, as a distribution would take them:
# cpack makes them; each holds what it should and its control data is a
# distribution's (multiarch paths, shlibs, ldconfig trigger, versioned
# dependencies derived by dpkg-shlibdeps, a real maintainer); lintian finds
# no error; dpkg -i installs them together into a scratch root (as root;
# otherwise dpkg -x unpacks them there), where programs build against them,
# nbdkit loads the filter from its own filter directory and man renders its
# page; dpkg then removes them, leaving nothing behind.
#   debian.sh BUILD_DIR SOURCE_DIR C_COMPILER WORK_DIR
set -euo pipefail
build=$1 source=$2 cc=$3 work=$4
program=$source/tests/c/consumer.c
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
filter_built=no
[ -e "$build/blockcache/nbdkit/nbdkit-tovrick-filter.so" ] && filter_built=yes

fail() {
    echo "$*"
    exit 1
}

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
debs=("$work"/deb/*.deb)
runtime=$(ls "$work"/deb/libtovrick0.9_*.deb)
dev=$(ls "$work"/deb/libtovrick-dev_*.deb)
expected=2
if [ $filter_built = yes ]; then
    filter=$(ls "$work"/deb/nbdkit-tovrick-filter_*.deb)
    expected=3
fi
[ ${#debs[@]} -eq $expected ] || fail "cpack made ${#debs[@]} packages, not $expected"

# holds|lacks PACKAGE PATTERN...: the package's file list matches every pattern, or none.
holds() {
    local contents pattern
    contents=$(dpkg-deb -c "$1")
    for pattern in "${@:2}"; do
        grep -Eq "$pattern" <<<"$contents" || fail "$(basename "$1") lacks $pattern"
    done
}
lacks() {
    local contents pattern
    contents=$(dpkg-deb -c "$1")
    for pattern in "${@:2}"; do
        ! grep -Eq "$pattern" <<<"$contents" || fail "$(basename "$1") holds $pattern"
    done
}
lib=" \./usr/lib/$multiarch"
holds "$runtime" "$lib/libtovrick\.so\.0\.9\.0$" "$lib/libtovrick\.so\.0\.9 -> " \
    '/share/doc/libtovrick0\.9/copyright$' '/share/doc/libtovrick0\.9/changelog\.gz$'
lacks "$runtime" '/include/' '\.a$' '/libtovrick\.so -> ' '/cmake/' '\.pc$' ' \./usr/lib/libtovrick'
holds "$dev" '/include/tovrick\.h$' '/include/tovrick\.hpp$' "$lib/libtovrick\.a$" \
    "$lib/libtovrick\.so -> libtovrick\.so\.0\.9$" "$lib/pkgconfig/tovrick\.pc$" \
    "$lib/cmake/tovrick/tovrickConfig\.cmake$" "$lib/cmake/tovrick/tovrickConfigVersion\.cmake$" \
    '/share/doc/libtovrick-dev/copyright$'
lacks "$dev" '/libtovrick\.so\.0\.9'
if [ $filter_built = yes ]; then
    holds "$filter" "$lib/nbdkit/filters/nbdkit-tovrick-filter\.so$" \
        '/share/man/man1/nbdkit-tovrick-filter\.1\.gz$' '/share/doc/nbdkit-tovrick-filter/copyright$'
    lacks "$filter" '/include/' 'libtovrick\.'
fi

# Control data.
version=$(dpkg-deb -f "$runtime" Version)
control() { # control PACKAGE FILE: prints a file of the control archive, if any
    dpkg-deb --ctrl-tarfile "$1" | tar -xOf - "./$2" 2>/dev/null || true
}
dpkg-deb -f "$runtime" Package | grep -qx libtovrick0.9 || fail "the runtime package is not libtovrick0.9"
[ "$(control "$runtime" shlibs)" = "libtovrick 0.9 libtovrick0.9 (>= $version)" ] ||
    fail "libtovrick0.9's shlibs: '$(control "$runtime" shlibs)'"
[ "$(control "$runtime" triggers)" = "activate-noawait ldconfig" ] ||
    fail "libtovrick0.9's triggers: '$(control "$runtime" triggers)'"
for script in preinst postinst prerm postrm; do
    [ -z "$(control "$runtime" $script)" ] || fail "libtovrick0.9 has a $script"
done
dpkg-deb -f "$runtime" Depends | grep -Eq '^libc6 \(>= [0-9.]+\)$' ||
    fail "libtovrick0.9 depends on '$(dpkg-deb -f "$runtime" Depends)'"
[ "$(dpkg-deb -f "$dev" Depends)" = "libtovrick0.9 (= $version)" ] ||
    fail "libtovrick-dev depends on '$(dpkg-deb -f "$dev" Depends)'"
if [ $filter_built = yes ]; then
    nbdkit_version=$(pkg-config --modversion nbdkit)
    dpkg-deb -f "$filter" Depends | grep -Eq "^nbdkit \(>= $nbdkit_version\), nbdkit \(<< [0-9.]+~\), libc6 \(>= [0-9.]+\)$" ||
        fail "nbdkit-tovrick-filter depends on '$(dpkg-deb -f "$filter" Depends)'"
fi
for deb in "${debs[@]}"; do
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    [[ $maintainer =~ ^[^\<]+\ \<[^@\ ]+@[^\ ]+\>$ && $maintainer != *.invalid\> ]] ||
        fail "$(basename "$deb"): maintainer '$maintainer'"
done
echo "packages: $(cd "$work/deb" && echo *.deb)"

# lintian: errors fail; what else it says is printed.
lintian --fail-on error "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "${debs[@]}" >/dev/null 2>&1 || fail "lintian reports errors"
echo "lintian: no errors"

# Into a scratch root whose dpkg database holds, as installed, the host's
# packages ours depend on.
root=$work/root
if [ "$(id -u)" -eq 0 ]; then
    admin=$root/var/lib/dpkg
    mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
    touch "$admin/available"
    ours=" libtovrick0.9 libtovrick-dev nbdkit-tovrick-filter "
    depends=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
        tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/' | sort -u)
    for package in $depends; do
        [[ $ours == *" $package "* ]] || { dpkg-query -s "$package" && echo; } >>"$admin/status"
    done
    dpkg --root="$root" -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
    installed=$(dpkg --root="$root" -l | awk '$1 == "ii" { print $2 }' | grep -E 'tovrick' | sort | xargs)
    echo "dpkg -i into a scratch root: $installed"
    [ "$(wc -w <<<"$installed")" -eq $expected ] || fail "dpkg installed '$installed'"
else
    for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
    echo "dpkg -i skipped (it needs root): the packages are unpacked with dpkg -x"
fi

# Programs build against the installed packages: pkg-config (its paths
# moved into the scratch root by its sysroot) and the CMake package.
pcdir=$root/usr/lib/$multiarch/pkgconfig
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags --libs tovrick | xargs)
[ "$flags" = "-I$root/usr/include -L$root/usr/lib/$multiarch -ltovrick" ] || fail "pkg-config says '$flags'"
"$cc" -std=c99 -Wall -Werror "$program" $flags -o "$work/deb-pkgconfig"
LD_LIBRARY_PATH=$root/usr/lib/$multiarch "$work/deb-pkgconfig"
cmake -S "$source/tests/consumers/find_package" -B "$work/deb-fp" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/deb-fp" >/dev/null
"$work/deb-fp/consumer"
# The runtime package alone runs them.
dpkg -x "$runtime" "$work/runtime-only"
LD_LIBRARY_PATH=$work/runtime-only/usr/lib/$multiarch "$work/deb-pkgconfig"

if [ $filter_built = yes ]; then
    # Where nbdkit looks for --filter=tovrick, inside the scratch root.
    loaded=$root$(pkg-config --variable=filterdir nbdkit)/nbdkit-tovrick-filter.so
    [ -e "$loaded" ] || fail "the filter is not in nbdkit's filter directory"
    nbdkit --filter="$loaded" null --help | grep -q '^tovrick-size=' || fail "nbdkit does not load the filter"
    MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/nbdkit-tovrick-filter.1.gz" \
        >"$work/man.txt" 2>"$work/man.err"
    [ ! -s "$work/man.err" ] && grep -q 'nbdkit-tovrick-filter' "$work/man.txt" ||
        fail "man -l does not render the page: $(cat "$work/man.err")"
    echo "nbdkit loads the installed filter, man renders its page"
fi

if [ "$(id -u)" -eq 0 ]; then
    dpkg --root="$root" --purge libtovrick-dev nbdkit-tovrick-filter libtovrick0.9 >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
    left=$(find "$root" -path "$root/var" -prune -o ! -type d -print | head -5)
    [ -z "$left" ] || fail "dpkg --purge left: $left"
    echo "dpkg --purge removes them all"
fi
echo "the Debian packages install and build"
