#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows nbdkit's cache filter losing writes in its bounded write-back
# configuration (cache=writeback cache-max-size=...), which reclaims dirty
# blocks, and the tovrick filter keeping them with the same RAM bound.
# qemu-img converts a random 32 MiB image onto an NBD export served over
# the file plugin, compares through the server, then the backing file is
# compared after the server exits.
#
#   bash bench/nbd/cache-filter-loss.sh [FILTER.so]
set -euo pipefail
given=${1:+$(realpath "$1")}  # before the cd, so a relative path means the caller's
cd "$(dirname "$0")/../.."
. bench/nbd/common.sh
build_filter "$given"

head -c 32M /dev/urandom >"$dir/source"

# try NAME FILTER-ARGUMENTS... -- FILTER-PARAMETERS...
try() {
    local name=$1 filters=() params=() compare
    shift
    while [ "$1" != -- ]; do filters+=("$1"); shift; done
    shift
    params=("$@")
    truncate -s 0 "$dir/disk"
    truncate -s 32M "$dir/disk"
    start_server "${filters[@]}" file "$dir/disk" "${params[@]}"
    qemu-img convert -n -f raw -O raw "$dir/source" "$uri" && echo "$name: qemu-img convert reported success"
    compare=$(qemu-img compare -f raw -F raw "$dir/source" "$uri" 2>&1 || true)
    echo "$name: qemu-img compare: $compare"
    stop_server
    echo "$name: bytes of the backing file that differ from the image after exit:" \
        "$(cmp -l "$dir/source" "$dir/disk" 2>/dev/null | wc -l)"
}

echo "nbdkit $(nbdkit --version | cut -d' ' -f2), qemu-img $(qemu-img --version | head -1 | cut -d' ' -f3)"
try "cache filter, cache=writeback cache-max-size=1M" --filter=cache -- cache=writeback cache-max-size=1M
try "tovrick filter, tovrick-size=1M" --filter="$filter" -- tovrick-size=1M
