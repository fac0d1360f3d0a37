#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, from Debian's packages, whatever the test command needs and this
# machine lacks.  Does nothing when everything is present; as a user other
# than root it names what is missing and fails.
set -euo pipefail

missing=()
need() { # need PACKAGE CHECK-COMMAND...
    local pkg=$1
    shift
    "$@" >/dev/null 2>&1 || missing+=("$pkg")
}
compiles() { # compiles COMPILER FLAGS... : a trivial C++ program builds
    echo 'int main() { return 0; }' | "$@" -x c++ - -o /dev/null
}

need cmake command -v cmake
need make command -v make
need g++ command -v g++
need libgtest-dev test -e /usr/src/googletest/CMakeLists.txt
need clang command -v clang++
need libclang-rt-14-dev compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
need valgrind command -v valgrind
need binutils command -v nm
need pkg-config command -v pkg-config
need g++-multilib compiles g++ -m32
need gcc-multilib compiles g++ -m32
# The nbdkit filter's tests: the server, its headers and real NBD clients.
need nbdkit command -v nbdkit
need nbdkit-plugin-dev pkg-config --exists nbdkit
need libnbd-bin command -v nbdcopy
need libnbd-bin command -v nbdinfo  # block status maps
need qemu-utils command -v qemu-io
need qemu-utils command -v qemu-img # block status maps and sparse copies
need fio command -v fio
# The engine's tests drive the filter with libnbd from Debian's Python.
need python3-libnbd /usr/bin/python3 -c 'import nbd'
# Release packaging: the filter's manual page (pod2man is perl's, gzip packs
# it), Debian packages with derived dependencies, and their checks.
need perl command -v pod2man
need gzip command -v gzip
need man-db command -v man
need dpkg-dev command -v dpkg-shlibdeps
need lintian command -v lintian

[ ${#missing[@]} -eq 0 ] && exit 0
packages=$(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: $packages(install them with: sudo apt-get install $packages)" >&2
    exit 1
fi
echo "installing: $packages"
export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $packages
