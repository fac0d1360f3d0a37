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

source "$(dirname "${BASH_SOURCE[0]}")/nbd_server.sh"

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

# The plugin's read errors reach the client with their own code, not EIO,
# whichever way the cache reads: one block, a run of blocks into the
# client's buffer, parts of blocks, a read past the sequential cutoff
# straight into the client's buffer, the fill before a partial write.
case_backend_error_codes() {
    local code
    random_file "$image" $((4 * MiB))
    for code in ENOMEM EPERM EIO; do
        start_server error error-pread=$code error-pread-rate=100%
        nbdsh -u "$uri" -c "code = '$code'" -c "$(cat <<'EOF'
for what, request in (("a block", lambda: h.pread(4096, 8192)),
                      ("a run of blocks", lambda: h.pread(65536, 65536)),
                      ("parts of blocks", lambda: h.pread(10000, 200005)),
                      ("a read past the cutoff", lambda: h.pread(1 << 20, 2 << 20)),
                      ("a partial write", lambda: h.pwrite(b"\x5a" * 100, 3 << 20))):
    try:
        request()
    except nbd.Error as e:
        assert e.errno == code, "%s: %s, not %s" % (what, e, code)
    else:
        raise SystemExit("%s succeeded while every plugin read failed" % what)
EOF
)" || fail "the plugin's reads failing with $code"
        stop_server
        echo "$code: each request failed with $code"
    done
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

# A plugin that fails to answer when the cache's context opens, at the
# first client (its size, or whether it can flush or trim), refuses each
# client with its error: never a crash, and never a server that takes the
# failure for "no".  nbdkit goes on and stops cleanly.
case_plugin_fails_at_start() {
    local method stack
    for method in get_size can_flush can_trim; do
        stack=(eval pread='exit 1' pwrite='exit 1' "$method"='echo broken >&2; exit 1')
        [ "$method" = get_size ] || stack+=(get_size='echo 1M')
        serve "${stack[@]}"
        for _ in 1 2; do
            if nbdinfo --size "$uri" >"$dir/client.log" 2>&1; then
                fail "$method failing: a client was served: $(cat "$dir/client.log")"
            fi
        done
        kill -0 "$server" 2>/dev/null || fail "$method failing: nbdkit died"
        grep -q 'eval\[1\]: error: .*broken' "$dir/nbdkit.log" &&
            grep -q 'eval\[2\]: error: .*broken' "$dir/nbdkit.log" ||
            fail "$method failing: not refused at each client with the plugin's error"
        stop_server
        echo "refused: $method failing, at each client"
    done
}

# The plugin's file grows while nbdkit serves it.  Every client sees the
# size the cache serves, a write past it fails with ENOSPC, and a client
# that would see another size is refused: a write is never acknowledged,
# flushed and then dropped past the size the cache read.  nbdkit 1.32 gives
# a refused client no message, only NBD's "export not available" (which
# libnbd words as "no export named"): the reason, with both sizes, is in
# the log.
case_plugin_size_changes() {
    local status=0
    truncate -s $MiB "$image"
    start_server
    nbdsh -u "$uri" -c "$(cat <<'EOF'
assert h.get_size() == 1 << 20, h.get_size()
h.set_strict_mode(0)
try:
    h.pwrite(b"\x77" * 512, 1 << 20)
except nbd.Error as e:
    assert e.errno == "ENOSPC", e
else:
    raise SystemExit("a write past the end succeeded")
EOF
)" || fail "the first client"
    truncate -s $((2 * MiB)) "$image"
    nbdsh -u "$uri" -c 'h.pwrite(b"\xa5" * 4096, 1572864)' -c 'h.flush()' >"$dir/client.log" 2>&1 ||
        status=$?
    if [ $status -ne 0 ]; then
        ! qemu-img info "$uri" >"$dir/client.log" 2>&1 &&
            grep -q 'Requested export not available' "$dir/client.log" ||
            fail "a refused client is not told the export is unavailable: $(cat "$dir/client.log")"
    fi
    stop_server
    if [ $status -eq 0 ]; then
        qemu-io -f raw "$image" -c "read -P 0xa5 1572864 4096" >/dev/null ||
            fail "a write at 1.5M was acknowledged and flushed, and the file does not hold it"
    else
        grep -q "the plugin's size is now 2097152 bytes, not the 1048576 bytes the cache" \
            "$dir/nbdkit.log" || fail "refused without naming both sizes: $(cat "$dir/client.log")"
    fi
}

# A plugin serving export "b" from file b (4M) and any other from file a
# (1M), its default export named "a"; the files are in $DIR.
write_two_export_plugin() {
    cat >"$dir/plugin.sh" <<'EOF'
#!/usr/bin/env bash
unset LD_PRELOAD # a sanitizer runtime for nbdkit, which dd cannot run under
file_of() { if [ "$1" = xb ]; then echo "$DIR/b"; else echo "$DIR/a"; fi; }
case "$1" in
    list_exports) echo NAMES; echo a; echo b ;;
    default_export) echo a ;;
    open) echo "x$3" ;;
    get_size) stat -c %s "$(file_of "$2")" ;;
    pread) dd if="$(file_of "$2")" skip="$4" count="$3" iflag=skip_bytes,count_bytes status=none ;;
    pwrite) dd of="$(file_of "$2")" seek="$4" conv=notrunc oflag=seek_bytes status=none ;;
    can_write | can_flush) exit 0 ;;
    flush) ;;
    thread_model) echo parallel ;;
    *) exit 2 ;;
esac
EOF
    chmod +x "$dir/plugin.sh"
    random_file "$dir/a" $MiB
    random_file "$dir/b" $((4 * MiB))
}

# Which exports a plugin of two (see write_two_export_plugin) is served
# with, and how, in each tovrick-exports mode:
#   default  the default export only: it lists "" alone, refuses "b" by
#            name, and the default export's writes land in file a;
#   all      the plugin's list (a and b), "" as its default export a, b
#            served at its own size: each file holds exactly its own
#            export's writes, also at the end of b past a's size; once b
#            grows, a new client of b is refused, while a is still served.
# No write of any client lands in another export's file.
case_exports_by_mode() {
    local mode listed b_served
    while IFS='|' read -r mode listed b_served; do
        write_two_export_plugin
        cp "$dir/a" "$dir/a.expected"
        cp "$dir/b" "$dir/b.expected"
        qemu_io "$dir/a.expected" "write -P 0x11 4096 4096"
        DIR=$dir serve sh "$dir/plugin.sh" tovrick-exports="$mode"
        [ "$(nbdinfo --list "$uri" 2>&1 | grep '^export=' | paste -sd ' ')" = "$listed" ] ||
            fail "$mode: exports listed: $(nbdinfo --list "$uri" 2>&1 | grep '^export=' | paste -sd ' ')"
        if nbdsh -u "nbd+unix:///b?socket=$sock" -c 'assert h.get_size() == 4 << 20' \
            -c 'h.pwrite(b"\x5a" * 4096, 0)' -c 'h.pwrite(b"\x5b" * 4096, 3 << 20)' \
            -c 'h.flush()' >"$dir/client.log" 2>&1; then
            [ "$b_served" = served ] || fail "$mode: export b was served"
            qemu_io "$dir/b.expected" "write -P 0x5a 0 4096" "write -P 0x5b 3145728 4096"
        else
            [ "$b_served" = refused ] || fail "$mode: export b refused: $(cat "$dir/client.log")"
            grep -q "no export 'b'" "$dir/nbdkit.log" || fail "export b refused without naming it"
        fi
        nbdsh -u "$uri" -c 'assert h.get_size() == 1 << 20' -c 'h.pwrite(b"\x11" * 4096, 4096)' \
            -c 'h.flush()' || fail "$mode: the default export"
        if [ "$mode" = all ]; then
            truncate -s $((5 * MiB)) "$dir/b"
            if nbdsh -u "nbd+unix:///b?socket=$sock" -c 'h.pwrite(b"\x77" * 4096, 4 << 20)' \
                -c 'h.flush()' >"$dir/client.log" 2>&1; then
                fail "all: a client of b was served after b grew"
            fi
            grep -q "the plugin's size is now 5242880 bytes, not the 4194304" "$dir/nbdkit.log" ||
                fail "all: b's new size not named"
            truncate -s $((5 * MiB)) "$dir/b.expected"
            nbdsh -u "nbd+unix:///a?socket=$sock" -c 'h.flush()' || fail "all: a after b grew"
        fi
        stop_server
        same_file "$dir/a" "$dir/a.expected" "$mode: file a, the default export"
        same_file "$dir/b" "$dir/b.expected" "$mode: file b"
        echo "tovrick-exports=$mode: listed $listed; export b $b_served; each file its own writes"
    done <<'EOF'
default|export="":|refused
all|export="a": export="b":|served
EOF
}

# Plugins serving several exports start with nothing in the log; a client
# of the default export is served, or refused with the plugin's reason
# (the file plugin's dir= mode has no default export), and the server
# goes on and exits cleanly.
case_multi_export_plugins() {
    local name stack
    write_two_export_plugin
    mkdir "$dir/exports"
    cp "$dir/a" "$dir/exports/a"
    while IFS='|' read -r name stack; do
        eval "stack=($stack)"
        DIR=$dir serve "${stack[@]}"
        sleep 0.5
        ! grep -E 'error|debug' "$dir/nbdkit.log" || fail "$name: errors at start"
        # The file plugin's refusal calls strerror, after which nbdkit
        # with a sanitizer runtime preloaded hangs at exit (see verbose).
        if [ "$name" = file-dir ] && [ -n "${TOVRICK_NBDKIT_PRELOAD:-}" ]; then
            echo "not asked under a sanitizer" >"$dir/client.log"
        else
            nbdinfo --size "$uri" >"$dir/client.log" 2>&1 || true
        fi
        kill -0 "$server" 2>/dev/null || fail "$name: nbdkit died serving a client"
        if [ "$name" = file-dir ]; then
            [ -n "${TOVRICK_NBDKIT_PRELOAD:-}" ] ||
                grep -q 'the plugin refused its default export' "$dir/nbdkit.log" ||
                fail "$name: no reason given: $(cat "$dir/client.log")"
        else
            [ "$(cat "$dir/client.log")" = $MiB ] || fail "$name: $(cat "$dir/client.log")"
        fi
        stop_server
        echo "$name: started cleanly; default export: $(cat "$dir/client.log")"
    done <<'EOF'
file-dir|file dir="$dir/exports"
sh|sh "$dir/plugin.sh"
eval|eval list_exports='echo NAMES; echo a; echo b' open='echo "x$3"' get_size='echo 1M' pread='head -c "$3" /dev/zero'
EOF
}

# The plugin still fails at shutdown: the dirty blocks are lost, the log
# names their byte ranges (and their export, with several), and nbdkit's
# exit status is 1.
case_lost_at_shutdown() {
    random_file "$image" $((4 * MiB))
    start_server error error-pwrite=EIO error-pwrite-rate=100% error-pwrite-file="$dir/writes-fail"
    touch "$dir/writes-fail"
    qemu_io nbd "write -P 0xa1 8192 20000" "write -P 0xa2 70000 3" \
        "write -P 0xa3 200000 5000" "write -P 0xa4 400000 1"
    stop_server 1
    # Written back in parallel, the runs fail in any order: named in order.
    grep -q 'tovrick: 10 dirty blocks could not be written back at shutdown and are lost (Input/output error): bytes 8192-28671, 69632-73727, 196608-208895, 397312-401407$' \
        "$dir/nbdkit.log" || fail "the lost bytes are not named"
    # With several exports each range is named with its export: export b's
    # last client left with its blocks dirty, so at shutdown no context of
    # b is left to write them.
    mkdir "$dir/exports"
    truncate -s $MiB "$dir/exports/a" "$dir/exports/b"
    serve --filter=error file dir="$dir/exports" tovrick-exports=all error-pwrite=EIO \
        error-pwrite-rate=100% error-pwrite-file="$dir/writes-fail"
    qemu-io -f raw -t writeback "nbd+unix:///b?socket=$sock" -c "write -P 0xb1 8192 4096" \
        -c "write -P 0xb2 65536 100" >/dev/null 2>&1 || true
    stop_server 1
    grep -q "tovrick: 2 dirty blocks could not be written back at shutdown and are lost (.*): bytes 8192-12287 of 'b', 65536-69631 of 'b'$" \
        "$dir/nbdkit.log" || fail "the lost bytes are not named with their export"
}

# A sparse image of 32M: data in its first 1M, 64K at 8M, 2M at 20M and
# its last 1M; holes between.
sparse_image() { # sparse_image PATH
    truncate -s $((32 * MiB)) "$1"
    local at count
    for at_count in 0:16 128:1 320:32 496:16; do # in 64K units
        at=${at_count%:*} count=${at_count#*:}
        dd if=/dev/urandom of="$1" bs=64K seek="$at" count="$count" conv=notrunc status=none
    done
}

# block_types CLIENT URI: what a client's map of the export says of each
# 4K block, as "block type" lines (type 0 data, 2 zero, 3 hole and zero).
block_types() {
    case $1 in
    nbdinfo) nbdinfo --map "$2" |
        awk '{ for (b = int($1 / 4096); b * 4096 < $1 + $2; b++) print b, $3 }' ;;
    qemu-img) qemu-img map -f raw --output=json "$2" | python3 -c '
import json, sys
for e in json.load(sys.stdin):
    t = (0 if e["data"] else 1) | (2 if e["zero"] else 0)
    for b in range(e["start"] // 4096, (e["start"] + e["length"] + 4095) // 4096):
        print(b, t)' ;;
    esac
}

# plugin_map CLIENT: block_types of the plugin alone, read-only, beside the server.
plugin_map() {
    timeout 60 nbdkit -U - -r file "$image" --run "$(declare -f block_types); block_types $1 \"\$uri\""
}

# same_map CLIENT WHAT [BLOCK...]: the client's map through the cache is the
# plugin's, but for the blocks named, which must be data.
same_map() {
    local client=$1 what=$2
    shift 2
    plugin_map "$client" | awk -v dirty="$*" \
        'BEGIN { split(dirty, d, " "); for (k in d) data[d[k]] = 1 }
         { print $1, ($1 in data) ? 0 : $2 }' >"$dir/want.map"
    block_types "$client" "$uri" >"$dir/got.map"
    cmp -s "$dir/got.map" "$dir/want.map" ||
        fail "$client: $what: the map through the cache differs (block, got, wanted): $(
            join "$dir/got.map" "$dir/want.map" | awk '$2 != $3' | head -5 | tr '\n' ' ')"
}

# Block status through the cache: on a clean cache both clients' maps are
# the plugin's, also over blocks the cache zeroed through the plugin's
# zero; while writes into holes stay dirty (the plugin's writes fail under
# the cache), every dirty block is data and the plugin still has holes
# there; once they are written back, the plugin's map again.
case_block_status() {
    local client dirty=(512 1280 1281 2816 2817)
    sparse_image "$image"
    plugin_map nbdinfo >"$dir/plugin.map"
    grep -q ' 3$' "$dir/plugin.map" || {
        echo "this file system keeps no holes: nothing to compare"
        return 0
    }
    start_server error error-pwrite=EIO error-pwrite-rate=100% error-pwrite-file="$dir/writes-fail"
    for client in nbdinfo qemu-img; do same_map $client "clean cache"; done
    qemu_io nbd "write -z 65536 131072" "write -z 20000000 400000" flush
    for client in nbdinfo qemu-img; do same_map $client "after zeroes"; done
    touch "$dir/writes-fail"
    qemu-io -f raw -t writeback "$uri" -c "write -P 0x5a 2097152 10" \
        -c "write -P 0x5b 5243000 8000" -c "write -P 0x5c 11534336 8192" >/dev/null 2>&1 || true
    for client in nbdinfo qemu-img; do same_map $client "dirty blocks in holes" "${dirty[@]}"; done
    plugin_map nbdinfo | awk -v b=512 '$1 == b && $2 != 3 { exit 1 }' ||
        fail "block 512 reached the plugin while its writes failed: the case proves nothing"
    rm "$dir/writes-fail"
    qemu_io nbd flush
    for client in nbdinfo qemu-img; do same_map $client "written back"; done
    plugin_map nbdinfo | awk -v b=512 '$1 == b && $2 != 0 { exit 1 }' ||
        fail "block 512 is no data in the plugin after the flush"
    stop_server
}

# plugin_read_bytes LOG FROM: the bytes the plugin read, from nbdkit's log
# filter, in the log's bytes after FROM.
plugin_read_bytes() {
    local total=0 count
    for count in $(tail -c +$(($2 + 1)) "$1" |
                   grep -o ' Read id=[0-9]* offset=0x[0-9a-f]* count=0x[0-9a-f]*' |
                   sed 's/.*count=//'); do
        total=$((total + count))
    done
    echo $total
}

# qemu-img convert and nbdcopy copy a sparse image through the cache: the
# copies are exact, and the plugin (nbdkit's log filter below the cache
# counts) reads the data and little else, not the holes.
case_sparse_copy() {
    local client data read mark
    sparse_image "$image"
    data=$(nbdkit -U - -r file "$image" --run 'nbdinfo --map "$uri"' | awk '$3 == 0 { n += $2 } END { print n }')
    [ "$data" -lt $((16 * MiB)) ] || {
        echo "this file system keeps no holes: nothing to compare"
        return 0
    }
    start_server log logfile="$dir/plugin.log"
    for client in qemu-img nbdcopy; do
        rm -f "$dir/out"
        mark=$(stat -c %s "$dir/plugin.log")
        case $client in
        qemu-img) qemu-img convert -f raw -O raw "$uri" "$dir/out" || fail "qemu-img convert" ;;
        nbdcopy) nbdcopy "$uri" "$dir/out" || fail "nbdcopy" ;;
        esac
        same_file "$dir/out" "$image" "$client's copy"
        read=$(plugin_read_bytes "$dir/plugin.log" "$mark")
        echo "$client: the plugin read $read bytes of a 32M image holding $data bytes of data"
        # at most a block at each edge and a readahead window past each extent
        [ "$read" -le $((data + 4 * MiB)) ] || fail "$client: the plugin read $read bytes"
    done
    stop_server
}

# Every bad parameter stops nbdkit at start with one message, naming it
# and the bounds it has (ways: ways x ways blocks at least, 2^24 at most);
# so does a parameter given twice.
case_bad_parameters() {
    local param message
    truncate -s $MiB "$image"
    while IFS='|' read -r param message; do
        # shellcheck disable=SC2086 # a case may give several parameters
        if "${nbdkit[@]}" -U "$sock" --filter="$filter" file "$image" $param --run true \
            >"$dir/out" 2>&1; then
            fail "nbdkit started with $param"
        fi
        grep -q -- "$message" "$dir/out" || fail "$param: expected '$message', got: $(cat "$dir/out")"
        [ "$(grep -c 'error' "$dir/out")" -eq 1 ] || fail "$param: not one message: $(cat "$dir/out")"
        echo "refused: $param: $(grep -- "$message" "$dir/out")"
    done <<'EOF'
tovrick-size=abc|tovrick-size must be a size such as 64M, not 'abc'
tovrick-size=0|tovrick-size must be a size
tovrick-size=-1|tovrick-size must be a size
tovrick-size=8E|tovrick-size must be a size
tovrick-size=1MiB|tovrick-size must be a size
tovrick-size=2K|tovrick-size=2048 is smaller than one block of tovrick-block-size=4096
tovrick-block-size=3000|tovrick-block-size must be a power of two from 512 to 1M
tovrick-block-size=256|tovrick-block-size must be a power of two
tovrick-block-size=2M|tovrick-block-size must be a power of two
tovrick-block-size=zz|tovrick-block-size must be a power of two from 512 to 1M, not 'zz'
tovrick-ways=0|tovrick-ways must be a whole number from 1 to 4096, not '0'
tovrick-ways=x|tovrick-ways must be a whole number from 1 to 4096, not 'x'
tovrick-ways=4k|tovrick-ways must be a whole number from 1 to 4096, not '4k'
tovrick-ways=4097|tovrick-ways must be a whole number from 1 to 4096, not '4097'
tovrick-ways=65536|tovrick-ways must be a whole number from 1 to 4096, not '65536'
tovrick-ways=99999999999999999999|tovrick-ways must be a whole number from 1 to 4096
tovrick-dirty-high=101|tovrick-dirty-high must be a percentage from 0 to 100, not '101'
tovrick-dirty-high=50%|tovrick-dirty-high must be a percentage from 0 to 100, not '50%'
tovrick-sequential-cutoff=-1|tovrick-sequential-cutoff must be a size such as 4M, or 0, not '-1'
tovrick-readahead=65M|tovrick-readahead must be a size from 0 to 64M, not '65M'
tovrick-mode=fast|tovrick-mode must be 'writeback' or 'writethrough', not 'fast'
tovrick-policy=fifo|tovrick-policy must be 'lru' or 'mru', not 'fifo'
tovrick-bogus=1|unknown parameter tovrick-bogus
tovrick-file-id=disk|tovrick-file-id needs tovrick-file
tovrick-file-reset=yes|tovrick-file-reset must be 'false' or 'true', not 'yes'
tovrick-file=|tovrick-file must not be empty
tovrick-size=1G tovrick-size=2G|tovrick-size is given twice (the second time as '2G'): give it once
tovrick-mode=writeback tovrick-mode=writeback|tovrick-mode is given twice
tovrick-stats-interval=0|tovrick-stats-interval must be a whole number of seconds from 1 to 86400, not '0'
tovrick-stats-interval=1s|tovrick-stats-interval must be a whole number of seconds
tovrick-stats-interval=5|tovrick-stats-interval needs tovrick-statsfile
tovrick-statsfile=|tovrick-statsfile must name a file
tovrick-statsfile=/nonexistent/stats.jsonl|tovrick-statsfile: cannot write /nonexistent/stats.jsonl: No such file or directory
EOF
}

"case_$case_name"
echo "passed: $case_name ${extra[*]}"
