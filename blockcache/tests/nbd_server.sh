# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the nbdkit filter's test scripts: a temporary directory that
# goes at exit, and one nbdkit server at a time on a Unix socket in it.
#
# The caller sets, before sourcing:
#   filter  the filter under test (a path to its .so)
#   extra   an array of filter parameters every server gets
# and finds here: dir, sock, uri, image, expected, MiB, fail, the nbdkit
# command (with TOVRICK_NBDKIT_PRELOAD, a sanitizer runtime, preloaded
# into it only), verbose, start_server, serve, stop_server, server_exits, nbdsh,
# use_clients and clients, random_file, same_file.
# The server runs with --exit-with-parent and every wait is bounded.

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovrick-nbd.XXXXXX")
server=
mounted=     # a file system a case mounted in $dir: unmounted at exit
loop_device= # a loop device a case set up: detached at exit
cleanup() {
    if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
        kill -KILL "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    [ -n "${KEEP:-}" ] && cp "$dir/nbdkit.log" /tmp/last-nbdkit.log
    [ -z "$mounted" ] || umount -l "$mounted" || true
    [ -z "$loop_device" ] || losetup -d "$loop_device" || true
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
    serve "${below[@]}" file "$image" "$@"
}

# serve [--filter=BELOW...] PLUGIN [PARAMETER...]: the filter over any stack.
serve() {
    rm -f "$sock"
    "${nbdkit[@]}" -f "${verbose[@]}" --exit-with-parent -U "$sock" -D tovrick.stats=1 \
        --filter="$filter" "$@" "${extra[@]}" 2>"$dir/nbdkit.log" &
    server=$!
    for _ in $(seq 100); do
        [ -S "$sock" ] && return 0
        kill -0 "$server" 2>/dev/null || fail "nbdkit did not start"
        sleep 0.1
    done
    fail "nbdkit did not listen within 10 s"
}

# stop_server [STATUS]: a shutdown by SIGTERM within 30 s, which must exit
# with STATUS (0: clean).
stop_server() {
    kill -TERM "$server"
    server_exits "$@"
}

# server_exits [STATUS]: the server, told to stop, exits within 30 s with
# STATUS (0: clean), printing its statistics.
server_exits() {
    local status=0 want=${1:-0}
    for _ in $(seq 300); do
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$server" 2>/dev/null && fail "nbdkit did not exit within 30 s"
    wait "$server" || status=$?
    server=
    grep -q 'tovrick: .* hits, .* misses' "$dir/nbdkit.log" || fail "no statistics at exit"
    [ "$status" -eq "$want" ] || fail "nbdkit exited with status $status, not $want"
    grep -E '^tovrick: ' "$dir/nbdkit.log" || true
}

# nbdsh, run by a Python that has the libnbd binding (python3 on PATH may not).
nbdsh() { PATH=/usr/bin:$PATH command nbdsh "$@"; }

# use_clients SCRIPT: sets $python (TOVRICK_PYTHON, default /usr/bin/python3),
# which must import nbd, and defines clients COMMAND ARG..., which runs
# SCRIPT (beside this file) and fails the case when it fails.
use_clients() {
    python=${TOVRICK_PYTHON:-/usr/bin/python3}
    clients_script=$(dirname "${BASH_SOURCE[0]}")/$1
    "$python" -c 'import nbd' 2>/dev/null ||
        fail "$python cannot import nbd (libnbd's Python binding, Debian's python3-libnbd)"
}

clients() {
    "$python" "$clients_script" "$@" || fail "$(basename "$clients_script") $1"
}

random_file() { # random_file PATH BYTES
    head -c "$2" /dev/urandom >"$1"
}

same_file() { # same_file A B WHAT
    cmp "$1" "$2" >/dev/null || fail "$3: $(cmp "$1" "$2" 2>&1 | head -1)"
}
