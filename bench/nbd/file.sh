#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tovrick filter with its cache on local disk (tovrick-file) against no
# cache, nbdkit's cache filter with its cache on the same disk, and the
# tovrick filter in RAM, over the same slow backend (nbdkit's memory plugin
# behind its delay filter, 1ms per read and per write).  One interleaved
# run: each workload against each server in turn, each on a fresh server
# (the file cache on a fresh file).  The workloads are the cache file's
# goals: Zipf 4k writes with a flush every 64, a Zipf 70/30 mix with a flush
# every 32, Zipf 4k reads over an image four times the RAM budget, the same
# reads just before and just after a restart of the server, and sequential
# reads and writes.  Prints the CPU model, the disk's fdatasync latency, the
# commands, a table like run.sh's and one of the hits across the restart.
#
#   bash bench/nbd/file.sh [FILTER.so]        (about 5 minutes)
#   WORKLOADS="restart zipf-read-4x" bash bench/nbd/file.sh
set -euo pipefail
given=${1:+$(realpath "$1")}
cd "$(dirname "$0")/../.."
. bench/nbd/common.sh
build_filter "$given"

budget=64M    # RAM for cached blocks: the RAM cache's size
image=256M    # four times the budget: the working set of the reads
file_size=512M
delay=1ms
log=$dir/plugin.log
results=$dir/results.jsonl
servers=(none cache-on-disk tovrick-ram tovrick-file)
disk_dir=$dir  # both caches on disk keep their files here, on the local disk

# server_args NAME: the nbdkit arguments of server NAME.
server_args() {
    local cache=() params=()
    case $1 in
    none) ;;
    cache-on-disk) cache=(--filter=cache); params=(cache=writeback cache-on-read=true) ;;
    tovrick-ram) cache=(-D tovrick.stats=1 "--filter=$filter"); params=("tovrick-size=$budget") ;;
    tovrick-file) cache=(-D tovrick.stats=1 "--filter=$filter")
        params=("tovrick-file=$disk_dir/tovrick.cache" "tovrick-size=$file_size") ;;
    esac
    args=("${cache[@]}" --filter=log --filter=delay memory "$image" "delay-read=$delay"
          "delay-write=$delay" "logfile=$log" logappend=true "${params[@]}")
}

zipf4k="--bs=4k --iodepth=16 --random_distribution=zipf:1.1:0.5 --randrepeat=0"
mixed="--rw=randrw --rwmixread=70 $zipf4k --time_based"
hot="--rw=randread $zipf4k"
all_workloads=(zipf-write-fsync64 zipf-70/30-fsync32 zipf-read-4x restart seq-read seq-write)
# Steps "NAME: FIO-OPTIONS" separated by "; "; warm-up steps are not
# counted, and a step named restart stops the server with SIGTERM and
# starts it again on the same cache file, running no fio.
declare -A steps=(
    [zipf-write-fsync64]="measured: --rw=randwrite $zipf4k --fsync=64 --time_based --runtime=5"
    [zipf-70/30-fsync32]="warm-up: $mixed --fsync=32 --runtime=3; measured: $mixed --fsync=32 --runtime=5"
    [zipf-read-4x]="warm-up: $hot --time_based --runtime=12; measured: $hot --time_based --runtime=5"
    [restart]="warm-up: $hot --time_based --runtime=12; before: $hot --number_ios=8192; \
restart: -; after: $hot --number_ios=8192"
    # Passes over the whole image for 3 s: one pass of 128M lasts 40 ms,
    # too short to tell the servers apart from the machine's noise.
    [seq-read]="measured: --rw=read --bs=1M --iodepth=8 --time_based --runtime=3"
    [seq-write]="measured: --rw=write --bs=1M --iodepth=8 --time_based --runtime=3 --end_fsync=1"
)
read -ra workloads <<<"${WORKLOADS:-${all_workloads[*]}}"
for w in "${workloads[@]}"; do
    [ -n "${steps[$w]+set}" ] || { echo "unknown workload $w; known: ${all_workloads[*]}" >&2; exit 2; }
done
fio_common=(--name=bench --ioengine=nbd "--uri=$uri" --output-format=json)

log_lines() {
    wc -l <"$log" 2>/dev/null || echo 0
}

# fdatasync_ms: the mean of 200 fdatasyncs after a 4K write, in the
# directory of the cache files.
fdatasync_ms() {
    python3 - "$disk_dir/sync.probe" <<'EOF'
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
os.ftruncate(fd, 1 << 20)
start = time.monotonic()
for k in range(200):
    os.pwrite(fd, b"x" * 4096, (k % 256) * 4096)
    os.fdatasync(fd)
print("%.3f" % ((time.monotonic() - start) / 200 * 1000))
os.close(fd)
os.unlink(sys.argv[1])
EOF
}

# run_workload W S: W's steps on a fresh server S (a fresh cache file).
run_workload() {
    local w=$1 s=$2 step parts names=() bounds=() i
    server_args "$s"
    rm -f "$log" "$disk_dir/tovrick.cache"
    TMPDIR=$disk_dir start_server "${args[@]}"
    bounds+=("$(log_lines)")
    IFS=';' read -ra parts <<<"${steps[$w]}"
    for step in "${parts[@]}"; do
        step=${step# }
        names+=("${step%%:*}")
        if [ "${names[-1]}" = restart ]; then
            stop_server
            TMPDIR=$disk_dir start_server "${args[@]}"
        else
            # shellcheck disable=SC2086  # the step's fio options, one word each
            fio "${fio_common[@]}" "--output=$dir/${names[-1]}.json" ${step#*: } >/dev/null
        fi
        bounds+=("$(log_lines)")
    done
    stop_server
    for i in "${!names[@]}"; do
        case ${names[i]} in
        warm-up | restart) ;;
        *) python3 bench/nbd/report.py record "$results" "$w" "$s" "${names[i]}" \
               "$dir/${names[i]}.json" "$log" "${bounds[i]}" "${bounds[i + 1]}" "$dir/server.log" ;;
        esac
    done
}

started=$SECONDS
echo "CPU: $(cpu_model), $(nproc) cores; nbdkit $(nbdkit --version | cut -d' ' -f2); $(fio --version)"
echo "Disk of the cache files: $(df --output=source,fstype "$disk_dir" | tail -1 | tr -s ' '); fdatasync after a 4K write: $(fdatasync_ms) ms"
echo "Command: ${WORKLOADS:+WORKLOADS=\"$WORKLOADS\" }bash bench/nbd/file.sh${given:+ $given};" \
     "backend: nbdkit memory $image behind the delay filter (delay-read=$delay delay-write=$delay);" \
     "RAM budget $budget, cache file $file_size; filter $filter"
echo
echo "Servers (\$DIR is a temporary directory on the local disk; each row starts a fresh server):"
for s in "${servers[@]}"; do
    server_args "$s"
    echo "- $s: \`nbdkit -f --exit-with-parent -U \$DIR/sock ${args[*]}\`" | sed "s|$dir|\$DIR|g"
done
echo
took=
for w in "${workloads[@]}"; do
    workload_started=$SECONDS
    for s in "${servers[@]}"; do
        echo "running $w against $s" >&2
        run_workload "$w" "$s"
    done
    took+="${took:+, }$w $((SECONDS - workload_started)) s"
done
python3 - "$results" <<'EOF'
import json, subprocess, sys
recs = [json.loads(line) for line in open(sys.argv[1])]
main = [r for r in recs if r["workload"] != "restart"]
with open(sys.argv[1] + ".main", "w") as f:
    f.writelines(json.dumps(r) + "\n" for r in main)
if main:
    subprocess.run([sys.executable, "bench/nbd/report.py", "tables", sys.argv[1] + ".main"],
                   check=True)
rows = {}
for r in recs:
    if r["workload"] == "restart":
        reads = r["client"]["read_ios"]
        rows.setdefault(r["server"], {})[r["step"]] = \
            100.0 * (1 - r["plugin"]["reads"] / reads) if reads else float("nan")
if rows:
    print()
    print("| server | hits, last pass before the restart | first pass after | after - before, points |")
    print("|---|---:|---:|---:|")
    for server, s in rows.items():
        print("| %s | %.1f%% | %.1f%% | %+.1f |" % (server, s["before"], s["after"],
                                                   s["after"] - s["before"]))
    print()
    print("Restart: Zipf 4k reads to warm up, then 8192 of them (before), SIGTERM and a new")
    print("server on the same cache file, then 8192 more (after).  Hits of a pass: the share")
    print("of its client reads that caused no plugin read (1 - plugin reads / client reads);")
    print("nbdkit's cache filter reads 64K blocks, so one plugin read may serve later reads.")
EOF
echo
echo "Whole run: $((SECONDS - started)) s; each workload on the four servers: $took"
