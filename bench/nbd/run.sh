#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fio through four kinds of server over the same slow backend (nbdkit's
# memory plugin behind its delay filter): no cache, nbdkit's cache filter in
# its two safe configurations (writeback without a size bound, and
# writethrough bounded by our RAM budget), and the tovrick filter with that
# budget.  One interleaved run: each workload against each server in turn,
# each on a fresh server.  Plugin calls are counted by nbdkit's log filter
# placed directly above the delay filter, below any cache: at a 1ms backend
# its cost, like the stats filter's, is within the noise of a run without
# either, and unlike the stats filter (which reports only at exit) it can be
# read between two fio steps.  Prints the CPU model, the versions, every
# server and fio command, Markdown tables and the seconds each workload took.
#
#   bash bench/nbd/run.sh [FILTER.so]        (about two minutes)
#   WORKLOADS="zipf-read scan" bash bench/nbd/run.sh
#                                            (only those workloads, in that order)
set -euo pipefail
given=${1:+$(realpath "$1")}  # before the cd, so a relative path means the caller's
cd "$(dirname "$0")/../.."
. bench/nbd/common.sh
build_filter "$given"

budget=64M  # RAM for cached blocks
image=256M  # 4x the budget
delay=1ms   # per read and per write of the backend: the delay filter's finest step
log=$dir/plugin.log
results=$dir/results.jsonl
servers=(none cache-writeback cache-writethrough tovrick)

# server_args NAME: sets $args to the nbdkit arguments of server NAME: its
# cache (if any), the counting log filter, the delay filter, the plugin.
server_args() {
    local cache=() params=()
    case $1 in
    none) ;;
    cache-writeback) cache=(--filter=cache); params=(cache=writeback cache-on-read=true) ;;
    cache-writethrough) cache=(--filter=cache)
        params=(cache=writethrough cache-on-read=true "cache-max-size=$budget") ;;
    tovrick) cache=(-D tovrick.stats=1 "--filter=$filter"); params=("tovrick-size=$budget") ;;
    esac
    args=("${cache[@]}" --filter=log --filter=delay memory "$image"
          "delay-read=$delay" "delay-write=$delay" "logfile=$log" "${params[@]}")
}

# Each workload is a list of fio steps "STEP: OPTIONS" separated by "; ".
# Steps named warm-up are run but not counted.  The Zipf steps fix the
# distribution's centre (zipf:THETA:CENTRE), which fixes the hot set, and
# draw a fresh sequence from it each time (randrepeat=0: fio's repeatable
# Zipf sequence ignores randseed), so a measured step does not replay the
# warm-up's offsets.  The scan's hot-set phases A and C make the same
# number of requests on every server, few enough that C shows what the scan
# evicted before the hot set is read back in: a cold 64M cache would miss
# about 36% of 4096 such requests, a warm one about 10%.
zipf4k="--bs=4k --iodepth=16 --random_distribution=zipf:1.1:0.5 --randrepeat=0"
mixed="--rw=randrw --rwmixread=70 --fsync=256 $zipf4k --time_based"
hot="--rw=randread $zipf4k"
all_workloads=(seq-read seq-write rand-read-64k zipf-read zipf-70/30 seq-read-4k-qd1 scan)
declare -A steps=(
    [seq-read]="measured: --rw=read --bs=1M --iodepth=8 --size=128M"
    [seq-write]="measured: --rw=write --bs=1M --iodepth=8 --size=128M --end_fsync=1"
    [rand-read-64k]="measured: --rw=randread --bs=64k --iodepth=16 --runtime=3 --time_based"
    [zipf-read]="warm-up: $hot --time_based --runtime=2; \
measured: $hot --time_based --runtime=3"
    [zipf-70/30]="warm-up: $mixed --runtime=2; measured: $mixed --runtime=3"
    [seq-read-4k-qd1]="measured: --rw=read --bs=4k --iodepth=1 --size=32M --runtime=3"
    [scan]="warm-up: $hot --time_based --runtime=3; A: $hot --number_ios=4096; \
scan: --rw=read --bs=1M --iodepth=8; C: $hot --number_ios=4096"
)
read -ra workloads <<<"${WORKLOADS:-${all_workloads[*]}}"
for w in "${workloads[@]}"; do
    [ -n "${steps[$w]+set}" ] || { echo "unknown workload $w; known: ${all_workloads[*]}" >&2; exit 2; }
done
fio_common=(--name=bench --ioengine=nbd "--uri=$uri" --output-format=json)

print_commands() {
    local s w step parts
    echo "Servers (\$DIR is a temporary directory; each row starts a fresh server):"
    for s in "${servers[@]}"; do
        server_args "$s"
        echo "- $s: \`nbdkit -f --exit-with-parent -U \$DIR/sock ${args[*]}\`" | sed "s|$dir|\$DIR|g"
    done
    echo
    echo "Workloads (each step is \`fio ${fio_common[*]} --output=\$DIR/STEP.json OPTIONS\`):" |
        sed "s|$dir|\$DIR|g"
    for w in "${workloads[@]}"; do
        IFS=';' read -ra parts <<<"${steps[$w]}"
        for step in "${parts[@]}"; do
            step=${step# }
            echo "- $w, ${step%%:*}: \`${step#*: }\`"
        done
    done
}

# log_lines: how many lines the log filter has written so far.
log_lines() {
    wc -l <"$log" 2>/dev/null || echo 0
}

# run_workload W S: runs W's steps on a fresh server S, records the counted
# ones.  The log filter writes each call's line before the reply goes out,
# so once fio has exited every call it made is in the file.
run_workload() {
    local w=$1 s=$2 step parts names=() bounds=() i
    server_args "$s"
    rm -f "$log"
    start_server "${args[@]}"
    bounds+=("$(log_lines)")
    IFS=';' read -ra parts <<<"${steps[$w]}"
    for step in "${parts[@]}"; do
        step=${step# }
        names+=("${step%%:*}")
        # shellcheck disable=SC2086  # the step's fio options, one word each
        fio "${fio_common[@]}" "--output=$dir/${names[-1]}.json" ${step#*: } >/dev/null
        bounds+=("$(log_lines)")
    done
    stop_server
    for i in "${!names[@]}"; do
        [ "${names[i]}" = warm-up ] ||
            python3 bench/nbd/report.py record "$results" "$w" "$s" "${names[i]}" \
                "$dir/${names[i]}.json" "$log" "${bounds[i]}" "${bounds[i + 1]}" "$dir/server.log"
    done
}

started=$SECONDS
echo "CPU: $(cpu_model), $(nproc) cores; nbdkit $(nbdkit --version | cut -d' ' -f2); $(fio --version)"
echo "Command: ${WORKLOADS:+WORKLOADS=\"$WORKLOADS\" }bash bench/nbd/run.sh${given:+ $given}; backend: nbdkit memory $image behind the delay filter" \
     "(delay-read=$delay delay-write=$delay); cache budget $budget; filter $filter"
echo
print_commands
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
python3 bench/nbd/report.py tables "$results"
echo
echo "Whole run: $((SECONDS - started)) s; each workload on the four servers: $took"
