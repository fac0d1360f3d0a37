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

use_clients nbd_clients.py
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

# The race with flushes among the requests, over a plugin slowed down so
# that write-backs are in flight as they arrive: whenever a flush returns,
# the plugin's file, read directly, holds every write acknowledged before
# it was sent (or, byte by byte, a write to that extent issued since), and
# whenever an FUA write returns, its bytes.
case_race_flushes() {
    random_file "$image" $((2 * MiB))
    cp "$image" "$dir/initial"
    start_server delay delay-write=2ms
    clients race "$uri" "$dir/initial" $((2 * MiB)) "$expected" --clients 4 --depth 8 \
        --ops 6000 --flush-share 0.1 --zero-share 0.2 --seed 7 --image "$image"
    stop_server
    same_file "$image" "$expected" "backing file after flush and exit"
}

# A slow plugin that keeps working while the cache's nbdkit shuts down: a
# second nbdkit serving $image through the delay filter, which the cache
# reaches with the nbd plugin (the delay filter under the cache itself
# fails every write once its server is told to stop).  Sets slow_plugin.
start_slow_plugin() { # start_slow_plugin DELAY
    nbdkit -f --exit-with-parent -U "$dir/slow.sock" --filter=delay file "$image" \
        delay-write="$1" 2>"$dir/slow.log" &
    slow=$!
    for _ in $(seq 100); do
        [ -S "$dir/slow.sock" ] && break
        sleep 0.1
    done
    [ -S "$dir/slow.sock" ] || fail "the slow plugin's nbdkit did not listen within 10 s"
    slow_plugin=(nbd socket="$dir/slow.sock")
}

# The race over a slow plugin, ended with writes and a flush, and while
# its write-back is in flight, writes it does not cover, acknowledged;
# then every client disconnects: the file holds every acknowledged write
# when the log shows them all gone (disconnect), or once nbdkit, sent
# SIGTERM just before they go, exited with status 0 (sigterm).
race_ends_in_flight() { # race_ends_in_flight disconnect|sigterm
    local race=(race "$uri" "$dir/initial" $((4 * MiB)) "$expected" --clients 4 --depth 8
                --ops 1500 --flush-share 0.02 --seed 11 --image "$image" --end "$1"
                --plugin-log "$plugin_log") client
    random_file "$image" $((4 * MiB))
    cp "$image" "$dir/initial"
    start_slow_plugin 20ms
    serve --filter=log "${slow_plugin[@]}" logfile="$plugin_log"
    if [ "$1" = disconnect ]; then
        clients "${race[@]}"
        stop_server
    else
        "$python" "$here/nbd_clients.py" "${race[@]}" --server-pid "$server" \
            --stopped "$dir/stopped" &
        client=$!
        for _ in $(seq 900); do
            if ! kill -0 "$client" 2>/dev/null || ! kill -0 "$server" 2>/dev/null; then
                break
            fi
            sleep 0.1
        done
        kill -0 "$server" 2>/dev/null && { wait "$client"; fail "nbd_clients.py race"; }
        server_exits
        touch "$dir/stopped"
        wait "$client" || fail "nbd_clients.py race, after nbdkit exited"
    fi
    kill "$slow"
}

case_disconnect_in_flight() { race_ends_in_flight disconnect; }
case_sigterm_in_flight() { race_ends_in_flight sigterm; }

# Fast zero and block status are offered exactly when the plugin offers
# them (nbdkit answers block status itself, all data, for a plugin without
# it: the maps must agree), and cache (prefetch) requests always: a fast
# zero either zeroes or fails with ENOTSUP, never anything else, and a
# prefetched block is read from the cache afterwards, not from the plugin.
case_capabilities_offered() {
    local stack want got ask='nbdinfo --json "$uri" | grep -oE "\"can_(fast_zero|cache)\": [a-z]*"
                              nbdinfo --map "$uri"'
    truncate -s $MiB "$image"
    while read -r stack; do
        # shellcheck disable=SC2086 # the stack is words
        want=$(nbdkit -U - $stack --run "$ask" | tr -s ' \n\t' ' ')
        # shellcheck disable=SC2086
        got=$("${nbdkit[@]}" -U - --filter="$filter" $stack "${extra[@]}" --run "$ask" |
            tr -s ' \n\t' ' ')
        echo "$stack: plugin $want; through the cache $got"
        [[ $got == *'"can_cache": true'* ]] || fail "$stack: the cache offers no cache requests"
        [ "$(sed 's/"can_cache": [a-z]* //' <<<"$got")" = "$(sed 's/"can_cache": [a-z]* //' <<<"$want")" ] ||
            fail "$stack: the plugin offers $want, the cache $got"
        if [[ $got == *'"can_fast_zero": true'* ]]; then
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
--filter=noextents memory 1M
EOF
    start_server log logfile="$plugin_log"
    nbdsh -u "$uri" -c 'h.cache(65536, 131072)' -c 'h.pread(65536, 131072)' ||
        fail "a cache request and a read after it"
    stop_server
    grep -q 'Read id=.* offset=0x20000 count=0x10000 ' "$plugin_log" &&
        [ "$(grep -c ' Read id=' "$plugin_log")" -eq 1 ] ||
        fail "the prefetched blocks were not read once, by the cache request: $(grep ' Read ' "$plugin_log")"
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
case_durable() {
    local mode=()
    [[ " ${extra[*]} " == *" tovrick-mode=writethrough "* ]] && mode=(--writethrough)
    random_file "$image" $((MiB + 1234))
    serve --filter=log --filter=error file "$image" logfile="$plugin_log" error-pwrite=EIO \
        error-pwrite-rate=100% error-pwrite-file="$dir/writes-fail" error-trim=EIO \
        error-trim-rate=100% error-trim-file="$dir/trims-fail"
    clients durable "$uri" "$image" "$plugin_log" --error-file "$dir/writes-fail" \
        --trim-error-file "$dir/trims-fail" "${mode[@]}"
    stop_server
}

# The plugin's writes fail at random (the error filter: half of them,
# while a file exists) during one flush of many runs of dirty blocks,
# written in parallel to a plugin slowed down: that flush fails, the next
# writes exactly the runs that failed, and the file holds every write.  No
# background write-back (tovrick-dirty-high=0) writes anything between.
case_failing_flush() {
    random_file "$image" $((2 * MiB))
    serve --filter=log --filter=error --filter=delay file "$image" logfile="$plugin_log" \
        error-pwrite=EIO error-pwrite-rate=50% error-pwrite-file="$dir/writes-fail" \
        delay-write=50ms
    clients failing_flush "$uri" "$image" "$plugin_log" --error-file "$dir/writes-fail"
    stop_server
}

# A block written again while its write-back (a flush's, an FUA write's)
# is held in a plugin slowed down to 100 ms a write: the plugin writes it
# twice, the second write after the first returned, and keeps the newer.
case_rewrite_in_flight() {
    random_file "$image" "$MiB"
    serve --filter=log --filter=delay file "$image" logfile="$plugin_log" delay-write=100ms
    clients rewrite_in_flight "$uri" "$image" "$plugin_log"
    stop_server
}

# FUA writes of one to three runs of blocks (in writethrough mode plain
# ones too) beside dirty blocks, over the error filter: one plugin write
# per run, each with the plugin's FUA or, over a plugin without it (the
# fua filter by default: fua_runs_flushed), followed by a flush; while
# the plugin's writes fail each such request fails; nothing acknowledged
# is lost.  Needs tovrick-sequential-cutoff=0, so that no request bypasses.
fua_runs() { # fua_runs [without-plugin-fua]
    local options=() stack=(file "$image")
    if [ "${1:-}" = without-plugin-fua ]; then
        options+=(--no-plugin-fua)
        stack=(--filter=fua file "$image") # its default: no FUA offered
    fi
    [[ " ${extra[*]} " == *" tovrick-mode=writethrough "* ]] && options+=(--writethrough)
    random_file "$image" $((8 * MiB))
    serve --filter=log --filter=error "${stack[@]}" logfile="$plugin_log" error-pwrite=EIO \
        error-pwrite-rate=100% error-pwrite-file="$dir/writes-fail"
    clients fua_runs "$uri" "$image" "$plugin_log" --error-file "$dir/writes-fail" \
        "${options[@]}"
    stop_server
}

case_fua_runs() { fua_runs; }
case_fua_runs_flushed() { fua_runs without-plugin-fua; }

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

# Block status while blocks written into holes are dirty, being written
# back (by the background thread, above a quarter of the cache, and by
# flushes) or in the plugin: after each write, every block written so far
# is data in a map of the whole export from another connection.  Dozens of
# scattered dirty blocks make replies that cover less than asked.
case_map_while_writing_back() {
    truncate -s $((16 * MiB)) "$image"
    start_server
    clients mapwrites "$uri" --writes 400
    stop_server
}

# The statistics file (rewritten every second), read over and over while a
# client sends every kind of request: never half-written, counters never
# going down; after exit its last version counts the same plugin calls and
# bytes as nbdkit's stats filter placed under the cache, and no temporary
# file is left beside it.
case_statsfile() {
    random_file "$image" $((8 * MiB))
    start_server stats statsfile="$dir/nbdkit-stats" tovrick-statsfile="$dir/stats.jsonl" \
        tovrick-stats-interval=1
    clients statsfile "$uri" "$dir/stats.jsonl" --seconds 4
    stop_server
    clients statsmatch "$dir/stats.jsonl" "$dir/nbdkit-stats"
    [ "$(ls "$dir" | grep -c 'stats.jsonl')" -eq 1 ] || fail "files left: $(ls "$dir")"
}

# tovrick-exports=all over the file plugin's dir=: three files of three
# sizes (none a whole number of blocks), each an export, raced at once by
# three connections each (the race of race_clients, one model per export)
# through a cache 1/24 of them.  Each file must hold exactly its own
# export's writes after the clients' flushes, with the server running, and
# again after shutdown; the export list is the plugin's, each export has
# its own size (block status too), a name the plugin lacks is refused with
# the plugin's reason; the statistics file lists each export, and its plugin calls,
# summed, are the stats filter's under the cache.
case_several_exports() {
    local name size sizes=(a:$((MiB + 1234)) b:$((2 * MiB)) c:$((3 * MiB - 5000))) pids=()
    mkdir "$dir/exports"
    for name in "${sizes[@]}"; do
        random_file "$dir/exports/${name%:*}" "${name#*:}"
        cp "$dir/exports/${name%:*}" "$dir/${name%:*}.initial"
    done
    serve --filter=stats file dir="$dir/exports" statsfile="$dir/nbdkit-stats" \
        tovrick-exports=all tovrick-statsfile="$dir/stats.jsonl"
    [ "$(nbdinfo --list "$uri" | grep '^export=' | sort | tr '\n' ' ')" = \
        'export="a": export="b": export="c": ' ] ||
        fail "exports listed: $(nbdinfo --list "$uri" 2>&1 | grep '^export=' | tr '\n' ' ')"
    for name in "${sizes[@]}"; do
        size=$(nbdinfo --size "nbd+unix:///${name%:*}?socket=$sock")
        [ "$size" = "${name#*:}" ] || fail "export ${name%:*}: size $size, not ${name#*:}"
        "$python" "$here/nbd_clients.py" race "nbd+unix:///${name%:*}?socket=$sock" \
            "$dir/${name%:*}.initial" "${name#*:}" "$dir/${name%:*}.expected" --clients 3 \
            --depth 8 --ops 6000 --zero-share 0.2 --seed "${#pids[@]}" >"$dir/race.${name%:*}" 2>&1 &
        pids+=($!)
    done
    for name in 0 1 2; do
        wait "${pids[$name]}" || { cat "$dir"/race.* >&2; fail "the race on export ${sizes[$name]%:*}"; }
    done
    cat "$dir"/race.*
    for name in "${sizes[@]}"; do
        same_file "$dir/exports/${name%:*}" "$dir/${name%:*}.expected" \
            "file ${name%:*} after the clients' flushes"
        size=$(nbdinfo --map "nbd+unix:///${name%:*}?socket=$sock" | awk '{ n += $2 } END { print n }')
        [ "$size" = "${name#*:}" ] || fail "export ${name%:*}: block status covers $size bytes"
    done
    # The file plugin's refusal calls strerror, after which nbdkit with a
    # sanitizer runtime preloaded hangs at exit (see nbd_server.sh).
    if [ -z "${TOVRICK_NBDKIT_PRELOAD:-}" ]; then
        if nbdinfo --size "nbd+unix:///nosuch?socket=$sock" >"$dir/client.log" 2>&1; then
            fail "export nosuch, which the plugin lacks, was served"
        fi
        grep -q 'No such file or directory' "$dir/client.log" ||
            fail "export nosuch refused without the plugin's reason: $(cat "$dir/client.log")"
    fi
    stop_server
    for name in a b c; do
        same_file "$dir/exports/$name" "$dir/$name.expected" "file $name after shutdown"
    done
    clients statsmatch "$dir/stats.jsonl" "$dir/nbdkit-stats" --exports a,b,c
}

"case_$case_name"
echo "passed: $case_name ${extra[*]}"
