#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tovrick nbdkit filter served to real NBD clients.
#
#   nbd_test.sh FILTER CASE [FILTER-PARAMETER...]
#
# Each case starts nbdkit with the filter over the `file` plugin on a Unix
# socket in a temporary directory, with a cache far smaller than the image,
# drives it with qemu-io, nbdcopy or fio, stops the server and compares the
# backing file with an image built without the filter.  The server runs
# with --exit-with-parent and every wait is bounded; the directory goes at exit.
# TOVRICK_NBDKIT_PRELOAD (a sanitizer runtime) is preloaded into nbdkit only.
set -euo pipefail

filter=$1
case_name=$2
shift 2
extra=("$@")

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovrick-nbd.XXXXXX")
server=
cleanup() {
    if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
        kill -KILL "$server" 2>/dev/null || true
    fi
    [ -n "${KEEP:-}" ] && cp "$dir/nbdkit.log" /tmp/last-nbdkit.log
    rm -rf "$dir"
}
trap cleanup EXIT

sock=$dir/sock
uri="nbd+unix:///?socket=$sock"
image=$dir/image
expected=$dir/expected
MiB=$((1 << 20))

fail() {
    echo "FAILED: $*" >&2
    [ -e "$dir/nbdkit.log" ] && sed 's/^/nbdkit: /' "$dir/nbdkit.log" >&2
    exit 1
}

nbdkit=(nbdkit)
[ -n "${TOVRICK_NBDKIT_PRELOAD:-}" ] && nbdkit=(env "LD_PRELOAD=$TOVRICK_NBDKIT_PRELOAD" nbdkit)
# -v logs every request.  Only where a case reads that log: with a sanitizer
# runtime preloaded, nbdkit hangs at exit once its -v log of an error
# reply has called strerror.
verbose=()

# start_server [FILTER-BELOW [PARAMETER...]]: the filter, optionally
# over another filter, over the file plugin serving $image.
start_server() {
    local below=()
    [ $# -gt 0 ] && below=(--filter="$1") && shift
    rm -f "$sock"
    "${nbdkit[@]}" -f "${verbose[@]}" --exit-with-parent -U "$sock" -D tovrick.stats=1 \
        --filter="$filter" "${below[@]}" file "$image" "${extra[@]}" "$@" 2>"$dir/nbdkit.log" &
    server=$!
    for _ in $(seq 100); do
        [ -S "$sock" ] && return 0
        kill -0 "$server" 2>/dev/null || fail "nbdkit did not start"
        sleep 0.1
    done
    fail "nbdkit did not listen within 10 s"
}

# stop_server: a clean shutdown (SIGTERM), which must succeed within 30 s.
stop_server() {
    local status=0
    kill -TERM "$server"
    for _ in $(seq 300); do
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$server" 2>/dev/null && fail "nbdkit did not exit within 30 s"
    wait "$server" || status=$?
    server=
    grep -q 'tovrick: .* hits, .* misses' "$dir/nbdkit.log" || fail "no statistics at exit"
    [ "$status" -eq 0 ] || fail "nbdkit exited with status $status"
    grep -E '^tovrick: ' "$dir/nbdkit.log" || true
}

random_file() { # random_file PATH BYTES
    head -c "$2" /dev/urandom >"$1"
}

same_file() { # same_file A B WHAT
    cmp "$1" "$2" >/dev/null || fail "$3: $(cmp "$1" "$2" 2>&1 | head -1)"
}

qemu_io() { # qemu_io TARGET COMMAND...: one client, every command must succeed
    local target=$1 args=()
    shift
    for c in "$@"; do args+=(-c "$c"); done
    if [ "$target" = nbd ]; then
        qemu-io -f raw -t writeback "$uri" "${args[@]}" >"$dir/client.log" 2>&1 || {
            cat "$dir/client.log" >&2
            fail "qemu-io ${*:1:3}..."
        }
    else
        qemu-io -f raw "$target" "${args[@]}" >/dev/null
    fi
}

# Writes at scattered offsets, whole blocks and parts of blocks, zeroes
# among them; each is read back at once by pattern.
case_qemu_io_patterns() {
    local writes=("write -P 0x11 0 4096" "write -P 0x22 4095 2" "write -P 0x33 100000 513"
                  "write -P 0x44 1048576 65536" "write -P 0x55 3000000 7777"
                  "write -z 2000000 10000" "write -P 0x66 4190000 4304"
                  "write -P 0x77 1048000 1000" "write -P 0x12 512 3583")
    local reads=("read -P 0x11 0 512" "read -P 0x12 512 3583" "read -P 0x22 4095 2"
                 "read -P 0x33 100000 513" "read -P 0x77 1048000 1000"
                 "read -P 0x44 1049000 64576" "read -P 0x55 3000000 7777"
                 "read -P 0 2000000 10000" "read -P 0x66 4190000 4304")
    random_file "$image" $((4 * MiB))
    cp "$image" "$expected"
    qemu_io "$expected" "${writes[@]}"
    start_server
    qemu_io nbd "${writes[@]}" "${reads[@]}" flush
    qemu_io nbd "${reads[@]}" # a new connection, after the cache churned
    stop_server
    same_file "$image" "$expected" "backing file after flush and exit"
}

# A random image copied in and out again through a cache 1/16 of its size.
case_nbdcopy_roundtrip() {
    random_file "$expected" $((4 * MiB))
    truncate -s $((4 * MiB)) "$image"
    start_server
    nbdcopy "$expected" "$uri" || fail "nbdcopy in"
    nbdcopy "$uri" "$dir/out" || fail "nbdcopy out"
    stop_server
    same_file "$dir/out" "$expected" "copied out"
    same_file "$image" "$expected" "backing file"
}

# fio's own verification: random writes, each block once, several jobs
# with several requests in flight each; then the backing file is checked
# by the same jobs reading it directly.  $1 is the request size.
fio_randwrite_verify() {
    local job=(--rw=randwrite --bs="$1" --size=1M --offset_increment=1M --numjobs=4
               --verify=crc32c --verify_fatal=1 --verify_state_save=0 --randrepeat=1
               --group_reporting)
    truncate -s $((4 * MiB)) "$image"
    start_server
    fio --name=through-cache --ioengine=nbd --uri="$uri" --iodepth=16 "${job[@]}" \
        >"$dir/fio.log" 2>&1 || { cat "$dir/fio.log" >&2; fail "fio through the cache"; }
    stop_server
    fio --name=through-cache --ioengine=psync --filename="$image" --verify_only "${job[@]}" \
        >"$dir/fio.log" 2>&1 || { cat "$dir/fio.log" >&2; fail "fio on the backing file"; }
    grep -E 'write: IOPS|err=' "$dir/fio.log" || true
}

case_fio_randwrite_4k() { fio_randwrite_verify 4k; }
case_fio_randwrite_1k() { fio_randwrite_verify 1k; } # parts of blocks

# Four clients at once, each writing its own quarter of every block of
# the first 256 blocks; then a fifth reads everything back.
case_clients_share_blocks() {
    local lane k cmds
    random_file "$image" $((4 * MiB))
    cp "$image" "$expected"
    start_server
    for lane in 0 1 2 3; do
        cmds=()
        for k in $(seq 0 255); do
            cmds+=("write -P $((lane + 1)) $((k * 4096 + lane * 1024)) 1024")
        done
        qemu_io "$expected" "${cmds[@]}"
        qemu-io -f raw -t writeback "$uri" "${cmds[@]/#/-c}" >/dev/null 2>"$dir/client$lane.log" &
    done
    wait_clients
    cmds=()
    for k in $(seq 0 255); do
        for lane in 0 1 2 3; do cmds+=("read -P $((lane + 1)) $((k * 4096 + lane * 1024)) 1024"); done
    done
    qemu_io nbd "${cmds[@]}"
    stop_server
    same_file "$image" "$expected" "backing file"
}

wait_clients() {
    local pid status=0
    for pid in $(jobs -p); do
        [ "$pid" = "$server" ] && continue
        wait "$pid" || status=1
    done
    [ $status -eq 0 ] || { cat "$dir"/client*.log >&2; fail "a client failed"; }
}

# The backend fails under the cache (nbdkit's error filter, switched by a
# file): writes still land in the cache; a flush reports the failure; once
# the fault is gone a flush succeeds and the file is exact.  A failed read
# reaches the client and a later read is right.
case_backend_faults() {
    random_file "$image" $((4 * MiB))
    cp "$image" "$expected"
    qemu_io "$expected" "write -P 0xa1 8192 20000" "write -P 0xa2 70000 3"
    start_server error error-pwrite=EIO error-pwrite-rate=100% error-pwrite-file="$dir/writes-fail" \
        error-pread=EIO error-pread-rate=100% error-pread-file="$dir/reads-fail"
    touch "$dir/writes-fail"
    qemu_io nbd "write -P 0xa1 8192 20000" "write -P 0xa2 70000 3" "read -P 0xa1 8192 20000"
    if qemu-io -f raw -t writeback "$uri" -c flush >"$dir/client.log" 2>&1; then
        fail "a flush succeeded while every write to the backend failed"
    fi
    grep -q 'tovrick: flush: Input/output error' "$dir/nbdkit.log" || fail "flush error not reported"
    rm "$dir/writes-fail"
    qemu_io nbd "read -P 0xa2 70000 3" flush
    touch "$dir/reads-fail"
    if qemu-io -f raw -t writeback "$uri" -c "read 2097152 4096" >"$dir/client.log" 2>&1; then
        fail "a read succeeded while every read from the backend failed"
    fi
    rm "$dir/reads-fail"
    qemu-io -f raw "$expected" -c "read -v 2097152 16" | head -1 >"$dir/want"
    qemu-io -f raw -t writeback "$uri" -c "read -v 2097152 16" | head -1 >"$dir/got"
    same_file "$dir/got" "$dir/want" "read after the fault"
    stop_server
    same_file "$image" "$expected" "backing file after the faults"
}

# A client writes and disconnects without a flush: its disconnect writes
# everything back, while the server still runs (shutdown would write it
# back too, so the file is checked before it), and nothing is lost at exit.
case_disconnect_without_flush() {
    random_file "$expected" $((4 * MiB))
    truncate -s $((4 * MiB)) "$image"
    verbose=(-v)
    start_server
    nbdcopy "$expected" "$uri" || fail "nbdcopy" # no --flush: nbdcopy sends none
    grep -q 'tovrick: flush' "$dir/nbdkit.log" && fail "the client flushed; the case proves nothing"
    for _ in $(seq 100); do
        cmp -s "$image" "$expected" && break
        sleep 0.1
    done
    same_file "$image" "$expected" "backing file 10 s after the disconnect, server running"
    stop_server
    same_file "$image" "$expected" "backing file after exit"
}

# The filter's one plugin context serves every connection, where nbdkit
# serialises nothing itself: a plugin that asks for its requests one at a
# time must get them so from the filter, and one that serves a single
# connection at a time is refused.  The eval plugin notes any overlap.
case_plugin_thread_models() {
    local busy=$dir/busy overlap=$dir/overlap
    local pread="mkdir '$busy' 2>/dev/null || touch '$overlap'; sleep 0.05; rmdir '$busy' 2>/dev/null; head -c \$3 /dev/zero"
    if "${nbdkit[@]}" -U "$sock" --filter="$filter" eval get_size='echo 1M' \
        thread_model='echo serialize_connections' pread="$pread" --run true >"$dir/out" 2>&1; then
        fail "nbdkit started over a serialize_connections plugin"
    fi
    grep -q 'serves one connection at a time' "$dir/out" || fail "refusal: $(cat "$dir/out")"
    rm -f "$sock"
    "${nbdkit[@]}" -f --exit-with-parent -U "$sock" -D tovrick.stats=1 --filter="$filter" \
        eval get_size='echo 1M' thread_model='echo serialize_requests' pread="$pread" \
        "${extra[@]}" 2>"$dir/nbdkit.log" &
    server=$!
    for _ in $(seq 100); do
        [ -S "$sock" ] && break
        sleep 0.1
    done
    local clients=()
    for k in 0 1 2 3; do
        qemu-io -r -f raw "$uri" -c "read -P 0 $((k * 65536)) 65536" >"$dir/client$k.log" 2>&1 &
        clients+=($!)
    done
    for pid in "${clients[@]}"; do wait "$pid" || fail "a reading client failed"; done
    [ -e "$overlap" ] && fail "the plugin saw overlapping requests"
    stop_server
}

# A plugin that fails to answer at start (its size, or whether it can
# flush) stops nbdkit with an error, never a crash, and never a server that
# takes the failure for "no".
case_plugin_fails_at_start() {
    local method status
    # In the foreground and without --run, whose command would run (and
    # set the exit status) whatever became of the server.
    for method in get_size can_flush can_trim; do
        status=0
        timeout 20 "${nbdkit[@]}" -f -U "$sock" --filter="$filter" eval get_size='echo 1M' \
            pread='exit 1' pwrite='exit 1' "$method"='echo broken >&2; exit 1' >"$dir/out" 2>&1 ||
            status=$?
        [ "$status" -ge 1 ] && [ "$status" -lt 124 ] ||
            fail "$method failing: nbdkit exited with $status: $(cat "$dir/out")"
        echo "refused: $method failing (exit $status)"
        rm -f "$sock"
    done
}

# Every bad parameter stops nbdkit at start with a message naming it.
case_bad_parameters() {
    local param message
    truncate -s $MiB "$image"
    while IFS='|' read -r param message; do
        if "${nbdkit[@]}" -U "$sock" --filter="$filter" file "$image" "$param" --run true \
            >"$dir/out" 2>&1; then
            fail "nbdkit started with $param"
        fi
        grep -q -- "$message" "$dir/out" || fail "$param: expected '$message', got: $(cat "$dir/out")"
        echo "refused: $param: $(grep -- "$message" "$dir/out")"
    done <<'EOF'
tovrick-size=abc|tovrick-size must be a size
tovrick-size=0|tovrick-size must be a size
tovrick-size=2K|tovrick-size=2048 is smaller than one block of tovrick-block-size=4096
tovrick-block-size=3000|tovrick-block-size must be a power of two from 512 to 1M
tovrick-block-size=256|tovrick-block-size must be a power of two
tovrick-block-size=2M|tovrick-block-size must be a power of two
tovrick-ways=0|tovrick-ways must be a whole number from 1 to 65536
tovrick-ways=x|tovrick-ways must be a whole number
tovrick-ways=70000|tovrick-ways must be a whole number
tovrick-ways=65536|tovrick-ways=65536 is too large
tovrick-mode=fast|tovrick-mode must be 'writeback' or 'writethrough', not 'fast'
tovrick-policy=fifo|tovrick-policy must be 'lru' or 'mru', not 'fifo'
tovrick-bogus=1|unknown parameter tovrick-bogus
EOF
}

"case_$case_name"
echo "passed: $case_name ${extra[*]}"
