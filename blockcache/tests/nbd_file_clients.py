# SPDX-License-Identifier: MIT
"""NBD clients (libnbd) for the tovrick filter with a cache file, killed and restarted.

    nbd_file_clients.py write URI MODEL [--writers N] [--seed S]
    nbd_file_clients.py check URI MODEL [--final IMAGE]

write: racing writers, one connection each, each writing only in its own
extents of the export (so the order of the writes to any byte is the order
of one writer's requests), with 512 B to 64 KiB writes, some with FUA, and
flushes among them; until the server goes away (the test kills it with
SIGKILL) or 20 s pass.  Every request is timed on one clock: when it was
sent and when its reply came.  MODEL holds what the export must read as:
the bytes it held when the run began (`base`), and the writes since.  At
the end the writes are added to MODEL.

check: reads the whole export and checks every byte against MODEL.  A
byte's last write acknowledged before a completed durable point (a flush
sent after that write's reply, or an FUA write, by any connection: the
cache is one for all) must be there, or a later write's value: a write
answered or not, failed or not, may or may not have landed; never a value
no write put there, never an older one.  Then flushes, and makes what it
read the new base.  With --final, also compares IMAGE (the plugin's file,
once the server is gone) with the base.

Every failure prints the byte, its value, what was allowed, and exits 1.
"""

import argparse
import array
import json
import os
import random
import sys
import threading
import time

import nbd

KiB = 1024
EXTENT = 128 * KiB  # writers own alternate extents of this size


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def pattern(writer, seq, length):
    """Distinct bytes for each write: a writer's seq-th write."""
    rng = random.Random(writer * 1000003 + seq)
    return rng.randbytes(length)


def load(model):
    with open(model, "rb") as f:
        state = json.loads(f.readline())
        base = f.read()
    return state, bytearray(base)


def save(model, state, base):
    tmp = model + ".tmp"
    with open(tmp, "wb") as f:
        f.write((json.dumps(state) + "\n").encode())
        f.write(base)
    os.replace(tmp, model)


def writer(uri, index, writers, size, seed, log, stop):
    """One writer's requests; each one logged (kind, offset, length, seq,
    sent, answered, ok), until the server goes or `stop` is set."""
    rng = random.Random(seed * 7919 + index)
    own = [e for e in range(size // EXTENT) if e % writers == index]
    h = nbd.NBD()
    try:
        h.connect_uri(uri)
    except nbd.Error:
        return
    seq = 0
    while not stop.is_set():
        r = rng.random()
        entry = {"sent": time.monotonic()}
        try:
            if r < 0.15:
                entry.update(kind="flush")
                h.flush()
            else:
                length = rng.choice([512, 4 * KiB, 4 * KiB, 16 * KiB, 64 * KiB, 1500])
                extent = rng.choice(own)
                offset = extent * EXTENT + rng.randrange(0, EXTENT - length + 1)
                if rng.random() < 0.5:
                    offset -= offset % 512
                fua = rng.random() < 0.1
                seq += 1
                entry.update(kind="write", offset=offset, length=length, seq=seq,
                             writer=index, fua=fua)
                log.append(entry)  # before the request: it may land even if no reply comes
                h.pwrite(pattern(index, seq, length), offset,
                         nbd.CMD_FLAG_FUA if fua else 0)
            entry["answered"] = time.monotonic()
            entry["ok"] = True
            if entry["kind"] == "flush":
                log.append(entry)
        except nbd.Error:
            entry["ok"] = False
            if h.aio_is_dead() or h.aio_is_closed():  # the server went: the run ends
                return


def cmd_write(args):
    state, base = load(args.model)
    size = len(base)
    log = []
    logs = [[] for _ in range(args.writers)]
    stop = threading.Event()
    crashed = []  # a writer that died of anything but the server going
    threading.excepthook = lambda e: crashed.append(e.exc_value)
    threads = [threading.Thread(target=writer, args=(args.uri, k, args.writers, size,
                                                     args.seed, logs[k], stop))
               for k in range(args.writers)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 20
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    stop.set()
    for t in threads:
        t.join()
    if crashed:
        fail("a writer died: %r" % crashed[0])
    for one in logs:
        log.extend(one)
    state["writes"] = [e for e in log if e["kind"] == "write"]
    state["flushes"] = [e for e in log if e["kind"] == "flush" or e.get("fua")]
    save(args.model, state, base)
    print("write: %d writes (%d answered), %d durable points" %
          (len(state["writes"]), sum(1 for e in state["writes"] if e.get("ok")),
           sum(1 for e in state["flushes"] if e.get("ok"))))


def allowed_values(state, base):
    """What each byte may hold: `must`, the value its last durable write
    left, with `last`, that write's place in its writer's order (0: none);
    or the value of a write in `doubt` that comes after it.  A write is
    durable once answered and followed by a durable point sent after its
    answer (a flush, or an FUA write, itself durable), on any connection.
    Each byte is one writer's, whose writes come in order, and a durable
    write makes every earlier one durable: each writer's durable writes are
    a prefix of its answered writes, applied in order; the rest, and the
    failed writes among them, are in doubt."""
    points = [e["sent"] for e in state.get("flushes", []) if e.get("ok")]
    latest = max(points) if points else None
    must = bytearray(base)
    last = array.array("q", [0]) * len(base)
    doubt = []
    by_writer = {}
    for w in state.get("writes", []):
        by_writer.setdefault(w["writer"], []).append(w)
    for writes in by_writer.values():
        writes.sort(key=lambda e: e["seq"])
        durable = 0
        for k, w in enumerate(writes):
            if w.get("ok") and (w.get("fua") or (latest is not None and latest > w["answered"])):
                durable = k + 1
        for k, w in enumerate(writes):
            if k < durable and w.get("ok"):
                start, end = w["offset"], w["offset"] + w["length"]
                must[start:end] = pattern(w["writer"], w["seq"], w["length"])
                last[start:end] = array.array("q", [w["seq"]]) * w["length"]
            else:
                doubt.append(w)
    return must, last, doubt


def wrong_bytes(got, must, last, doubt):
    """The bytes that hold neither their durable value nor a value a write
    in doubt after it put there."""
    explained = bytearray(len(got))
    for w in doubt:
        data = pattern(w["writer"], w["seq"], w["length"])
        for i in range(w["length"]):
            b = w["offset"] + i
            if got[b] != must[b] and got[b] == data[i] and last[b] < w["seq"]:
                explained[b] = 1
    bad = []
    for chunk in range(0, len(got), 4096):
        if got[chunk:chunk + 4096] != must[chunk:chunk + 4096]:
            bad += [b for b in range(chunk, min(chunk + 4096, len(got)))
                    if got[b] != must[b] and not explained[b]]
    return bad, sum(explained)


def read_retrying(h, count, offset):
    """A read, tried again while it fails with EIO: a read that needs room
    in a set full of dirty blocks fails when their write-back fails, and
    the error filter fails only some."""
    for attempt in range(50):
        try:
            return h.pread(count, offset)
        except nbd.Error as e:
            if e.errno != "EIO" or attempt == 49:
                raise
            time.sleep(0.02)


def cmd_check(args):
    state, base = load(args.model)
    size = len(base)
    must, last, doubt = allowed_values(state, base)
    h = nbd.NBD()
    h.connect_uri(args.uri)
    got = bytearray()
    for offset in range(0, size, 64 * KiB):  # small reads: through the cache, not past it
        got += read_retrying(h, min(64 * KiB, size - offset), offset)
    bad, later = wrong_bytes(got, must, last, doubt)
    if bad:
        b = bad[0]
        fail("byte %d reads %d: its last durable write (number %d of its writer) left %d, and "
             "no later write put %d there (%d bytes wrong)" % (b, got[b], last[b], must[b],
                                                                got[b], len(bad)))
    h.flush()
    h.shutdown()
    state = {"cycles": state.get("cycles", 0) + 1}
    save(args.model, state, got)
    print("check: %d bytes as acknowledged, %d of them by a write in doubt" % (size, later))
    if args.final:
        with open(args.final, "rb") as f:
            image = f.read()
        if image != bytes(got):
            first = next(k for k in range(size) if image[k] != got[k])
            fail("the plugin's file differs from what the cache served, first at byte %d" % first)
        print("check: the plugin's file holds every byte")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    w = sub.add_parser("write")
    w.add_argument("uri")
    w.add_argument("model")
    w.add_argument("--writers", type=int, default=4)
    w.add_argument("--seed", type=int, default=1)
    c = sub.add_parser("check")
    c.add_argument("uri")
    c.add_argument("model")
    c.add_argument("--final")
    args = parser.parse_args()
    {"write": cmd_write, "check": cmd_check}[args.command](args)


if __name__ == "__main__":
    main()
