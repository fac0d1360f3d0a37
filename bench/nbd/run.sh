#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fio through four kinds of server over the same slow backend (nbdkit's
# memory plugin behind its delay filter): no cache, nbdkit's cache filter in
# its two safe configurations (writeback without a size bound, and
# writethrough bounded by our RAM budget), and the tovrick filter with that
# budget.  One interleaved run: each workload against each server in turn,
# each on a fresh server.  The workloads: sequential, random and Zipf reads;
# sequential, random and Zipf writes, some with a flush every N writes; a
# 70/30 Zipf mix flushed every 256 and every 32 writes; a scan across a hot
# set; and one random-write workload over the memory plugin without the
# delay filter, which shows what each server costs in CPU alone.  Plugin
# calls are counted by nbdkit's log filter placed directly above the delay
# filter, below any cache: at a 1ms backend its cost, like the stats
# filter's, is within the noise of a run without either, and unlike the
# stats filter (which reports only at exit) it can be read between two fio
# steps.  Prints the CPU model, the versions, every server and fio command,
# Markdown tables and the seconds each workload took.
#
#   bash bench/nbd/run.sh [FILTER.so]        (about 3.5 minutes)
#   WORKLOADS="zipf-write-fsync64 rand-write" bash bench/nbd/run.sh
#                                            (only those workloads, in that order)
#   TOVRICK_PARAMS="tovrick-writeback-jobs=32" bash bench/nbd/run.sh
#                                            (more parameters for the tovrick filter)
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

# server_args NAME DELAY: sets $args to the nbdkit arguments of server NAME:
# its cache (if any), the counting log filter, the delay filter with DELAY
# per read and per write (none: no delay filter), the plugin.
server_args() {
    local cache=() params=() extra=() backend=(--filter=delay memory "$image" "delay-read=$2" "delay-write=$2")
    [ "$2" = none ] && backend=(memory "$image")
    case $1 in
    none) ;;
    cache-writeback) cache=(--filter=cache); params=(cache=writeback cache-on-read=true) ;;
    cache-writethrough) cache=(--filter=cache)
        params=(cache=writethrough cache-on-read=true "cache-max-size=$budget") ;;
    tovrick) cache=(-D tovrick.stats=1 "--filter=$filter"); params=("tovrick-size=$budget")
        read -ra extra <<<"${TOVRICK_PARAMS:-}"
        params+=("${extra[@]}") ;;
    esac
    args=("${cache[@]}" --filter=log "${backend[@]}" "logfile=$log" "${params[@]}")
}

# Each workload is a list of fio steps "STEP: OPTIONS" separated by "; ".
# Steps named warm-up are run but not counted.  The Zipf steps fix the
# distribution's centre (zipf:THETA:CENTRE), which fixes the hot set, and
# draw a fresh sequence from it each time (randrepeat=0: fio's repeatable
# Zipf sequence ignores randseed), so a measured step does not replay the
# warm-up's offsets.  The scan's hot-set phases A and C make the same
# number of requests on every server, few enough that C shows what the scan
# evicted before the hot set is read back in: a cold 64M cache would miss
# about 36% of 4096 such requests, a warm one about 10%.  fsync=N flushes
# after every N writes; the two 70/30 mixes differ in N alone, warm-up
# included.  The pure write workloads have no warm-up: a write of a whole
# 4K block reads nothing, whether the block is cached or not.
zipf4k="--bs=4k --iodepth=16 --random_distribution=zipf:1.1:0.5 --randrepeat=0"
mixed="--rw=randrw --rwmixread=70 $zipf4k --time_based"
hot="--rw=randread $zipf4k"
randwrite="--rw=randwrite --bs=4k --iodepth=16 --runtime=3 --time_based"
all_workloads=(seq-read seq-write rand-read-64k zipf-read zipf-70/30 seq-read-4k-qd1
               zipf-70/30-fsync32 zipf-write-fsync64 rand-write seq-write-64k-qd1-fsync
               rand-write-undelayed scan)
declare -A steps=(
    [seq-read]="measured: --rw=read --bs=1M --iodepth=8 --size=128M"
    [seq-write]="measured: --rw=write --bs=1M --iodepth=8 --size=128M --end_fsync=1"
    [rand-read-64k]="measured: --rw=randread --bs=64k --iodepth=16 --runtime=3 --time_based"
    [zipf-read]="warm-up: $hot --time_based --runtime=2; \
measured: $hot --time_based --runtime=3"
    [zipf-70/30]="warm-up: $mixed --fsync=256 --runtime=2; measured: $mixed --fsync=256 --runtime=3"
    [seq-read-4k-qd1]="measured: --rw=read --bs=4k --iodepth=1 --size=32M --runtime=3"
    [zipf-70/30-fsync32]="warm-up: $mixed --fsync=32 --runtime=2; \
measured: $mixed --fsync=32 --runtime=3"
    [zipf-write-fsync64]="measured: --rw=randwrite $zipf4k --fsync=64 --time_based --runtime=3"
    [rand-write]="measured: $randwrite"
    [seq-write-64k-qd1-fsync]="measured: --rw=write --bs=64k --iodepth=1 --fsync=1 --runtime=3 --time_based"
    [rand-write-undelayed]="measured: $randwrite"
    [scan]="warm-up: $hot --time_based --runtime=3; A: $hot --number_ios=4096; \
scan: --rw=read --bs=1M --iodepth=8; C: $hot --number_ios=4096"
)
# The backend's delay where a workload's is not $delay; none: no delay filter.
declare -A delay_of=([rand-write-undelayed]=none)
read -ra workloads <<<"${WORKLOADS:-${all_workloads[*]}}"
for w in "${workloads[@]}"; do
    [ -n "${steps[$w]+set}" ] || { echo "unknown workload $w; known: ${all_workloads[*]}" >&2; exit 2; }
done

# backend_delay W: the delay of workload W's backend.
backend_delay() {
    echo "${delay_of[$1]:-$delay}"
}

fio_common=(--name=bench --ioengine=nbd "--uri=$uri" --output-format=json)

# describe_backend DELAY: the backend in words.
describe_backend() {
    if [ "$1" = none ]; then
        echo "nbdkit memory $image without the delay filter"
    else
        echo "nbdkit memory $image behind the delay filter (delay-read=$1 delay-write=$1)"
    fi
}

# backend_delays: the delays of the selected workloads' backends, each once.
backend_delays() {
    local w
    for w in "${workloads[@]}"; do
        backend_delay "$w"
    done | awk '!seen[$0]++'
}

# workloads_over DELAY: the selected workloads whose backend has DELAY.
workloads_over() {
    local w over=()
    for w in "${workloads[@]}"; do
        [ "$(backend_delay "$w")" = "$1" ] && over+=("$w")
    done
    echo "${over[*]}"
}

print_commands() {
    local s w d step parts
    for d in $(backend_delays); do
        if [ "$d" = "$delay" ]; then
            echo "Servers (\$DIR is a temporary directory; each row starts a fresh server):"
        else
            echo "Servers of $(workloads_over "$d"), over $(describe_backend "$d"):"
        fi
        for s in "${servers[@]}"; do
            server_args "$s" "$d"
            echo "- $s: \`nbdkit -f --exit-with-parent -U \$DIR/sock ${args[*]}\`" | sed "s|$dir|\$DIR|g"
        done
        echo
    done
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
# so once fio has exited every call it made is in the file; what a cache
# writes after that (at the client's disconnect, or in the background) is
# counted in the next step, or after the last one nowhere.
run_workload() {
    local w=$1 s=$2 step parts names=() bounds=() i
    server_args "$s" "$(backend_delay "$w")"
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
others=
for d in $(backend_delays); do
    [ "$d" = "$delay" ] || others+="; $(workloads_over "$d"): $(describe_backend "$d")"
done
echo "CPU: $(cpu_model), $(nproc) cores; nbdkit $(nbdkit --version | cut -d' ' -f2); $(fio --version)"
echo "Command: ${WORKLOADS:+WORKLOADS=\"$WORKLOADS\" }${TOVRICK_PARAMS:+TOVRICK_PARAMS=\"$TOVRICK_PARAMS\" }bash bench/nbd/run.sh${given:+ $given};" \
     "backend: $(describe_backend "$delay")$others; cache budget $budget; filter $filter"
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
