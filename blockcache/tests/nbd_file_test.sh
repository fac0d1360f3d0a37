#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tovrick nbdkit filter with its blocks in a cache file (tovrick-file),
# served to real clients: killed at random moments and restarted, shut down
# with a plugin that refuses writes, and given files it must refuse.
#
#   nbd_file_test.sh FILTER CASE [FILTER-PARAMETER...]
#
# Each case runs its own nbdkit over the `file` plugin (see nbd_server.sh);
# the clients are nbd_file_clients.py, run by TOVRICK_PYTHON (a Python that
# imports nbd; default /usr/bin/python3).  TOVRICK_CRASH_CYCLES sets how
# many kills the crash cases make (default 50, and half that with faults).
set -euo pipefail

filter=$1
case_name=$2
shift 2
extra=("$@")

here=$(dirname "${BASH_SOURCE[0]}")
source "$here/nbd_server.sh"

use_clients nbd_file_clients.py
cache=$dir/cache.img

# new_model IMAGE MODEL: a model of the export holding IMAGE's bytes.
new_model() {
    printf '{}\n' >"$2"
    cat "$1" >>"$2"
}

# serve_file [PARAMETER...]: the filter with the cache file, over the
# filters of `below` (--filter= arguments) and the file plugin serving
# $image.
below=()
serve_file() {
    serve "${below[@]}" file "$image" tovrick-file="$cache" "$@"
}

# kill_server: SIGKILL, and its end awaited.
kill_server() {
    kill -KILL "$server"
    wait "$server" 2>/dev/null || true
    server=
}

# crash_cycles CYCLES [PARAMETER...]: CYCLES times, a server (over
# `below`, with the PARAMETERs) is started on the cache file left by the
# last one, every byte is checked against the model of what was
# acknowledged, and racing writers run until the server is killed at a
# random moment.  Then a server without `below` checks once more and
# shuts down, writing everything back: the plugin's file must hold the
# last bytes the cache served.
crash_cycles() {
    local cycles=$1 k writers faults=("${below[@]}") answered durable
    local all_answered=0 durable_cycles=0
    shift
    random_file "$image" $((4 * MiB))
    new_model "$image" "$dir/model"
    for k in $(seq "$cycles"); do
        below=("${faults[@]}")
        serve_file tovrick-size=2M "$@"
        clients check "$uri" "$dir/model" >/dev/null
        "$python" "$clients_script" write "$uri" "$dir/model" --seed "$k" \
            >"$dir/writers.log" 2>&1 &
        writers=$!
        sleep "0.$((2 + RANDOM % 5))"
        kill_server
        wait "$writers" || { cat "$dir/writers.log" >&2; fail "cycle $k: the writers failed"; }
        read -r answered durable < <(sed -n \
            's/^write: [0-9]* writes (\([0-9]*\) answered), \([0-9]*\) durable points$/\1 \2/p' \
            "$dir/writers.log") || fail "cycle $k: no count of the writes: $(cat "$dir/writers.log")"
        all_answered=$((all_answered + answered))
        [ "$durable" -eq 0 ] || durable_cycles=$((durable_cycles + 1))
        grep -q 'dirty blocks restored\|made for' "$dir/nbdkit.log" ||
            fail "cycle $k: no word of the cache file at start"
    done
    below=()
    serve_file tovrick-size=2M
    grep -q 'restored after a crash' "$dir/nbdkit.log" || fail "the last start did not check the file"
    clients check "$uri" "$dir/model"
    stop_server
    tail -c $((4 * MiB)) "$dir/model" >"$expected"
    same_file "$image" "$expected" "the plugin's file after the last shutdown"
    # a run of kills before any flush answered would prove nothing
    [ $((durable_cycles * 2)) -ge "$cycles" ] ||
        fail "only $durable_cycles of $cycles cycles had a flush or FUA write answered"
    echo "$cycles kills under racing writers ($all_answered writes answered, $durable_cycles" \
         "cycles with a durable point): every acknowledged byte read back"
}

case_crash_cycles() {
    crash_cycles "${TOVRICK_CRASH_CYCLES:-50}"
}

# The same with a fifth of the plugin's writes failing under the cache:
# write-backs fail and stay dirty in the file, bypassing writes fail.
case_crash_cycles_faults() {
    below=(--filter=error)
    crash_cycles "$(( (${TOVRICK_CRASH_CYCLES:-50} + 1) / 2 ))" error-pwrite=EIO \
        error-pwrite-rate=20%
}

# The operator's case: the plugin sleeps (delay, with retry above it), and
# nbdkit refuses its writes once shutdown has begun.  4 MiB written in
# random order without a flush, then SIGTERM: nbdkit exits 0 saying the
# dirty blocks are pending in the file; after a restart every byte reads
# back, and once written back the plugin's file holds them.
case_operator_shutdown() {
    below=(--filter=retry --filter=delay)
    random_file "$image" $((16 * MiB))
    cp "$image" "$expected"
    serve_file delay-write=1
    "$python" - "$uri" "$expected" <<'EOF' || fail "the writes"
import nbd, random, sys
h = nbd.NBD()
h.connect_uri(sys.argv[1])
order = list(range(1024))
random.Random(5).shuffle(order)
with open(sys.argv[2], "r+b") as expected:
    for k in order:
        data = random.Random(k).randbytes(4096)
        h.pwrite(data, k * 4096)
        expected.seek(k * 4096)
        expected.write(data)
EOF
    stop_server 0
    grep -q 'dirty blocks are pending: they could not be written back at shutdown, are kept in' \
        "$dir/nbdkit.log" || fail "no pending blocks reported at shutdown"
    serve_file delay-write=1ms
    grep -q ' dirty blocks restored' "$dir/nbdkit.log" || fail "nothing restored"
    nbdcopy "$uri" "$dir/served" || fail "nbdcopy"
    same_file "$dir/served" "$expected" "the export after the restart"
    for _ in $(seq 100); do # the background write-back, started with the first client
        cmp -s "$image" "$expected" && break
        sleep 0.1
    done
    same_file "$image" "$expected" "the plugin's file 10 s after the restart"
    stop_server
    grep -E 'nbdkit: tovrick: ' "$dir/nbdkit.log" || true
}

# refused WHAT MESSAGE SERVER-ARGUMENT...: nbdkit with the filter refuses
# to start, with MESSAGE in its log and the cache file untouched; or, with
# `refused_at_connection`, accepts the file but serves no client.
refused_at_connection=
refused() {
    local what=$1 message=$2 before after
    shift 2
    before=$(md5sum <"$cache" 2>/dev/null || true)
    rm -f "$sock"
    if timeout 60 "${nbdkit[@]}" -U "$sock" --filter="$filter" "$@" --run 'nbdinfo --size "$uri"' \
        >"$dir/out" 2>&1; then
        fail "$what: served: $(cat "$dir/out")"
    fi
    grep -qF -- "$message" "$dir/out" || fail "$what: expected '$message', got: $(cat "$dir/out")"
    after=$(md5sum <"$cache" 2>/dev/null || true)
    [ -n "$refused_at_connection" ] || [ "$before" = "$after" ] ||
        fail "$what: the refused file changed"
    echo "refused, $what: $(grep -F -- "$message" "$dir/out" | head -1)"
}

# A cache file holding dirty blocks: made, written, its server killed.
dirty_cache() {
    rm -f "$cache"
    serve_file tovrick-size=2M
    nbdsh -u "$uri" -c 'h.pwrite(b"\x5a" * 65536, 1 << 20)' -c 'h.flush()' ||
        fail "writing the dirty blocks"
    kill_server
}

# Every file the filter must refuse, with a message naming the difference
# and the file untouched; and with tovrick-file-reset=true, formatted, the
# dirty blocks thrown away counted.
case_bad_files() {
    local size
    random_file "$image" $((4 * MiB))
    cp "$image" "$dir/other"
    dirty_cache
    refused "another cache size" "holds 512 blocks (64 sets x 8 ways), not 1024" \
        file "$image" tovrick-file="$cache" tovrick-size=4M
    refused "another block size" "was made for blocks of 4096 bytes, not 8192" \
        file "$image" tovrick-file="$cache" tovrick-size=2M tovrick-block-size=8K
    refused "another plugin" "belongs to another backing store: its identity is 'file=$image" \
        file "$dir/other" tovrick-file="$cache"
    refused "another identity given" "this one's 'disk 2'" \
        file "$image" tovrick-file="$cache" tovrick-file-id='disk 2'
    truncate -s $((8 * MiB)) "$image"
    refused_at_connection=1 refused "the plugin's size changed" \
        "was made for a backing store of 4194304 bytes; this one has 8388608" \
        file "$image" tovrick-file="$cache"
    grep -q '16 dirty blocks are pending' "$dir/out" || fail "the dirty blocks: $(cat "$dir/out")"
    truncate -s $((4 * MiB)) "$image"
    serve_file
    nbdsh -u "$uri" -c 'assert h.pread(65536, 1 << 20) == b"\x5a" * 65536' ||
        fail "the dirty blocks did not survive the refusal"
    kill_server
    size=$(stat -c %s "$cache")
    truncate -s $((size - 4096)) "$cache"
    refused "a truncated file" "is truncated: $((size - 4096)) bytes, its layout needs $size" \
        file "$image" tovrick-file="$cache"
    truncate -s "$size" "$cache"
    # This refusal calls strerror, after which nbdkit with a sanitizer
    # runtime preloaded hangs at exit (see nbd_server.sh).
    if [ -n "${TOVRICK_NBDKIT_PRELOAD:-}" ]; then
        echo "skipped: a file it cannot write (a sanitizer runtime is preloaded)"
    elif chattr +i "$cache" 2>/dev/null; then
        refused "a file it cannot write" "cannot be opened for writing" \
            file "$image" tovrick-file="$cache"
        chattr -i "$cache"
    else
        echo "skipped: a file it cannot write (chattr +i is not available here)"
    fi
    random_file "$cache" $((4 * MiB))
    refused "garbage" "is not a tovrick cache file" file "$image" tovrick-file="$cache"
    dirty_cache
    rm -f "$sock"
    timeout 60 "${nbdkit[@]}" -U "$sock" --filter="$filter" file "$image" tovrick-file="$cache" \
        tovrick-size=4M tovrick-file-reset=true --run 'nbdinfo --size "$uri"' >"$dir/out" 2>&1 ||
        fail "reset: $(cat "$dir/out")"
    grep -q "was reset: 16 dirty blocks it held were thrown away" "$dir/out" ||
        fail "reset: $(cat "$dir/out")"
    echo "reset: $(grep 'was reset' "$dir/out")"
}

# The disk under the cache file fills up (a tmpfs of 1M under a file for
# 4M of blocks): a write the file cannot take fails with ENOSPC, and every
# write flushed before reads back, before and after a restart.
case_disk_full() {
    local mnt=$dir/small
    mkdir "$mnt"
    if ! mount -t tmpfs -o size=1M tmpfs "$mnt" 2>/dev/null; then
        echo "skipped: mounting a small tmpfs needs root"
        return 0
    fi
    mounted=$mnt
    cache=$mnt/cache.img
    random_file "$image" $((8 * MiB))
    serve_file tovrick-size=4M tovrick-sequential-cutoff=0
    "$python" - "$uri" "$dir/kept" <<'EOF' || fail "the writes"
import errno, json, nbd, random, sys
h = nbd.NBD()
h.connect_uri(sys.argv[1])
kept, refused = [], 0
order = list(range(64))
random.Random(3).shuffle(order)
for k in order:
    try:
        h.pwrite(bytes([k + 1]) * 65536, k * 65536)
        h.flush()
        kept.append(k)
    except nbd.Error as e:
        assert e.errno == "ENOSPC", e
        refused += 1
assert refused > 0 and kept, (refused, kept)
for k in kept:
    assert h.pread(65536, k * 65536) == bytes([k + 1]) * 65536, k
json.dump(kept, open(sys.argv[2], "w"))
print("disk full: %d writes refused with ENOSPC, %d flushed and read back" % (refused, len(kept)))
EOF
    stop_server
    serve_file tovrick-size=4M
    "$python" - "$uri" "$dir/kept" <<'EOF' || fail "after the restart"
import json, nbd, sys
h = nbd.NBD()
h.connect_uri(sys.argv[1])
for k in json.load(open(sys.argv[2])):
    assert h.pread(65536, k * 65536) == bytes([k + 1]) * 65536, k
EOF
    stop_server
}

# A block device as the cache file (a loop device over a 64M file), sized
# from the device when tovrick-size is not given: it must fit, and what a
# flush acknowledged reads back after a SIGKILL and a restart.
case_block_device() {
    truncate -s $((64 * MiB)) "$dir/device"
    if ! loop_device=$(losetup -f --show "$dir/device" 2>/dev/null); then
        loop_device=
        echo "skipped: setting up a loop device needs root"
        return 0
    fi
    cache=$loop_device
    random_file "$image" $((8 * MiB))
    serve_file
    nbdsh -u "$uri" -c 'h.pwrite(b"\x5a" * 65536, 1 << 20)' -c 'h.flush()' ||
        fail "writing to the cache on $loop_device"
    kill_server
    grep -q "made for [0-9]* blocks" "$dir/nbdkit.log" || fail "the device: $(cat "$dir/nbdkit.log")"
    echo "block device: $(grep -o "made for .*" "$dir/nbdkit.log")"
    serve_file
    nbdsh -u "$uri" -c 'assert h.pread(65536, 1 << 20) == b"\x5a" * 65536' ||
        fail "the flushed write did not survive the restart"
    stop_server
}

"case_$case_name"
echo "passed: $case_name ${extra[*]}"
