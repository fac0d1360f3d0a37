#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Copies of a sparse image out of three kinds of server over the same slow
# backend (nbdkit's file plugin behind its delay filter, 1 ms a read and a
# block status request): no cache, nbdkit's cache filter, and the tovrick
# filter.  The image is 1 GiB holding 32 MiB of data, hole-data-hole; a
# client that reads block status copies the data and skips the holes.
# One interleaved run: each client against each server in turn, on a fresh
# server, three rounds; the table gives the median time, its ratio to no
# cache (the goal for the tovrick filter with qemu-img: at most 1.2), and
# what reached the plugin, counted by nbdkit's log filter placed directly
# above the delay filter, below any cache.  Every copy is compared with the image.
#
#   bash bench/nbd/sparse.sh [FILTER.so]        (about a minute)
set -euo pipefail
given=${1:+$(realpath "$1")}  # before the cd, so a relative path means the caller's
cd "$(dirname "$0")/../.."
. bench/nbd/common.sh
build_filter "$given"

delay=1ms
rounds=3
log=$dir/plugin.log
image=$dir/image
servers=(none cache tovrick)
clients=(qemu-img nbdcopy)

truncate -s 1G "$image"
dd if=/dev/urandom of="$image" bs=1M seek=512 count=32 conv=notrunc status=none

# server_args NAME: sets $args to the nbdkit arguments of server NAME.
server_args() {
    local cache=()
    case $1 in
    none) ;;
    cache) cache=(--filter=cache) ;;
    tovrick) cache=("--filter=$filter") ;;
    esac
    args=("${cache[@]}" --filter=log --filter=delay file "$image" "delay-read=$delay"
          "delay-extents=$delay" "logfile=$log")
}

# copy CLIENT: copies the export to $dir/out.
copy() {
    rm -f "$dir/out"
    case $1 in
    qemu-img) qemu-img convert -f raw -O raw "$uri" "$dir/out" ;;
    nbdcopy) nbdcopy "$uri" "$dir/out" ;;
    esac
}

# plugin_calls: "reads MiB-read extents" from the log filter's file.
plugin_calls() {
    local reads=0 bytes=0 count
    for count in $(grep -ao ' Read id=[0-9]* offset=0x[0-9a-f]* count=0x[0-9a-f]*' "$log" |
                   sed 's/.*count=//'); do
        reads=$((reads + 1))
        bytes=$((bytes + count))
    done
    echo "$reads $((bytes >> 20)) $(grep -ac ' Extents id=' "$log")"
}

echo "CPU: $(cpu_model)"
echo "nbdkit $(nbdkit --version | cut -d' ' -f2), qemu-img $(qemu-img --version | head -1 | cut -d' ' -f3), $(nbdcopy --version | head -1)"
echo "Image: 1 GiB, 32 MiB of data at 512 MiB (\$DIR/image); servers (each copy on a fresh one):"
for s in "${servers[@]}"; do
    server_args "$s"
    echo "- $s: \`nbdkit -f --exit-with-parent -U \$DIR/sock ${args[*]}\`" | sed "s|$dir|\$DIR|g"
done
echo "Clients: \`qemu-img convert -f raw -O raw \$URI \$DIR/out\`, \`nbdcopy \$URI \$DIR/out\`"
echo

declare -A times calls
for round in $(seq "$rounds"); do
    for c in "${clients[@]}"; do
        for s in "${servers[@]}"; do
            server_args "$s"
            : >"$log"
            start_server "${args[@]}"
            t0=$(date +%s%N)
            copy "$c"
            t1=$(date +%s%N)
            stop_server
            cmp -s "$dir/out" "$image" || { echo "$c through $s: the copy differs" >&2; exit 1; }
            times[$c,$s]="${times[$c,$s]:-} $(((t1 - t0) / 1000000))"
            calls[$c,$s]=$(plugin_calls)
        done
    done
    echo "round $round done" >&2
done

median() { tr ' ' '\n' | grep . | sort -n | sed -n "$(((rounds + 1) / 2))p"; }
echo "| client | server | median s | x no cache | plugin reads | MiB read | block status calls |"
echo "|---|---|---|---|---|---|---|"
for c in "${clients[@]}"; do
    base=$(median <<<"${times[$c,none]}")
    for s in "${servers[@]}"; do
        ms=$(median <<<"${times[$c,$s]}")
        read -r reads mib extents <<<"${calls[$c,$s]}"
        printf '| %s | %s | %d.%03d | %s | %d | %d | %d |\n' "$c" "$s" $((ms / 1000)) $((ms % 1000)) \
            "$(awk -v a="$ms" -v b="$base" 'BEGIN { printf "%.2f", a / b }')" "$reads" "$mib" "$extents"
    done
done
