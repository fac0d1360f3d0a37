#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fio through three kinds of server over the same slow backend (nbdkit's
# memory plugin behind its delay filter): no cache, nbdkit's cache filter in
# its two safe configurations (writeback without a size bound, and
# writethrough bounded by our RAM budget), and the tovrick filter with that
# budget.  One run; each workload runs against each server in turn, each on
# a fresh server.  Prints a Markdown table with the CPU model and command.
#
#   bash bench/nbd/run.sh [FILTER.so]        (about a minute)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/nbd/common.sh
build_filter "${1:-}"

budget=16M  # RAM for cached blocks
image=128M  # 8x the budget
delay=1ms   # per read and per write of the backend: the delay filter's finest step
# Each server: the filters above the delay filter, then their parameters.
declare -A server_filters=(
    [none]=""
    [cache-writeback]="--filter=cache"
    [cache-writethrough]="--filter=cache"
    [tovrick]="-D tovrick.stats=1 --filter=$filter"
)
declare -A server_params=(
    [none]=""
    [cache-writeback]="cache=writeback cache-on-read=true"
    [cache-writethrough]="cache=writethrough cache-on-read=true cache-max-size=$budget"
    [tovrick]="tovrick-size=$budget"
)
servers=(none cache-writeback cache-writethrough tovrick)

common=(--ioengine=nbd --bs=4k --iodepth=16 --numjobs=2 --group_reporting --output-format=json)
declare -A workload_args=(
    [zipf-read]="--rw=randread --random_distribution=zipf:1.1 --ramp_time=1 --runtime=2 --time_based"
    [zipf-70/30]="--rw=randrw --rwmixread=70 --random_distribution=zipf:1.1 --ramp_time=1 --runtime=2 --time_based"
    [seq-write+flush]="--rw=write --size=16M --offset_increment=16M --end_fsync=1"
)
workloads=(zipf-read zipf-70/30 seq-write+flush)

# summarize JSON: IOPS, read p50/p99 and write p99 in microseconds.
summarize() {
    python3 -c '
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]
def pct(side, p):
    v = job[side]["clat_ns"].get("percentile", {}).get(p)
    return "%.0f" % (v / 1000) if v and job[side]["io_bytes"] else "-"
print("%.0f %s %s %s" % (job["read"]["iops"] + job["write"]["iops"],
      pct("read", "50.000000"), pct("read", "99.000000"), pct("write", "99.000000")))' "$1"
}

echo "CPU: $(cpu_model), $(nproc) cores; nbdkit $(nbdkit --version | cut -d' ' -f2), fio $(fio --version)"
echo "Command: bash bench/nbd/run.sh; backend: nbdkit memory $image behind delay-read=$delay delay-write=$delay; cache budget $budget"
echo
echo "| workload | server | IOPS | vs tovrick | read p50 µs | read p99 µs | write p99 µs | hits |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
for w in "${workloads[@]}"; do
    declare -A iops=() line=()
    for s in "${servers[@]}"; do
        # shellcheck disable=SC2086
        start_server ${server_filters[$s]} --filter=delay memory "$image" \
            delay-read=$delay delay-write=$delay ${server_params[$s]}
        # shellcheck disable=SC2086
        fio --name=bench "${common[@]}" --uri="$uri" --output="$dir/fio.json" ${workload_args[$w]} >/dev/null
        stop_server
        read -r n p50 p99 wp99 < <(summarize "$dir/fio.json")
        hits=$(sed -n 's/.*(\([0-9.]*% hits\)).*/\1/p' "$dir/server.log")
        iops[$s]=$n
        line[$s]="$p50 | $p99 | $wp99 | ${hits:--}"
    done
    for s in "${servers[@]}"; do
        ratio=$(python3 -c "print('%.2f' % (${iops[$s]} / max(${iops[tovrick]}, 1)))")
        echo "| $w | $s | ${iops[$s]} | $ratio | ${line[$s]} |"
    done
done
