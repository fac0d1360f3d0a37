# SPDX-License-Identifier: MIT
"""Figures of bench/nbd/run.sh: one record per measured fio step, then tables.

  report.py record RESULTS WORKLOAD SERVER STEP FIO_JSON LOG FROM TO SERVER_LOG
      appends one JSON line to RESULTS: what the client moved (fio's JSON) and
      what reached the plugin (lines FROM..TO-1 of the log filter's file,
      written directly above the delay filter, so below any cache)
  report.py tables RESULTS
      prints the Markdown tables of the workloads that ran

The log filter writes one line per call ("... Read id=7 offset=0x0
count=0x1000 ...") and one per return ("...Read id=7 return=0"); only the
call lines are counted.  A client's lines are all in the file once it has
disconnected, so counts taken between two fio runs split the calls by step.
"""
import json
import re
import sys

MIB = 1 << 20
CALL = re.compile(r" (Read|Write|Flush|Zero|Trim|Cache) id=\d+(?: offset=0x[0-9a-f]+ count=(0x[0-9a-f]+))?")
FILTER_HITS = re.compile(r"tovrick: .*\(([0-9.]+)% hits\)")


def client_side(fio_json):
    """Bytes and requests per direction and the run time fio measured."""
    job = json.load(open(fio_json))["jobs"][0]
    read, write = job["read"], job["write"]
    return {
        "read_bytes": read["io_bytes"], "read_ios": read["total_ios"],
        "write_bytes": write["io_bytes"], "write_ios": write["total_ios"],
        "flushes": job.get("sync", {}).get("total_ios", 0),
        "runtime_ms": max(read["runtime"], write["runtime"]),
    }


def plugin_side(log, first, end):
    """Calls and bytes per kind that reached the plugin in lines FIRST..END-1."""
    calls = {"Read": 0, "Write": 0, "Flush": 0, "Zero": 0, "Trim": 0, "Cache": 0}
    nbytes = {"Read": 0, "Write": 0}
    with open(log, errors="replace") as f:
        for number, line in enumerate(f):
            if number >= end:
                break
            if number < first:
                continue
            m = CALL.search(line)
            if m:
                calls[m.group(1)] += 1
                if m.group(1) in nbytes:
                    nbytes[m.group(1)] += int(m.group(2), 16)
    return {"reads": calls["Read"], "read_bytes": nbytes["Read"],
            "writes": calls["Write"], "write_bytes": nbytes["Write"],
            "flushes": calls["Flush"], "zeros": calls["Zero"], "trims": calls["Trim"]}


def filter_hits(server_log):
    """The hit ratio the tovrick filter prints at exit, or None."""
    with open(server_log, errors="replace") as f:
        m = FILTER_HITS.search(f.read())
    return float(m.group(1)) if m else None


def record(results, workload, server, step, fio_json, log, first, end, server_log):
    rec = {"workload": workload, "server": server, "step": step,
           "client": client_side(fio_json), "plugin": plugin_side(log, int(first), int(end)),
           "filter_hits": filter_hits(server_log)}
    if server == "none" and rec["plugin"]["reads"] != rec["client"]["read_ios"]:
        print("warning: %s/%s: %d plugin reads for %d client reads without a cache:"
              " the call count is off" % (workload, step, rec["plugin"]["reads"],
                                          rec["client"]["read_ios"]), file=sys.stderr)
    with open(results, "a") as f:
        f.write(json.dumps(rec) + "\n")


def mib_per_s(c):
    return (c["read_bytes"] + c["write_bytes"]) / MIB / max(c["runtime_ms"], 1) * 1000


def per_mib(calls, c):
    moved = (c["read_bytes"] + c["write_bytes"]) / MIB
    return "%.1f" % (calls / moved) if moved else "-"


def hot_hits(rec):
    """Share of the step's client reads that caused no plugin read."""
    reads = rec["client"]["read_ios"]
    return 100.0 * (1 - rec["plugin"]["reads"] / reads) if reads else float("nan")


def rate(value):
    return "%.0f" % value if value >= 100 else "%.1f" % value


def main_table(recs):
    print("| workload | server | MiB/s | IOPS | x no cache | plugin reads / MiB | plugin writes / MiB | flushes client -> plugin | hits (filter) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    base = {r["workload"]: mib_per_s(r["client"]) for r in recs if r["server"] == "none"}
    for r in recs:
        c, p = r["client"], r["plugin"]
        speed = mib_per_s(c)
        iops = (c["read_ios"] + c["write_ios"]) / max(c["runtime_ms"], 1) * 1000
        ratio = "%.2f" % (speed / base[r["workload"]]) if base.get(r["workload"]) else "-"
        hits = "%.1f%%" % r["filter_hits"] if r["filter_hits"] is not None else "-"
        print("| %s | %s | %s | %.0f | %s | %s | %s | %d -> %d | %s |" % (
            r["workload"], r["server"], rate(speed), iops, ratio,
            per_mib(p["reads"], c), per_mib(p["writes"], c), c["flushes"], p["flushes"], hits))


def scan_table(recs):
    print("| server | hot-set hits before (A) | after (C) | C - A, points | scan MiB/s | scan plugin reads / MiB |")
    print("|---|---:|---:|---:|---:|---:|")
    steps = {}
    for r in recs:
        steps.setdefault(r["server"], {})[r["step"]] = r
    for server, s in steps.items():
        a, c, scan = hot_hits(s["A"]), hot_hits(s["C"]), s["scan"]
        print("| %s | %.1f%% | %.1f%% | %+.1f | %s | %s |" % (
            server, a, c, c - a, rate(mib_per_s(scan["client"])),
            per_mib(scan["plugin"]["reads"], scan["client"])))


MAIN_LEGEND = """\
MiB/s and IOPS are fio's over the measured step (the write workloads
include their flushes; a warm-up step, where listed, runs first and is not
counted); x no cache is MiB/s over the no-cache server's on the same
backend.
Plugin reads and writes per MiB count the calls that reached the plugin
during the measured step, per MiB the client moved (reads plus writes):
from the step's start until its fio exits, so what a cache writes back
later, at the client's disconnect or in the background, falls into the
next step, and after a workload's last step into none.  rand-write and
rand-write-undelayed never flush: their rows show what reached the plugin
while fio ran (nbdkit's cache filter writes nothing back without a flush).
Flushes: the client's as fio counts them (without end_fsync) and the
plugin's.  fio's fsync=N sends more than one flush per N writes: at queue
depth 16 every request it prepares in the batch after the Nth write is a
flush (1 to 15 in a row, the later ones with nothing new to write back),
and in a mixed job it flushes again after every read until the next
write; the no-cache rows show what it sent.  The tovrick filter also
flushes when a connection closes, and fio opens two.
rand-write-undelayed has no delay filter: it shows what each server costs
in CPU, and the log filter's own cost (a line per call and one per
return) is in every row, the more the more plugin calls a row makes.
hits (filter) is what the tovrick filter prints at exit
(-D tovrick.stats=1): its blocks over the server's whole life, warm-up
included."""

SCAN_LEGEND = """\
Scan: the steps listed above, in turn on one server per row: Zipf reads to
warm up, Zipf reads (A), a sequential read of the whole image (scan), the
same Zipf reads again (C).  Hot-set hits of a phase: the share of its
client reads that caused no plugin read (1 - plugin reads / client reads),
the same measure for every server; nbdkit's cache filter reads whole 64K
blocks, so one plugin read may serve several later requests."""


def tables(results):
    """Each table whose workloads ran (run.sh's WORKLOADS may pick some), with its legend."""
    recs = [json.loads(line) for line in open(results)]
    parts = [(main_table, MAIN_LEGEND, [r for r in recs if r["workload"] != "scan"]),
             (scan_table, SCAN_LEGEND, [r for r in recs if r["workload"] == "scan"])]
    for n, (table, legend, rows) in enumerate(p for p in parts if p[2]):
        if n:
            print()
        table(rows)
        print()
        print(legend)


if __name__ == "__main__":
    {"record": record, "tables": tables}[sys.argv[1]](*sys.argv[2:])
