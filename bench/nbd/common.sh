# SPDX-License-Identifier: MIT
# Shared by the nbd benchmarks: the filter's path (built when not given),
# a temporary directory that goes at exit, and one nbdkit server at a time.

# build_filter [FILTER]: sets $filter, building an optimized one when none is given.
build_filter() {
    filter=${1:-}
    if [ -z "$filter" ]; then
        cmake -S . -B build/bench-nbd -DCMAKE_BUILD_TYPE=Release -DTOVRICK_BUILD_TESTS=OFF >/dev/null
        cmake --build build/bench-nbd -j 2 --target tovrick_nbdkit_filter >/dev/null
        filter=$PWD/build/bench-nbd/blockcache/nbdkit/nbdkit-tovrick-filter.so
    fi
}

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovrick-bench.XXXXXX")
server=
cleanup() {
    [ -n "$server" ] && kill -KILL "$server" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
sock=$dir/sock
uri="nbd+unix:///?socket=$sock"

# start_server NBDKIT-ARGUMENT...: serves on $sock, stderr in $dir/server.log.
start_server() {
    rm -f "$sock"
    nbdkit -f --exit-with-parent -U "$sock" "$@" 2>"$dir/server.log" &
    server=$!
    for _ in $(seq 100); do
        [ -S "$sock" ] && return 0
        sleep 0.1
    done
    echo "nbdkit did not start: $(cat "$dir/server.log")" >&2
    exit 1
}

# stop_server: SIGTERM and wait; nbdkit's shutdown writes back what is dirty.
stop_server() {
    kill -TERM "$server"
    wait "$server" || true
    server=
}

# cpu_model: the name, family and model (names alone are often generic in VMs).
cpu_model() {
    awk -F': ' '/^model name/ && name == "" { name = $2 }
                /^cpu family/ && family == "" { family = $2 }
                /^model[[:space:]]*:/ && model == "" { model = $2 }
                END { printf "%s (family %s model %s)\n", name, family, model }' /proc/cpuinfo
}
