#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tovrick nbdkit filter's engine seen from real NBD clients: fills and
# write-backs racing writers, background write-back and its failures, zero,
# a scan across a hot set, readahead at the end of the export, and the
# geometry the filter derives from tovrick-size.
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

cache_size() { # the tovrick-size parameter, in bytes
    local p
    for p in "${extra[@]}"; do
        [[ $p == tovrick-size=* ]] && numfmt --from=iec "${p#tovrick-size=}" && return
    done
    fail "no tovrick-size parameter"
}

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

# Fast zero is offered exactly when the plugin offers it, and when offered
# it either zeroes or fails with ENOTSUP, never anything else.
case_fast_zero_offered() {
    local stack want got
    truncate -s $MiB "$image"
    while read -r stack; do
        # shellcheck disable=SC2086 # the stack is words
        want=$(nbdkit -U - $stack --run 'nbdinfo --json "$uri"' | grep -o '"can_fast_zero": [a-z]*')
        # shellcheck disable=SC2086
        got=$("${nbdkit[@]}" -U - --filter="$filter" $stack "${extra[@]}" \
            --run 'nbdinfo --json "$uri"' | grep -o '"can_fast_zero": [a-z]*')
        echo "$stack: plugin $want, through the cache $got"
        [ "$got" = "$want" ] || fail "$stack: the plugin has $want, the cache offers $got"
        if [ "$got" = '"can_fast_zero": true' ]; then
            # shellcheck disable=SC2086
            "${nbdkit[@]}" -U - --filter="$filter" $stack "${extra[@]}" \
                --run "'$python' '$here/nbd_clients.py' fastzero \"\$uri\"" ||
                fail "$stack: a fast zero went wrong"
        fi
    done <<EOF
file $image
memory 1M
null 1M
--filter=nozero memory 1M zeromode=plugin fastzeromode=none
EOF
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

# Three quarters of the cache made dirty, above a high-water mark of a
# quarter: with the client connected and no flush, the write-back thread
# alone brings at least half the cache's worth into the file.
case_background_writeback() {
    random_file "$image" $((4 * MiB))
    start_server
    clients background "$uri" "$image" --offset 1M --length 768K --need 512K
    stop_server
}

# The same in a cache above 1 MiB, written in order so that a round of the
# write-back thread finds more consecutive dirty blocks than its staging
# area holds: it writes them in runs that fit, as the log filter shows.
case_background_runs() {
    random_file "$image" $((24 * MiB))
    start_server log logfile="$plugin_log"
    clients background "$uri" "$image" --offset 1M --length 6M --need 2M --in-order \
        --plugin-log "$plugin_log"
    stop_server
}

# The plugin's writes fail (the error filter, below the cache, switched by
# a file) while half the cache is dirty, above the high-water mark: the
# write-back thread tries and fails, the next flush fails, the data still
# reads back; once the fault is gone a flush succeeds and nothing is lost.
case_writeback_errors() {
    random_file "$image" $((4 * MiB))
    touch "$dir/writes-fail"
    start_server error error-pwrite=EIO error-pwrite-rate=100% \
        error-pwrite-file="$dir/writes-fail" error-zero=EIO error-zero-rate=100% \
        error-zero-file="$dir/writes-fail"
    clients background "$uri" "$image" --offset 1M --length 512K \
        --error-file "$dir/writes-fail" --nbdkit-log "$dir/nbdkit.log"
    stop_server
    "$python" -c 'import random, sys; sys.stdout.buffer.write(random.Random(19).randbytes(512 << 10))' \
        >"$dir/data"
    cmp -s <(tail -c +$((MiB + 1)) "$image" | head -c $((512 * 1024))) "$dir/data" ||
        fail "backing file after exit lacks the data written while write-backs failed"
}

# A hot set of 1 MiB read three times, a sequential read in 1 MiB requests
# of an image eight times the cache, the hot set again: the plugin may
# read at most 5% more of the hot blocks after the scan than before it.
case_scan_keeps_hot_set() {
    random_file "$image" $((32 * MiB))
    start_server log logfile="$plugin_log"
    clients scan "$uri" $((32 * MiB)) "$plugin_log" --hot 1M --passes 3
    stop_server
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

# Sequential reads reach the plugin in runs: 1 MiB requests in at most four
# plugin reads per MiB; 4 KiB requests at queue depth 1, with readahead, in
# at most one plugin read per four requests.
case_reads_in_runs() {
    random_file "$image" $((16 * MiB))
    start_server log logfile="$plugin_log"
    clients seqread "$uri" "$image" "$plugin_log" --request 1M --max-plugin-reads 64
    stop_server
    start_server log logfile="$plugin_log"
    clients seqread "$uri" "$image" "$plugin_log" --request 4K --max-plugin-reads 1024
    stop_server
}

# Whole blocks over exactly the cache's size, written in shuffled order
# with no write-back threshold below 100%, all fit: the plugin sees no
# write and no read until one block more makes room (one run) and the
# flush: each block once, in runs no longer than the staging areas (a cache
# above 1 MiB has more consecutive dirty blocks than they hold).
case_fits_without_writeback() {
    random_file "$image" $((8 * MiB))
    start_server log logfile="$plugin_log"
    clients fit "$uri" "$(cache_size)" "$plugin_log"
    stop_server
}

# What the cache uses for a given tovrick-size: the -v line, and a line
# without -v when it uses less than 15/16 of what was asked.  A request
# beyond the cap of 2^24 blocks may fail to allocate; it must still say
# what it would use, and nbdkit must not crash.
case_geometry() {
    local params uses line start v status
    truncate -s $MiB "$image"
    while IFS='|' read -r params uses line start; do
        for v in "" -v; do
            status=0
            (
                # A cache beyond this machine's memory must fail to
                # allocate, never be touched.
                if [ -z "${TOVRICK_NBDKIT_PRELOAD:-}" ]; then
                    ulimit -v $((16 << 20))
                fi
                export ASAN_OPTIONS=${ASAN_OPTIONS:-}:allocator_may_return_null=1:hard_rss_limit_mb=2048
                # shellcheck disable=SC2086 # $v and $params are words
                timeout 30 "${nbdkit[@]}" $v -U "$sock" --filter="$filter" file "$image" \
                    $params --run true
            ) >"$dir/out" 2>&1 || status=$?
            rm -f "$sock"
            if [ "$status" -ne 0 ]; then
                [ "$start" = may-fail ] && [ "$status" -eq 1 ] &&
                    grep -q 'cannot create the cache' "$dir/out" ||
                    fail "$params: nbdkit exited with $status: $(cat "$dir/out")"
            fi
            if [ -z "$v" ] && [ "$uses" = - ]; then
                ! grep -q 'tovrick-size=.* uses' "$dir/out" ||
                    fail "$params: uses all it was given, yet says: $(cat "$dir/out")"
            elif [ -z "$v" ]; then
                grep -q -- "$uses" "$dir/out" ||
                    fail "$params: expected '$uses' without -v, got: $(cat "$dir/out")"
            elif [ "$status" -eq 0 ]; then
                grep -q "tovrick: $line" "$dir/out" ||
                    fail "$params: expected 'tovrick: $line', got: $(grep 'sets x' "$dir/out")"
            fi
        done
        echo "$params: $(grep -o 'tovrick: [0-9]* sets[^,]*' "$dir/out" || echo 'no cache'); $uses"
    done <<'EOF'
tovrick-size=64M|-|2048 sets x 8 ways of 4096 bytes = 67108864 bytes of cache|starts
tovrick-size=24M|-|512 sets x 12 ways of 4096 bytes = 25165824 bytes of cache|starts
tovrick-size=64M tovrick-ways=3|tovrick-size=64M uses 50331648 bytes|4096 sets x 3 ways of 4096 bytes = 50331648 bytes of cache|starts
tovrick-size=1T|tovrick-size=1T uses 68719476736 bytes|65536 sets x 256 ways of 4096 bytes = 68719476736 bytes of cache|may-fail
EOF
}

# What each reply promises is in the plugin's file when it comes (see
# durable in nbd_clients.py), over an image whose size is no multiple of the
# block: nbdkit's log filter below the cache shows the plugin's flush after
# the writes, and the error filter below it fails the plugin's writes, or
# its trims, on demand.  Writeback or writethrough mode: the parameters say.
# durable_over [FILTER...]: with those filters between the error filter and
# the plugin.
durable_over() {
    local mode=()
    [[ " ${extra[*]} " == *" tovrick-mode=writethrough "* ]] && mode=(--writethrough)
    random_file "$image" $((MiB + 1234))
    serve --filter=log --filter=error "$@" file "$image" logfile="$plugin_log" error-pwrite=EIO \
        error-pwrite-rate=100% error-pwrite-file="$dir/writes-fail" error-trim=EIO \
        error-trim-rate=100% error-trim-file="$dir/trims-fail"
    clients durable "$uri" "$image" "$plugin_log" --error-file "$dir/writes-fail" \
        --trim-error-file "$dir/trims-fail" "${mode[@]}"
    stop_server
}

case_durable() { durable_over; }

# The same over a plugin without FUA (nbdkit's fua filter offers none by
# default): the blocks of an FUA write reach the plugin as plain writes,
# and the plugin's flush follows them before the reply.
case_durable_plugin_without_fua() { durable_over --filter=fua; }

# Trim through the cache leaves the export and the file as trims of the
# whole blocks of each range straight to the plugin do: those blocks go,
# dirty, clean or not cached; the bytes around them keep their data (trim
# is a hint), and no dirty block a trim dropped comes back at the flush.
case_trim() {
    random_file "$image" $MiB
    cp "$image" "$expected"
    timeout 60 nbdkit -U - file "$expected" \
        --run "'$python' '$here/nbd_clients.py' trim --whole-blocks \"\$uri\" '$dir/want'" ||
        fail "the trims straight to the plugin"
    cmp -s <(tail -c +$((3 * 4096 + 1)) "$dir/want" | head -c $((2 * 4096))) \
        <(head -c $((2 * 4096)) /dev/zero) || {
        echo "the file plugin does not trim on this file system: nothing to compare"
        return 0
    }
    start_server
    clients trim "$uri" "$dir/got"
    stop_server
    same_file "$dir/got" "$dir/want" "what the export reads as after the trims"
    same_file "$image" "$expected" "backing file after the trims"
}

# An FUA trim is durable when acknowledged, whatever FUA the plugin has:
# nbdkit's fua filter below the cache passes the file plugin's own FUA,
# emulates it with flushes, or offers none (its default: nbdkit 1.32
# refuses the word), while the plugin still flushes.
case_fua_trim() {
    local mode
    truncate -s $MiB "$image"
    for mode in fuamode=pass fuamode=emulate ""; do
        # shellcheck disable=SC2086 # no word at all for the default
        serve --filter=log --filter=fua file "$image" logfile="$plugin_log" $mode
        echo -n "plugin FUA ${mode:-none}: "
        clients fuatrim "$uri" "$plugin_log"
        stop_server
    done
}

"case_$case_name"
echo "passed: $case_name ${extra[*]}"
