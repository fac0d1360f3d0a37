#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tovrick nbdkit filter's engine seen from real NBD clients: fills and
# write-backs racing writers and zeroes, and readahead at the end of the
# export.
#
#   nbd_engine_test.sh FILTER CASE [FILTER-PARAMETER...]
#
# Each case runs its own nbdkit over the `file` plugin (see nbd_server.sh);
# where it counts what reaches the plugin, nbdkit's log filter sits below
# the cache and logs every plugin call.  The libnbd clients are
# nbd_clients.py, run by TOVRICK_PYTHON (a Python that imports nbd;
# default /usr/bin/python3).
set -euo pipefail

filter=$1
case_name=$2
shift 2
extra=("$@")

here=$(dirname "${BASH_SOURCE[0]}")
source "$here/nbd_server.sh"

python=${TOVRICK_PYTHON:-/usr/bin/python3}
"$python" -c 'import nbd' 2>/dev/null ||
    fail "$python cannot import nbd (libnbd's Python binding, Debian's python3-libnbd)"
clients() { # clients COMMAND ARG...: nbd_clients.py, whose failure fails the case
    "$python" "$here/nbd_clients.py" "$@" || fail "nbd_clients.py $1"
}
plugin_log=$dir/plugin.log

# Four clients, eight requests in flight each, reading and writing 512 B
# to 1 MiB over an image eight times the cache, every read checked against
# the last acknowledged write; then the file is checked after exit.
case_race_clients() {
    random_file "$image" $((8 * MiB))
    cp "$image" "$dir/initial"
    start_server
    clients race "$uri" "$dir/initial" $((8 * MiB)) "$expected" --clients 4 --depth 8 --ops 30000
    stop_server
    same_file "$image" "$expected" "backing file after flush and exit"
}

# The same race with zero requests among the writes (whole blocks and
# parts of blocks; half may trim, half carry NBD's no-hole flag) over a
# cache 1/16 of the image, so that write-backs of the blocks being zeroed
# are always under way.
case_race_zeroes() {
    random_file "$image" $((4 * MiB))
    cp "$image" "$dir/initial"
    start_server
    clients race "$uri" "$dir/initial" $((4 * MiB)) "$expected" --clients 4 --depth 8 \
        --ops 30000 --zero-share 0.4 --seed 4
    stop_server
    same_file "$image" "$expected" "backing file after flush and exit"
}

# fio's verification with request sizes from 512 B to 1 MiB, four jobs on
# disjoint 4 MiB regions, verifying while they write and again on the
# backing file after exit.
case_fio_verify_mixed() {
    local job=(--rw=randwrite --bssplit=512/15:1k/10:4k/25:16k/10:64k/15:256k/15:1m/10
               --size=4M --offset_increment=4M --numjobs=4 --verify=crc32c --verify_fatal=1
               --verify_backlog=64 --verify_state_save=0 --randrepeat=1 --group_reporting)
    truncate -s $((16 * MiB)) "$image"
    start_server
    fio --name=mixed --ioengine=nbd --uri="$uri" --iodepth=8 "${job[@]}" \
        >"$dir/fio.log" 2>&1 || { cat "$dir/fio.log" >&2; fail "fio through the cache"; }
    grep -E 'write: IOPS|err=' "$dir/fio.log" || true
    stop_server
    fio --name=mixed --ioengine=psync --filename="$image" --verify_only "${job[@]}" \
        >"$dir/fio.log" 2>&1 || { cat "$dir/fio.log" >&2; fail "fio on the backing file"; }
}

# 4 KiB sequential reads at queue depth 1 to the very end of an image whose
# size is a multiple of neither the block nor 1 MiB, one stream aligned
# and one not: the data is exact and the plugin never reads past its end.
case_readahead_past_end() {
    random_file "$image" $((5 * MiB + 3 * 4096 + 1234))
    start_server log logfile="$plugin_log"
    clients seqread "$uri" "$image" "$plugin_log" --request 4K --start 0 --start 1000
    stop_server
}

"case_$case_name"
echo "passed: $case_name ${extra[*]}"
