# SPDX-License-Identifier: MIT
"""NBD clients (libnbd) that drive the tovrick filter and check every answer.

    nbd_clients.py race URI INITIAL SIZE EXPECTED [options]
    nbd_clients.py background URI IMAGE [options]
    nbd_clients.py scan URI SIZE LOG [options]
    nbd_clients.py fit URI CACHE-SIZE LOG
    nbd_clients.py seqread URI IMAGE LOG [options]
    nbd_clients.py fastzero URI
    nbd_clients.py durable URI IMAGE LOG [options]
    nbd_clients.py fuatrim URI LOG
    nbd_clients.py trim URI OUT
    nbd_clients.py statsfile URI STATSFILE [options]
    nbd_clients.py mapwrites URI [options]
    nbd_clients.py statsmatch STATSFILE NBDKIT-STATS
    nbd_clients.py failing_flush URI IMAGE LOG --error-file FILE
    nbd_clients.py rewrite_in_flight URI IMAGE LOG
    nbd_clients.py fua_runs URI IMAGE LOG --error-file FILE [options]

race: several connections at once, several requests in flight on each,
reading and writing (and zeroing) overlapping ranges of 512 B to 1 MiB.
The image is cut into extents of 512 B to just over 1 MiB, each owned by
one client: a client writes only inside its own extents, so blocks are shared
between clients but bytes are not, and the model of the image (the last
acknowledged write of each byte) is exact.  Any client reads any range; a
read must return the model's bytes wherever no write to the extent was in
flight or issued between the read's issue and its reply.  At the end the
whole image is read back, flushed, and the model is written to EXPECTED
for the caller to compare with the backing file once the server is gone.
With --image (the plugin's file), whenever a flush returns the file must
hold every write acknowledged before the flush was sent: each byte holds
that write's value, or the value of a write to its extent not acknowledged
then (in flight, or issued since: one write at a time goes to an extent,
so only those can have replaced it); and whenever an FUA write returns,
the file holds its bytes.  With --end disconnect or sigterm, the run ends
instead with writes and a flush and, while the plugin log shows its
write-back in flight, writes the flush does not cover, acknowledged; then
every client disconnects, after a SIGTERM to nbdkit for sigterm.  The file
must hold every acknowledged write (the others old or new bytes) once the
log shows every client gone, or, for sigterm, once the caller creates
--stopped after nbdkit exited.

background: writes more than the dirty high-water mark and, without any
flush, waits for the write-back thread to put the data in the file (with
--plugin-log, in runs no longer than its staging area); with
--error-file, first checks that while the plugin's writes fail, the next
flush fails and nothing is lost, and that once they stop a flush succeeds.

scan: a hot set read several times, a sequential read of the whole image,
the hot set again; counts, from nbdkit's log filter below the cache, how
many hot blocks the plugin had to read in each phase.

fit: whole blocks over exactly the cache's size, written in shuffled order
and read back, reach the plugin only when one block more needs room (the
victim and its neighbours, one run) and at the flush: each block once, in
runs no longer than the staging areas.

seqread: small sequential reads at queue depth 1 to the end of the
export, checked against the file; the plugin log must show no read past
the end, no failed read and (with --max-plugin-reads) few plugin calls.

fastzero: a fast zero either zeroes or fails with ENOTSUP, touching
nothing outside its range.

durable: what each reply promises is in the plugin's file when it comes
(after a flush, an FUA write or zero, every write in writethrough mode,
also at the export's unaligned end), with the plugin's flush after the
writes in the log; a flush on a second connection covers the first's
writes; while the plugin's writes fail, a write that must reach it fails;
while its trims fail, a trim fails and the data it covered is still
written back.

fuatrim: an FUA trim's reply comes after the plugin trimmed with FUA, or
trimmed and flushed.

trim: writes, trims and flushes, then saves what the export reads as, to
compare with the same run, cut to whole blocks, straight against the plugin.

statsfile: writes, reads, zeroes, trims, flushes and asks for block status
while a thread reads the filter's statistics file over and over: every
read must find whole JSON lines, one for the default export, with every
counter, none going down, and the file must be rewritten several times.

mapwrites: one client writes blocks into holes, one at a time, while the
background thread and flushes write them back; after each write another
client's block status over the whole export must call every block written
so far data, whether it is dirty, being written back or in the plugin.

statsmatch: after exit, the statistics file's last version against the
file of nbdkit's stats filter placed under the cache: the same plugin calls
and bytes, kind by kind (with several exports, the lines summed).

failing_flush: runs of dirty blocks a block apart, so that a flush hands
the pool many runs at once; while the error filter fails about half the
plugin's writes, that flush fails with EIO, its runs wrote in parallel,
some failed and some not, and the data still reads back; once the fault
is gone the next flush writes exactly the runs that failed, and the file
holds every write.

rewrite_in_flight: a block's write-back is held in the plugin (a slow
plugin: the delay filter) when the block is written again, and a flush
sent; the write-back was a flush's, or an FUA write's.  The plugin must
end up with the newer data, from exactly two writes of the block, the
second entered after the first returned.

fua_runs: FUA writes (in writethrough mode, plain writes too) of one to
several runs' worth of blocks, beside dirty blocks just outside them: each
is in the plugin's file when it returns, written with one plugin write per
run of at most RUN_BYTES, covering its blocks and no other; with the
plugin's FUA, or a plugin flush after them when the plugin has none
(--no-plugin-fua); none in writethrough mode without FUA.  While the
plugin's writes fail, such a request fails after trying each of its runs;
once they succeed again a flush puts everything in the file.

Every failure prints what was expected and what came back, and exits 1.
"""

import argparse
import bisect
import errno
import json
import os
import random
import re
import select
import signal
import sys
import time
import types

import nbd

KiB = 1024
MiB = 1024 * KiB
BLOCK = 4096  # the cache's block size in every case that cares
RUN_BYTES = MiB  # the most one write-back call moves (BCACHE_FLUSH_RUN_BYTES)


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def connect(uri):
    h = nbd.NBD()
    h.connect_uri(uri)
    return h


def unexplained_byte(got, want, writes):
    """The first byte of GOT that holds neither WANT's value nor that of a
    write of WRITES covering it, or None.  A write is a dict with offset,
    count and data (None: zeroes).  Compared a block at a time between the
    writes' edges; only a piece that matches none of them whole is
    compared byte by byte, so a block caught half written still passes."""
    if got == want:
        return None
    edges = set(range(0, len(want), BLOCK)) | {len(want)}
    for w in writes:
        edges.update((w["offset"], w["offset"] + w["count"]))
    edges = sorted(e for e in edges if e <= len(want))
    for a, b in zip(edges, edges[1:]):
        if got[a:b] == want[a:b]:
            continue
        covering = [w for w in writes if w["offset"] <= a and b <= w["offset"] + w["count"]]
        values = [bytes(b - a) if w["data"] is None
                  else w["data"][a - w["offset"]:b - w["offset"]] for w in covering]
        if got[a:b] in values:
            continue
        for k in range(b - a):
            if got[a + k] != want[a + k] and all(v[k] != got[a + k] for v in values):
                return a + k
    return None


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def log_size(rng, size):
    """A request size between 512 B and SIZE, uniform in its logarithm."""
    lo = min(512, size)
    return min(size, int(lo * (size / lo) ** rng.random()))


# ---- race: the model check ----

class Extents:
    """The image cut into extents, each owned by one client.

    starts[e] .. ends[e] - 1 are extent e's bytes; owner[e] its client;
    busy[e] whether a write or zero to it is in flight (at most one is);
    epoch[e] counts the writes ever issued to it, so a read that saw the
    same epoch at issue and at reply overlapped no write to the extent."""

    def __init__(self, size, clients, rng):
        self.starts, self.ends, self.owner = [], [], []
        # Mostly small extents, so that most blocks of their stretches are
        # shared between clients; a few above 1 MiB for the largest writes.
        sizes = [(0.75, 512, 4 * KiB), (0.20, 4 * KiB, 64 * KiB),
                 (0.035, 64 * KiB, 256 * KiB), (0.015, 1 * MiB, 1 * MiB + 4 * KiB)]
        offset = 0
        while offset < size:
            pick, lo, hi = rng.random(), 0, 0
            for share, lo, hi in sizes:
                if pick < share:
                    break
                pick -= share
            length = min(rng.randint(lo, hi), size - offset)
            self.starts.append(offset)
            self.ends.append(offset + length)
            self.owner.append(rng.randrange(clients))
            offset += length
        self.busy = [False] * len(self.starts)
        self.epoch = [0] * len(self.starts)
        self.mine = [[e for e in range(len(self.starts)) if self.owner[e] == c]
                     for c in range(clients)]

    def shared_blocks(self):
        """Blocks that hold bytes of more than one client."""
        owners = {}
        for start, end, owner in zip(self.starts, self.ends, self.owner):
            for b in range(start // BLOCK, (end - 1) // BLOCK + 1):
                owners.setdefault(b, set()).add(owner)
        return sum(1 for o in owners.values() if len(o) > 1)

    def overlapping(self, offset, count):
        first = bisect.bisect_right(self.starts, offset) - 1
        e = first
        while e < len(self.starts) and self.starts[e] < offset + count:
            yield e
            e += 1


class Race:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        with open(args.initial, "rb") as f:
            self.model = bytearray(f.read())
        if len(self.model) != args.size:
            fail("%s holds %d bytes, not %d" % (args.initial, len(self.model), args.size))
        self.extents = Extents(args.size, args.clients, self.rng)
        self.handles = [connect(args.uri) for _ in range(args.clients)]
        self.in_flight = [dict() for _ in range(args.clients)]  # cookie -> op
        self.issued = 0
        self.stats = dict(reads=0, writes=0, zeroes=0, flushes=0, checked=0, max_count=0,
                          file_checks=0)
        self.watching = []   # file checks of flushes in flight (see watch)
        self.ending = False  # the connections are being cut: requests may fail
        self.failed = []     # writes and zeroes that failed while ending

    # An op is a dict: kind, offset, count, and for reads the (extent,
    # epoch) pairs that were idle at issue; for writes the extent and data;
    # for flushes their file check.

    def watch(self):
        """What the plugin's file must hold when a flush sent now returns:
        the model as it is, or where a write not acknowledged now covers a
        byte (one in flight, or one issued later: issue_write adds it)
        that write's value.  None without --image."""
        if not self.args.image:
            return None
        check = dict(want=bytes(self.model), writes=self.writes_in_flight())
        self.watching.append(check)
        return check

    def writes_in_flight(self):
        return [op for ops in self.in_flight for op in ops.values()
                if op["kind"] in ("write", "zero")]

    def check_file(self, want, writes, what):
        got = read_file(self.args.image)
        k = unexplained_byte(got, want, writes)
        if k is not None:
            e = next(self.extents.overlapping(k, 1))
            fail("%s: byte %d (block %d, extent %d of client %d) of the plugin's file is "
                 "0x%02x; the last write acknowledged before put 0x%02x there, and none of the "
                 "%d writes not acknowledged then put that value there"
                 % (what, k, k // BLOCK, e, self.extents.owner[e], got[k], want[k], len(writes)))
        self.stats["file_checks"] += 1

    def issue(self, c):
        h, ext, rng = self.handles[c], self.extents, self.rng
        pick = rng.random()
        if pick < self.args.flush_share:
            cookie = h.aio_flush()
            self.in_flight[c][cookie] = dict(kind="flush", check=self.watch())
            self.stats["flushes"] += 1
            return
        if pick < 0.5:
            e = rng.choice(ext.mine[c]) if ext.mine[c] else None
            if e is not None and not ext.busy[e]:
                self.issue_write(c, e)
                return
        self.issue_read(c)

    def issue_read(self, c):
        size, rng, ext = self.args.size, self.rng, self.extents
        count = min(MiB, size) if rng.random() < 0.05 else log_size(rng, min(MiB, size))
        offset = rng.randrange(size - count + 1)
        if rng.random() < 0.5:
            offset -= offset % 512
        idle = [(e, ext.epoch[e]) for e in ext.overlapping(offset, count) if not ext.busy[e]]
        buf = nbd.Buffer(count)
        cookie = self.handles[c].aio_pread(buf, offset)
        self.in_flight[c][cookie] = dict(kind="read", offset=offset, count=count,
                                         buf=buf, idle=idle, client=c)
        self.stats["reads"] += 1

    def issue_write(self, c, e):
        rng, ext = self.rng, self.extents
        start, end = ext.starts[e], ext.ends[e]
        zero = rng.random() < self.args.zero_share
        offset, count = self.write_range(start, end, zero)
        flags = 0
        if zero:
            if rng.random() < 0.5:
                flags |= nbd.CMD_FLAG_NO_HOLE  # without it, nbdkit passes may-trim
            data = None
            cookie = self.handles[c].aio_zero(count, offset, flags=flags)
            self.stats["zeroes"] += 1
        else:
            if rng.random() < 0.05:
                flags |= nbd.CMD_FLAG_FUA
            data = rng.randbytes(count)
            buf = nbd.Buffer.from_bytearray(bytearray(data))
            cookie = self.handles[c].aio_pwrite(buf, offset, flags=flags)
            self.stats["writes"] += 1
        ext.busy[e] = True
        ext.epoch[e] += 1
        op = dict(kind="zero" if zero else "write", offset=offset, count=count, data=data,
                  extent=e, flags=flags, buf=None if zero else buf)
        self.in_flight[c][cookie] = op
        for check in self.watching:
            check["writes"].append(op)

    def write_range(self, start, end, zero):
        """A range inside [start, end): for half the zeroes, whole blocks
        when the extent holds any; otherwise any bytes."""
        rng = self.rng
        first, last = -(-start // BLOCK), end // BLOCK
        if zero and last > first and rng.random() < 0.5:
            a = rng.randrange(first, last)
            b = rng.randrange(a + 1, min(last, a + MiB // BLOCK) + 1)
            return a * BLOCK, (b - a) * BLOCK
        count = min(end - start, MiB)
        if rng.random() >= 0.05:
            count = log_size(rng, count)
        offset = start + rng.randrange(end - start - count + 1)
        if rng.random() < 0.5 and (offset - offset % 512) >= start:
            offset -= offset % 512
        return offset, count

    def complete(self, c, cookie):
        op = self.in_flight[c].pop(cookie)
        if op["kind"] == "flush":
            self.watching = [check for check in self.watching if check is not op["check"]]
        try:
            self.handles[c].aio_command_completed(cookie)
        except nbd.Error as e:
            if not self.ending:
                fail("client %d: %s of %s bytes at %s failed: %s"
                     % (c, op["kind"], op.get("count"), op.get("offset"), e))
            if op["kind"] in ("write", "zero"):
                self.failed.append(op)
            return
        ext = self.extents
        if op["kind"] in ("write", "zero"):
            data = op["data"] if op["data"] is not None else bytes(op["count"])
            self.model[op["offset"]:op["offset"] + op["count"]] = data
            ext.busy[op["extent"]] = False
            self.stats["max_count"] = max(self.stats["max_count"], op["count"])
            if self.args.image and op["flags"] & nbd.CMD_FLAG_FUA:
                self.check_fua(c, op)
        elif op["kind"] == "flush" and op["check"] is not None:
            self.check_file(op["check"]["want"], op["check"]["writes"],
                            "client %d: after a flush returned" % c)
        elif op["kind"] == "read":
            self.check_read(op)

    def check_fua(self, c, op):
        """An FUA write's bytes are in the file when it returns: no other
        write to its extent was in flight, so exactly its bytes."""
        with open(self.args.image, "rb") as f:
            f.seek(op["offset"])
            got = f.read(op["count"])
        if got != op["data"]:
            k = next(i for i in range(op["count"]) if got[i:i + 1] != op["data"][i:i + 1])
            fail("client %d: an FUA write of %d bytes at %d returned, and byte %d of the "
                 "plugin's file is 0x%02x, not its 0x%02x"
                 % (c, op["count"], op["offset"], op["offset"] + k, got[k], op["data"][k]))
        self.stats["file_checks"] += 1

    def check_read(self, op):
        got, offset, count, ext = op["buf"].to_bytearray(), op["offset"], op["count"], self.extents
        self.stats["max_count"] = max(self.stats["max_count"], count)
        for e, epoch in op["idle"]:
            if ext.epoch[e] != epoch:
                continue  # a write to it was issued while the read was in flight
            a, b = max(offset, ext.starts[e]), min(offset + count, ext.ends[e])
            if got[a - offset:b - offset] != self.model[a:b]:
                self.mismatch("client %d read of %d bytes at %d" % (op["client"], count, offset),
                              got[a - offset:b - offset], a, b, e)
            self.stats["checked"] += b - a

    def mismatch(self, what, got, a, b, e):
        want = self.model[a:b]
        k = next(i for i in range(len(want)) if got[i] != want[i])
        fail("%s: byte %d (block %d, extent %d of client %d, %d..%d) is 0x%02x, "
             "the last acknowledged write put 0x%02x there"
             % (what, a + k, (a + k) // BLOCK, e, self.extents.owner[e],
                self.extents.starts[e], self.extents.ends[e], got[k], want[k]))

    def pump(self, timeout):
        """Waits for any connection to become ready, moves its data and
        retires what completed."""
        readers, writers = {}, {}
        for c, h in enumerate(self.handles):
            if self.ending and (h.aio_is_dead() or h.aio_is_closed()):
                continue
            direction = h.aio_get_direction()
            if direction & nbd.AIO_DIRECTION_READ:
                readers[h.aio_get_fd()] = c
            if direction & nbd.AIO_DIRECTION_WRITE:
                writers[h.aio_get_fd()] = c
        r, w, _ = select.select(list(readers), list(writers), [], timeout)
        for fds, client_of, notify in ((r, readers, nbd.NBD.aio_notify_read),
                                       (w, writers, nbd.NBD.aio_notify_write)):
            for fd in fds:
                try:
                    notify(self.handles[client_of[fd]])
                except nbd.Error:
                    if not self.ending:
                        raise
        for c, h in enumerate(self.handles):
            while self.in_flight[c]:
                cookie = h.aio_peek_command_completed()
                if cookie <= 0:
                    break
                self.complete(c, cookie)

    def run(self):
        args = self.args
        deadline = time.monotonic() + args.seconds
        stalled_since = time.monotonic()
        while self.issued < args.ops and time.monotonic() < deadline:
            for c in range(args.clients):
                while len(self.in_flight[c]) < args.depth and self.issued < args.ops:
                    self.issue(c)
                    self.issued += 1
            before = sum(len(f) for f in self.in_flight)
            self.pump(1.0)
            if sum(len(f) for f in self.in_flight) < before:
                stalled_since = time.monotonic()
            elif time.monotonic() - stalled_since > 30:
                fail("no request completed for 30 s")
        if args.end == "flush":
            self.end_with_flush()
        else:
            self.end_with_write_back_in_flight()
        s = self.stats
        print("race: %d clients, %d extents, %d blocks shared; %d requests (%d reads, "
              "%d writes, %d zeroes, %d flushes), largest %d bytes, %d bytes of reads checked, "
              "%d checks of the plugin's file, seed %d"
              % (args.clients, len(self.extents.starts), self.extents.shared_blocks(),
                 self.issued, s["reads"], s["writes"], s["zeroes"], s["flushes"],
                 s["max_count"], s["checked"], s["file_checks"], args.seed))
        if s["checked"] < args.size:
            fail("too few bytes checked: the run proves little")
        if args.image and s["file_checks"] < args.min_file_checks:
            fail("only %d checks of the plugin's file: the run proves little" % s["file_checks"])

    def drain(self):
        end = time.monotonic() + 60
        while any(self.in_flight):
            if time.monotonic() > end:
                fail("requests still in flight 60 s after the last was issued")
            self.pump(1.0)

    def flush_until_writing(self, log):
        """Writes on every connection, then a flush; True once the plugin
        log shows its write-back in flight, False when the flush returned
        first."""
        self.write_round()
        self.drain()
        log.since_mark()
        self.in_flight[0][self.handles[0].aio_flush()] = dict(kind="flush", check=None)
        while any(self.in_flight):
            if any(call.end is None for call in plugin_calls(log.peek(), "Write")):
                return True
            self.pump(0.005)
        return False

    def write_while_writing(self, log):
        """Writes to the last idle extents of every client; True when the
        plugin log still shows a write in flight once they are answered."""
        self.write_round(last=True)
        end = time.monotonic() + 60
        while self.writes_in_flight():
            if time.monotonic() > end:
                fail("writes not answered within 60 s")
            self.pump(0.01)
        return any(call.end is None for call in plugin_calls(log.peek(), "Write"))

    def write_round(self, last=False):
        """A write to each of the first (or last) idle extents of every
        client, up to its depth."""
        for c in range(self.args.clients):
            idle = [e for e in self.extents.mine[c] if not self.extents.busy[e]]
            room = max(self.args.depth - len(self.in_flight[c]), 0)
            for e in idle[len(idle) - room:] if last else idle[:room]:
                self.issue_write(c, e)

    def end_with_flush(self):
        self.drain()
        self.check_whole_image()
        self.handles[0].flush()
        for h in self.handles:
            h.shutdown()
        with open(self.args.expected, "wb") as f:
            f.write(self.model)

    def end_with_write_back_in_flight(self):
        """Writes on every connection, then a flush; once the plugin log
        shows its write-back in flight, more writes to other extents,
        acknowledged while a plugin write is still in flight (the flush's
        write-back listed its blocks before them), and every client
        disconnects (NBD_CMD_DISC), after a SIGTERM to nbdkit for sigterm.
        Then the file holds every acknowledged write, and the bytes of the
        others old or new: when the log shows every client gone
        (disconnect), or once nbdkit exited (sigterm).  No read is in
        flight then, and the server, not the client, closes each
        connection: nbdkit 1.32 aborts (an assertion in raw_send_socket)
        when a client closes a connection while it sends read data.
        nbdkit 1.32 also waits for its clients to go before it exits, so
        after a SIGTERM the clients leave too."""
        args = self.args
        log = PluginLog(args.plugin_log)
        for tries in range(1, 21):
            self.drain()
            if self.flush_until_writing(log) and self.write_while_writing(log):
                break
        else:
            fail("in 20 tries, no plugin write still in flight once the writes after the "
                 "flush were answered")
        self.ending = True
        if args.end == "sigterm":
            os.kill(args.server_pid, signal.SIGTERM)
        for h in self.handles:
            h.aio_disconnect()
        end = time.monotonic() + 60
        while not all(h.aio_is_closed() or h.aio_is_dead() for h in self.handles):
            if time.monotonic() > end:
                fail("connections still open 60 s after every client asked to disconnect")
            self.pump(0.05)
        if args.end == "disconnect":
            gone = lambda: len(re.findall(r" Disconnect ", log.peek(whole=True))) >= args.clients
            wait_for("the log filter seeing every client disconnect", gone, 60)
            what = "after every client disconnected with write-backs in flight"
        else:
            wait_for("the caller seeing nbdkit exit", lambda: os.path.exists(args.stopped), 90)
            what = "after nbdkit stopped by SIGTERM with write-backs in flight"
        self.check_file(bytes(self.model), self.failed + self.writes_in_flight(), what)
        print("race: disconnected with a write-back in flight (try %d); the file holds every "
              "acknowledged write" % tries)

    def check_whole_image(self):
        h = self.handles[-1]
        for offset in range(0, self.args.size, MiB):
            count = min(MiB, self.args.size - offset)
            got = h.pread(count, offset)
            if got != self.model[offset:offset + count]:
                k = next(i for i in range(count) if got[i] != self.model[offset + i])
                e = next(self.extents.overlapping(offset + k, 1))
                self.mismatch("read-back after every request", got[k:], offset + k,
                              offset + count, e)


def race(args):
    Race(args).run()


# ---- background: write-back without a flush, and its failures ----

def wait_for(what, condition, seconds):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            fail("%s: not within %d s" % (what, seconds))
        time.sleep(0.05)


def bytes_in_file(path, offset, data):
    """How many of DATA's blocks, written at OFFSET, the file holds now."""
    with open(path, "rb") as f:
        f.seek(offset)
        held = f.read(len(data))
    return sum(BLOCK for k in range(0, len(data), BLOCK) if held[k:k + BLOCK] == data[k:k + BLOCK])


def background(args):
    data = random.Random(args.seed).randbytes(args.length)
    h = connect(args.uri)
    # Small writes in shuffled order: no stream a cache might let bypass it
    # (unless --in-order: then consecutive dirty blocks make long runs).
    order = list(range(0, args.length, BLOCK))
    if not args.in_order:
        random.Random(args.seed).shuffle(order)
    for k in order:
        h.pwrite(data[k:k + BLOCK], args.offset + k)
    if args.error_file:
        # 1. The plugin's writes fail: the write-back thread tries (the
        #    error filter says so), the data stays readable, a flush fails.
        wait_for("a background write-back attempt while the plugin's writes fail",
                 lambda: "injecting EIO error into pwrite" in open(args.nbdkit_log).read(), 15)
        try:
            h.flush()
            fail("a flush succeeded while every write to the plugin failed")
        except nbd.Error as e:
            print("background: flush while writes fail: %s" % e)
        if h.pread(args.length, args.offset) != data:
            fail("data written before the failed write-backs reads back wrong")
        # 2. The fault goes: a flush succeeds and the file holds everything.
        #    The flush right after may still report a background write-back
        #    that failed before the fault went (and it must, if one did);
        #    the one after that must succeed.
        os.unlink(args.error_file)
        try:
            h.flush()
        except nbd.Error as e:
            print("background: the first flush after the fault reports an earlier failure: %s" % e)
            h.flush()
        if bytes_in_file(args.image, args.offset, data) != args.length:
            fail("after a successful flush the file lacks some of the data")
        print("background: after the fault, flush succeeded, all %d bytes in the file"
              % args.length)
    else:
        # Above the high-water mark, no flush: the write-back thread alone
        # must bring the dirty share down to the mark.
        wait_for("%d of the %d dirty bytes written back without a flush"
                 % (args.need, args.length),
                 lambda: bytes_in_file(args.image, args.offset, data) >= args.need, 15)
        print("background: %d of %d bytes in the file without a flush"
              % (bytes_in_file(args.image, args.offset, data), args.length))
        if h.pread(args.length, args.offset) != data:
            fail("data reads back wrong after the background write-back")
    if args.plugin_log:
        longest = max(c for _, c in PluginLog.calls(PluginLog(args.plugin_log).since_mark(), WRITE))
        if longest > RUN_BYTES:
            fail("a write-back of %d bytes, longer than the %d byte staging area"
                 % (longest, RUN_BYTES))
        print("background: the longest write-back moved %d bytes" % longest)
    h.shutdown()


# ---- the plugin's view, from nbdkit's log filter below the cache ----

READ = re.compile(r" Read id=\d+ offset=0x([0-9a-f]+) count=0x([0-9a-f]+) ")
WRITE = re.compile(r" Write id=\d+ offset=0x([0-9a-f]+) count=0x([0-9a-f]+) ")
FAILED = re.compile(r"\.\.\.(\w+) id=\d+ .*return=-1")


class PluginLog:
    """The lines nbdkit's log filter adds from one mark to the next."""

    def __init__(self, path):
        self.path, self.mark = path, 0

    def since_mark(self):
        with open(self.path) as f:
            f.seek(self.mark)
            text = f.read()
        self.mark += len(text.encode())
        return text

    def peek(self, whole=False):
        """The whole lines added since the mark (or since the start),
        leaving the mark where it is."""
        with open(self.path, "rb") as f:
            f.seek(0 if whole else self.mark)
            text = f.read()
        return text[:text.rfind(b"\n") + 1].decode()

    @staticmethod
    def calls(text, pattern):
        return [(int(m.group(1), 16), int(m.group(2), 16)) for m in pattern.finditer(text)]


CALL = re.compile(r" (?:connection=(\d+) )?(\.\.\.)?(\w+) id=(\d+) (.*)$")


def plugin_calls(text, kind):
    """The plugin calls of KIND (Write, Flush, ...) in TEXT, in the order
    they entered, each with the lines (numbers in TEXT) of its entry and of
    its return (end: None while in flight), its offset, count and FUA flag,
    and what it returned."""
    calls, entered = [], {}
    for n, line in enumerate(text.splitlines()):
        m = CALL.search(line)
        if not m or m.group(3) != kind:
            continue
        key, rest = (m.group(1), m.group(4)), m.group(5)
        if m.group(2) is None:
            offset = re.search(r"offset=0x([0-9a-f]+)", rest)
            count = re.search(r"count=0x([0-9a-f]+)", rest)
            call = types.SimpleNamespace(
                start=n, end=None, returned=None, fua=" fua=1 " in " %s " % rest,
                offset=int(offset.group(1), 16) if offset else None,
                count=int(count.group(1), 16) if count else None)
            entered[key] = call
            calls.append(call)
        elif key in entered:
            entered[key].end = n
            entered[key].returned = int(re.search(r"return=(-?\d+)", rest).group(1))
    return calls


def most_at_once(calls):
    """The most CALLS in flight at once."""
    events = sorted([(c.start, 1) for c in calls] +
                    [(c.end, -1) for c in calls if c.end is not None])
    most = now = 0
    for _, step in events:
        now += step
        most = max(most, now)
    return most


def blocks_of(calls, wanted):
    """The blocks of WANTED (a set of block numbers) that CALLS touch."""
    touched = set()
    for offset, count in calls:
        touched.update(b for b in range(offset // BLOCK, (offset + count - 1) // BLOCK + 1)
                       if b in wanted)
    return touched


def scan(args):
    rng = random.Random(args.seed)
    blocks = args.size // BLOCK
    # Hot blocks spread over the image, never two adjacent: no stream.
    hot = sorted(rng.sample(range(0, blocks, 2), args.hot // BLOCK))
    hot_set = set(hot)
    log = PluginLog(args.log)
    h = connect(args.uri)

    def read_hot():
        order = hot[:]
        rng.shuffle(order)
        for b in order:
            h.pread(BLOCK, b * BLOCK)
        return blocks_of(PluginLog.calls(log.since_mark(), READ), hot_set)

    first = read_hot()
    again = [len(read_hot()) for _ in range(args.passes - 1)]
    for offset in range(0, args.size, MiB):
        h.pread(min(MiB, args.size - offset), offset)
    log.since_mark()
    after = len(read_hot())
    h.shutdown()
    n = len(hot)
    print("scan: %d hot blocks; plugin read %d of them in the first pass, %s in the next, "
          "%d after a %d MiB sequential read (hits %.1f%% before, %.1f%% after)"
          % (n, len(first), again, after, args.size // MiB,
             100.0 * (n - max(again)) / n, 100.0 * (n - after) / n))
    if max(again) > n * 0.05:
        fail("the hot set does not stay in the cache even without a scan")
    if after - max(again) > n * 0.05:
        fail("the scan pushed %d of %d hot blocks out of the cache (at most %d may go)"
             % (after, n, int(n * 0.05)))


def fit(args):
    """Whole blocks written in shuffled order over exactly the cache's
    size at offset 0, then read back: the plugin sees nothing until the
    flush, so every block found room without a write-back."""
    rng = random.Random(args.seed)
    data = rng.randbytes(args.cache)
    log = PluginLog(args.log)
    log.since_mark()
    h = connect(args.uri)
    for phase in ("write", "read"):
        order = list(range(0, args.cache, BLOCK))
        rng.shuffle(order)
        for k in order:
            if phase == "write":
                h.pwrite(data[k:k + BLOCK], k)
            elif h.pread(BLOCK, k) != data[k:k + BLOCK]:
                fail("block %d reads back wrong" % (k // BLOCK))
    text = log.since_mark()
    reads, writes = PluginLog.calls(text, READ), PluginLog.calls(text, WRITE)
    print("fit: %d blocks written and read back: %d plugin reads, %d plugin writes before "
          "the flush" % (args.cache // BLOCK, len(reads), len(writes)))
    if reads or writes:
        fail("a write of the cache's size did not fit: %d plugin writes (first %s), "
             "%d plugin reads (first %s) before any flush"
             % (len(writes), writes[:3], len(reads), reads[:3]))
    # One block more: its set is full of dirty blocks, so a write-back makes
    # room, writing the victim with its dirty neighbours in one call.
    h.pwrite(data[:BLOCK], args.cache)
    room = PluginLog.calls(log.since_mark(), WRITE)
    if len(room) != 1 or room[0][1] < 2 * BLOCK:
        fail("making room wrote %s, not one run of the victim and its neighbours" % room)
    h.flush()
    writes = room + PluginLog.calls(log.since_mark(), WRITE)
    end = 0
    for offset, count in sorted(writes):
        if offset != end:
            fail("a block not written once: a write at %d after %d" % (offset, end))
        if count > RUN_BYTES:
            fail("a run of %d bytes, longer than the %d byte staging area" % (count, RUN_BYTES))
        end = offset + count
    if end != args.cache + BLOCK:
        fail("making room and the flush wrote %d bytes of %d" % (end, args.cache + BLOCK))
    print("fit: making room wrote %d bytes, the flush %d runs" % (room[0][1], len(writes) - 1))
    h.shutdown()


def seqread(args):
    with open(args.image, "rb") as f:
        image = f.read()
    size = len(image)
    log = PluginLog(args.log)
    h = connect(args.uri)
    if h.get_size() != size:
        fail("the export has %d bytes, the file %d" % (h.get_size(), size))
    log.since_mark()
    reads = 0
    for start in args.start:
        for offset in range(start, size, args.request):
            count = min(args.request, size - offset)
            got = h.pread(count, offset)
            reads += 1
            if got != image[offset:offset + count]:
                k = next(i for i in range(count) if got[i] != image[offset + i])
                fail("read of %d bytes at %d: byte %d differs from the file"
                     % (count, offset, offset + k))
    # The last bytes once more, now that readahead had its chance.
    tail = size % BLOCK or BLOCK
    if h.pread(tail, size - tail) != image[size - tail:]:
        fail("the last %d bytes read back wrong" % tail)
    h.shutdown()
    time.sleep(0.2)  # a readahead still in flight reaches the log
    text = log.since_mark()
    plugin = PluginLog.calls(text, READ)
    past = [(o, c) for o, c in plugin if o + c > size]
    if past:
        fail("the plugin was asked to read past its end (%d bytes): %s" % (size, past[:5]))
    failed = FAILED.findall(text)
    if failed:
        fail("the plugin failed %d calls: %s" % (len(failed), failed[:5]))
    print("seqread: %d reads of %d bytes to the end of %d bytes: %d plugin reads"
          % (reads, args.request, size, len(plugin)))
    if args.max_plugin_reads is not None and len(plugin) > args.max_plugin_reads:
        fail("%d plugin reads for %d sequential client reads (at most %d)"
             % (len(plugin), reads, args.max_plugin_reads))


def fastzero(args):
    """A fast zero of whole blocks between written bytes either zeroes
    them or fails with ENOTSUP; the bytes around it keep their data."""
    h = connect(args.uri)
    if not h.can_fast_zero():
        fail("the export offers no fast zero")
    h.pwrite(b"\x5a" * 20000, 1000)
    try:
        h.zero(3 * BLOCK, BLOCK, nbd.CMD_FLAG_FAST_ZERO)
        outcome = "zeroed"
        if h.pread(3 * BLOCK, BLOCK) != bytes(3 * BLOCK):
            fail("a fast zero succeeded but left data behind")
    except nbd.Error as e:
        if e.errnum != errno.ENOTSUP:
            fail("a fast zero failed with %s, not ENOTSUP" % e)
        outcome = "refused with ENOTSUP"
    if h.pread(BLOCK - 1000, 1000) != b"\x5a" * (BLOCK - 1000) or \
            h.pread(21000 - 4 * BLOCK, 4 * BLOCK) != b"\x5a" * (21000 - 4 * BLOCK):
        fail("a fast zero changed bytes outside its range")
    h.shutdown()
    print("fastzero: %s" % outcome)


# ---- durable: what a reply promises, seen in the plugin ----

FLUSH = re.compile(r" Flush id=(\d+) ")
TRIM = re.compile(r" Trim id=(\d+) offset=0x([0-9a-f]+) count=0x([0-9a-f]+) fua=(\d) ")


def returned_0(text, call, m):
    """The plugin call CALL that match M of TEXT began returned 0."""
    return re.search(r"\.\.\.%s id=%s return=0" % (call, m.group(1)), text[m.end():]) is not None


def flush_after(text, pos):
    """A plugin Flush that returned 0 begins in TEXT after POS."""
    return any(returned_0(text, "Flush", m) for m in FLUSH.finditer(text, pos))


def flushed_after(text, offset, count):
    """Every plugin Write overlapping [OFFSET, OFFSET + COUNT) in TEXT, and
    there is one, is durable: written with FUA and returned 0, or followed
    by a plugin Flush that returned 0."""
    last_plain = None
    found = False
    for m in WRITE.finditer(text):
        o, c = int(m.group(1), 16), int(m.group(2), 16)
        if not (o < offset + count and offset < o + c):
            continue
        found = True
        line = text[m.start():text.find("\n", m.start())]
        wid = re.search(r"Write id=(\d+)", line).group(1)
        fua_done = " fua=1 " in line and re.search(
            r"\.\.\.Write id=%s return=0" % wid, text[m.end():])
        if not fua_done:
            last_plain = m.end()
    if not found:
        return False
    return last_plain is None or flush_after(text, last_plain)


def trimmed_durably(text, offset, count):
    """A plugin Trim of [OFFSET, OFFSET + COUNT) in TEXT that returned 0,
    with FUA or followed by a plugin Flush that returned 0."""
    return any(int(m.group(2), 16) == offset and int(m.group(3), 16) == count and
               returned_0(text, "Trim", m) and (m.group(4) == "1" or flush_after(text, m.end()))
               for m in TRIM.finditer(text))


def durable(args):
    """What a reply promises, seen in the plugin's file and its log: a
    flush's reply comes after the dirty blocks were written and the plugin
    flushed, also when the flush comes on another connection (the export
    offers multi-conn); an FUA write's or zero's after its blocks were
    written with the plugin's FUA, or written and the plugin flushed; in writethrough mode a plain write's
    after its blocks were written.  The last writes end at the export's end,
    inside a block.  With --error-file (the error filter's switch, absent
    at start): while the plugin's writes fail, an FUA write fails, and in
    writethrough mode a plain write fails too.  With --trim-error-file
    (another switch): while the plugin's trims fail, a trim fails and
    leaves the cache as it was, so the dirty blocks it covered reach the
    file at the next flush."""
    rng = random.Random(args.seed)
    log = PluginLog(args.log)
    h, other = connect(args.uri), connect(args.uri)
    size = h.get_size()
    if not h.can_multi_conn():
        fail("the export does not offer multi-conn, yet every connection shares the cache")
    log.since_mark()

    def in_file(data, offset):
        with open(args.image, "rb") as f:
            f.seek(offset)
            return f.read(len(data)) == data

    # (what, offset, length, flags, flushing connection): unaligned ends.
    cases = (("plain write", 64 * KiB + 100, 3 * BLOCK, 0, h),
             ("plain write flushed on another connection", 80 * KiB + 3, 2 * BLOCK, 0, other),
             ("FUA write", 200 * KiB + 7, BLOCK + 9, nbd.CMD_FLAG_FUA, None),
             ("FUA zero", 300 * KiB + 5, 3 * BLOCK, nbd.CMD_FLAG_FUA, None),
             ("plain write at the end", size - BLOCK - 300, BLOCK + 300, 0, h),
             ("FUA write at the end", size - 100, 100, nbd.CMD_FLAG_FUA, None))
    for what, offset, length, flags, flusher in cases:
        if what == "FUA zero":
            data = bytes(length)
            h.pwrite(rng.randbytes(length), offset)  # dirty bytes the zero replaces
            h.zero(length, offset, flags)
        else:
            data = rng.randbytes(length)
            h.pwrite(data, offset, flags)
        text = log.since_mark()
        if (flags or args.writethrough) and not in_file(data, offset):
            fail("%s at %d: acknowledged, not in the plugin's file" % (what, offset))
        if flusher:
            flusher.flush()
            text += log.since_mark()
        if not in_file(data, offset) or not flushed_after(text, offset, length):
            fail("%s at %d: acknowledged before its write and a plugin flush after it:\n%s"
                 % (what, offset, text))
        print("durable: %s at %d in the plugin's file, flushed" % (what, offset))
    if args.error_file:
        open(args.error_file, "w").close()
        failing = [("FUA write", nbd.CMD_FLAG_FUA)]
        if args.writethrough:
            failing.append(("writethrough write", 0))
        for what, flags in failing:
            try:
                h.pwrite(rng.randbytes(BLOCK), 400 * KiB, flags)
                fail("%s succeeded while every write to the plugin failed" % what)
            except nbd.Error as e:
                print("durable: %s while the plugin's writes fail: %s" % (what, e))
        os.unlink(args.error_file)
        h.flush()
    if args.trim_error_file:
        offset, data = 600 * KiB, rng.randbytes(2 * BLOCK)
        h.pwrite(data, offset)
        open(args.trim_error_file, "w").close()
        try:
            h.trim(len(data), offset)
            fail("a trim succeeded while every trim of the plugin failed")
        except nbd.Error as e:
            print("durable: trim while the plugin's trims fail: %s" % e)
        os.unlink(args.trim_error_file)
        h.flush()
        if not in_file(data, offset):
            fail("the %d bytes written at %d before a trim that failed are not in the "
                 "plugin's file after a flush" % (len(data), offset))
        print("durable: a failed trim left the data it covered to the flush")
    other.shutdown()
    h.shutdown()


def fuatrim(args):
    """An FUA trim of dirty blocks is durable when its reply comes: the
    plugin trimmed them with FUA, or trimmed them and then flushed."""
    log = PluginLog(args.log)
    h = connect(args.uri)
    offset, length = 500 * KiB, 2 * BLOCK
    h.pwrite(random.Random(args.seed).randbytes(length), offset)  # dirty: the trim drops them
    log.since_mark()
    h.trim(length, offset, nbd.CMD_FLAG_FUA)
    text = log.since_mark()
    if not trimmed_durably(text, offset, length):
        fail("FUA trim at %d: acknowledged before the plugin trimmed with FUA, or trimmed "
             "and flushed:\n%s" % (offset, text))
    print("fuatrim: trimmed in the plugin %s"
          % ("with FUA" if " fua=1 " in text else "and flushed"))
    h.shutdown()


def trim(args):
    """Writes, trims (aligned and not, over dirty, clean and uncached
    blocks), flushes, and saves what the whole export reads as to OUT.  With
    --whole-blocks each trim is cut to the whole blocks in its range, as the
    cache trims: run so straight against the plugin, it gives what the cache
    must give."""
    rng = random.Random(args.seed)
    h = connect(args.uri)
    h.pwrite(rng.randbytes(6 * BLOCK + 200), 2 * BLOCK)      # blocks 2 .. 8, dirty
    h.flush()
    h.pread(2 * BLOCK, 20 * BLOCK)                            # blocks 20, 21 cached clean
    h.pwrite(rng.randbytes(3 * BLOCK), 2 * BLOCK)             # blocks 2 .. 4 dirty again
    for offset, count in ((2 * BLOCK + 100, 3 * BLOCK - 100),  # whole blocks 3, 4 only
                          (7 * BLOCK, BLOCK),                 # block 7, clean, cached
                          (20 * BLOCK + 1, 2 * BLOCK - 2),    # no whole block
                          (21 * BLOCK, 3 * BLOCK)):           # 21 cached, 22, 23 not
        if args.whole_blocks:
            end = (offset + count) // BLOCK * BLOCK
            offset = (offset + BLOCK - 1) // BLOCK * BLOCK
            count = end - offset
        if count > 0:
            h.trim(count, offset)
    data = h.pread(h.get_size(), 0)
    h.flush()
    h.shutdown()
    with open(args.out, "wb") as f:
        f.write(data)

# ---- mapwrites: block status never calls an acknowledged write a hole ----

def mapwrites(args):
    rng = random.Random(args.seed)
    writer, mapper = connect(args.uri), nbd.NBD()
    mapper.add_meta_context("base:allocation")
    mapper.connect_uri(args.uri)
    size = writer.get_size()
    blocks = rng.sample(range(size // BLOCK), args.writes)
    written, replies = [], 0
    for k, b in enumerate(blocks):
        writer.pwrite(rng.randbytes(BLOCK), b * BLOCK)
        written.append(b)
        if k % 50 == 49:
            writer.flush()
        holes, covered = [], [0]

        def note(context, offset, entries, err):
            at = offset
            for length, flags in zip(entries[::2], entries[1::2]):
                if flags & nbd.STATE_HOLE:
                    holes.append((at, at + length))
                at += length
            covered[0] = at
            return 0

        while covered[0] < size:  # a reply may cover less than asked
            mapper.block_status(size - covered[0], covered[0], note)
            replies += 1
        bad = [w for w in written for a, e in holes if a <= w * BLOCK < e]
        if bad:
            fail("after %d writes, block status calls written blocks holes: %s (holes %s)"
                 % (k + 1, bad[:5], holes[:5]))
    writer.shutdown()
    mapper.shutdown()
    print("mapwrites: %d blocks written into holes, each data in every map after its write "
          "(%d block status replies for %d maps)" % (len(written), replies, len(written)))


# ---- statsfile: the statistics file read while a client works ----

STATS_COUNTERS = ("cache_bytes", "block_size", "dirty_blocks", "hits", "misses", "fills",
                  "writebacks", "writeback_errors", "waits", "bypassed_bytes", "readahead_bytes",
                  "plugin_reads", "plugin_read_bytes", "plugin_writes", "plugin_write_bytes",
                  "plugin_zeroes", "plugin_zero_bytes", "plugin_trims", "plugin_trim_bytes",
                  "plugin_flushes", "plugin_extents")
# Counters that only grow (dirty_blocks goes up and down).
STATS_GROWING = [c for c in STATS_COUNTERS if c != "dirty_blocks"]


def read_stats(path, exports=("",)):
    """The statistics file's lines, as dicts; fails on anything but whole
    JSON lines, one per export of EXPORTS (in the order their first
    clients came), each with every counter."""
    with open(path) as f:
        text = f.read()
    if not text.endswith("\n"):
        fail("the statistics file does not end with a newline: %r" % text[-80:])
    lines = []
    for line in text.splitlines():
        try:
            entry = json.loads(line)
        except ValueError as e:
            fail("a line of the statistics file is not JSON (%s): %r" % (e, line))
        missing = [c for c in STATS_COUNTERS + ("export", "time", "pid", "final") if c not in entry]
        if missing:
            fail("the statistics file lacks %s: %r" % (missing, line))
        lines.append(entry)
    if sorted(e["export"] for e in lines) != sorted(exports):
        fail("the statistics file has lines for %s, not for %s"
             % ([e["export"] for e in lines], list(exports)))
    return lines


def statsfile(args):
    """A client's workload of every kind of request, while a thread reads
    the statistics file as fast as it can."""
    import threading
    stop, seen, problems = threading.Event(), {}, []

    def reader():
        last = None
        while not stop.is_set():
            try:
                entry = read_stats(args.statsfile)[0]
            except SystemExit:
                problems.append("a read of the statistics file failed (see above)")
                return
            if last is not None:
                down = [c for c in STATS_GROWING if entry[c] < last[c]]
                if down:
                    problems.append("counters went down: %s" % down)
                    return
            seen[entry["time"]] = entry
            last = entry

    rng = random.Random(args.seed)
    h = nbd.NBD()
    h.add_meta_context("base:allocation")
    h.connect_uri(args.uri)
    size = h.get_size()
    thread = threading.Thread(target=reader)
    thread.start()
    end = time.monotonic() + args.seconds
    requests = 0
    while time.monotonic() < end and not problems:
        offset = rng.randrange(size // BLOCK) * BLOCK
        count = min(rng.choice((BLOCK, 4 * BLOCK, 64 * KiB)), size - offset)
        pick = rng.random()
        if pick < 0.4:
            h.pwrite(rng.randbytes(count), offset)
        elif pick < 0.8:
            h.pread(count, offset)
        elif pick < 0.88:
            h.zero(count, offset)
        elif pick < 0.94:
            h.trim(count, offset)
        elif pick < 0.97:
            h.block_status(count, offset, lambda *a: 0)
        else:
            h.flush()
        requests += 1
    stop.set()
    thread.join()
    h.flush()
    h.shutdown()
    if problems:
        fail(problems[0])
    print("statsfile: %d requests; the file read in %d versions, each whole" % (requests, len(seen)))
    if len(seen) < args.seconds - 1:
        fail("the file was rewritten %d times in %d s" % (len(seen), args.seconds))


def stats_filter_counts(path):
    """nbdkit's stats filter file: {kind: (ops, bytes as it prints them)}."""
    counts = {}
    with open(path) as f:
        for m in re.finditer(r"^(\w+): (\d+) ops, [\d.]+ s, ([\d.]+ \w+)", f.read(), re.M):
            counts[m.group(1)] = (int(m.group(2)), m.group(3))
    return counts


def human_size(n):
    """Bytes as nbdkit's stats filter prints them."""
    for unit, name in ((1 << 30, "GiB"), (1 << 20, "MiB"), (KiB, "KiB")):
        if n >= unit:
            return "%.2f %s" % (n / unit, name)
    return "%d bytes" % n


def statsmatch(args):
    """The plugin calls of every export's line, summed, against the stats
    filter, which counts every export's calls together."""
    lines = read_stats(args.statsfile, args.exports.split(",") if args.exports else ("",))
    for line in lines:
        if not line["final"] or line["dirty_blocks"] != 0:
            fail("the last version is not final, or leaves dirty blocks: %r" % line)
    last = {c: sum(line[c] for line in lines) for c in STATS_COUNTERS if c.startswith("plugin_")}
    theirs = stats_filter_counts(args.nbdkit_stats)
    for kind, calls, nbytes in (("read", "plugin_reads", "plugin_read_bytes"),
                                ("write", "plugin_writes", "plugin_write_bytes"),
                                ("zero", "plugin_zeroes", "plugin_zero_bytes"),
                                ("trim", "plugin_trims", "plugin_trim_bytes"),
                                ("flush", "plugin_flushes", None),
                                ("extents", "plugin_extents", None)):
        ops, printed = theirs.get(kind, (0, "0 bytes"))
        ours = (last[calls], human_size(last[nbytes]) if nbytes else printed)
        if ours != (ops, printed):
            fail("%s: the statistics file says %d calls, %s; the stats filter %d ops, %s"
                 % (kind, ours[0], ours[1], ops, printed))
        print("statsmatch: %s: %d calls, %s, as the stats filter counted" % (kind, ops, printed))
    for line in lines:
        if line["plugin_reads"] == 0 or line["plugin_writes"] == 0:
            fail("the workload reached the plugin too little to prove anything: %r" % line)


# ---- write-back in runs through the pool: failures, rewrites, FUA ----

def covering(calls, offset, count):
    return [c for c in calls if c.offset < offset + count and offset < c.offset + c.count]


def first_difference(got, want):
    return next(k for k in range(len(want)) if got[k:k + 1] != want[k:k + 1])


def wait_all(h, cookies):
    """Waits for the commands COOKIES of H; raises the first failure."""
    end = time.monotonic() + 60
    while cookies:
        cookies = [c for c in cookies if not h.aio_command_completed(c)]
        if cookies and time.monotonic() > end:
            fail("requests not answered within 60 s")
        if cookies:
            h.poll(1000)


def failing_flush(args):
    """See the module's doc: one flush, many runs, about half failing."""
    rng = random.Random(args.seed)
    log = PluginLog(args.log)
    model = bytearray(read_file(args.image))
    h = connect(args.uri)
    runs = [((1 + 4 * k) * BLOCK, 3 * BLOCK) for k in range(args.runs)]
    for offset, count in runs:
        model[offset:offset + count] = rng.randbytes(count)
        h.pwrite(model[offset:offset + count], offset)
    log.since_mark()
    open(args.error_file, "w").close()
    try:
        h.flush()
        err = None
    except nbd.Error as e:
        err = e
    writes = plugin_calls(log.since_mark(), "Write")
    failed = sorted((w.offset, w.count) for w in writes if w.returned != 0)
    if err is None:
        fail("a flush succeeded while %d of its %d plugin writes failed"
             % (len(failed), len(writes)))
    if err.errnum != errno.EIO:
        fail("the flush failed with %s, not the plugin's EIO" % err)
    if sorted((w.offset, w.count) for w in writes) != runs:
        fail("the flush wrote %s, not each of the %d runs once"
             % (sorted((w.offset, w.count) for w in writes), len(runs)))
    if not failed or len(failed) == len(runs):
        fail("the error filter failed %d of %d runs: the case needs some of each"
             % (len(failed), len(runs)))
    if most_at_once(writes) < 2:
        fail("the flush's runs reached the plugin one at a time")
    end = runs[-1][0] + runs[-1][1]
    if h.pread(end, 0) != model[:end]:
        fail("after the failed flush the data reads back wrong")
    os.unlink(args.error_file)
    h.flush()
    again = plugin_calls(log.since_mark(), "Write")
    if sorted((w.offset, w.count) for w in again) != failed or any(w.returned for w in again):
        fail("after the fault the next flush wrote %s; the runs that failed were %s"
             % (sorted((w.offset, w.count, w.returned) for w in again), failed))
    got = read_file(args.image)
    if got != model:
        k = first_difference(got, model)
        fail("byte %d of the plugin's file is 0x%02x, not the written 0x%02x"
             % (k, got[k], model[k]))
    print("failing_flush: %d runs, at most %d at once in the plugin; %d failed, the flush "
          "failed (%s); the next wrote those %d and succeeded" % (len(runs), most_at_once(writes),
                                                                  len(failed), err, len(again)))
    h.shutdown()


def rewrite_in_flight(args):
    """See the module's doc: for each way of starting a write-back, a few
    tries, in case the plugin's write ended before the rewrite was sent."""
    rng = random.Random(args.seed)
    log = PluginLog(args.log)
    h = connect(args.uri)
    block = 16
    for what, flags in (("a flush's", 0), ("an FUA write's", nbd.CMD_FLAG_FUA)):
        for _ in range(3):
            block += 2
            if rewrite_block(h, log, args.image, block, flags, rng, what):
                break
        else:
            fail("%s write-back of a block ended before the rewrite was sent, 3 times: "
                 "the machine is too slow for the plugin's delay" % what)
    h.shutdown()


def rewrite_block(h, log, image, block, flags, rng, what):
    offset = block * BLOCK
    old, new = nbd.Buffer.from_bytearray(bytearray(rng.randbytes(BLOCK))), rng.randbytes(BLOCK)
    log.since_mark()
    if flags:
        cookies = [h.aio_pwrite(old, offset, flags=flags)]
    else:
        h.pwrite(old.to_bytearray(), offset)
        cookies = [h.aio_flush()]
    wait_for("%s write-back of block %d reaching the plugin" % (what, block),
             lambda: covering(plugin_calls(log.peek(), "Write"), offset, BLOCK), 30)
    rewrite = nbd.Buffer.from_bytearray(bytearray(new))
    cookies += [h.aio_pwrite(rewrite, offset), h.aio_flush()]
    in_time = covering(plugin_calls(log.peek(), "Write"), offset, BLOCK)[0].end is None
    wait_all(h, cookies)
    h.flush()
    writes = covering(plugin_calls(log.since_mark(), "Write"), offset, BLOCK)
    if not in_time:
        print("rewrite_in_flight: %s write-back of block %d ended before the rewrite was "
              "sent; again" % (what, block))
        return False
    with open(image, "rb") as f:
        f.seek(offset)
        if f.read(BLOCK) != new:
            fail("%s write-back of block %d was in flight when it was rewritten; after a "
                 "flush the plugin's file does not hold the newer data" % (what, block))
    if len(writes) != 2 or any(w.returned != 0 for w in writes):
        fail("%s write-back of block %d, then its rewrite: the plugin saw %s, not two "
             "writes that succeeded" % (what, block, [vars(w) for w in writes]))
    if writes[0].end > writes[1].start:
        fail("%s write-back of block %d (log lines %d-%d) was in flight when the plugin's "
             "next write of the block began (line %d)"
             % (what, block, writes[0].start, writes[0].end, writes[1].start))
    if flags and not writes[0].fua:
        fail("the FUA write reached the plugin without FUA")
    print("rewrite_in_flight: %s write-back of block %d in flight at the rewrite; the "
          "plugin wrote the block twice, one after the other, and holds the newer data"
          % (what, block))
    return True


def check_runs(what, text, first, end, size, durable):
    """The plugin calls in TEXT of a request that wrote blocks first .. end
    - 1: one write per run of at most RUN_BYTES, covering them once; with
    durable "fua" each with FUA, with "flush" none with FUA and a plugin
    flush after the last returned, with None neither."""
    writes = plugin_calls(text, "Write")
    spans = sorted((w.offset, w.count) for w in writes)
    at = first * BLOCK
    for offset, count in spans:
        if offset != at or count > RUN_BYTES:
            fail("%s: the plugin's writes %s do not cover blocks %d-%d once each, in runs "
                 "of at most %d bytes" % (what, spans, first, end - 1, RUN_BYTES))
        at = offset + count
    runs = -(-(end - first) * BLOCK // RUN_BYTES)
    if at != min(end * BLOCK, size) or len(writes) != runs:
        fail("%s: %d plugin writes %s for blocks %d-%d, not one per run: %d"
             % (what, len(writes), spans, first, end - 1, runs))
    if any(w.returned != 0 for w in writes):
        fail("%s: a plugin write failed" % what)
    flushes = plugin_calls(text, "Flush")
    last = max(w.end for w in writes)
    if durable == "fua" and (not all(w.fua for w in writes) or flushes):
        fail("%s: with the plugin's FUA, expected every write with FUA and no flush:\n%s"
             % (what, text))
    if durable == "flush" and (any(w.fua for w in writes) or len(flushes) != 1 or
                               flushes[0].start < last or flushes[0].returned != 0):
        fail("%s: without the plugin's FUA, expected one plugin flush after the writes:\n%s"
             % (what, text))
    if durable is None and (any(w.fua for w in writes) or flushes):
        fail("%s: a writethrough write needs neither FUA nor a flush:\n%s" % (what, text))
    return len(writes), len(flushes)


def fua_runs(args):
    """See the module's doc."""
    rng = random.Random(args.seed)
    log = PluginLog(args.log)
    model = bytearray(read_file(args.image))
    h = connect(args.uri)
    size = h.get_size()
    fua = nbd.CMD_FLAG_FUA
    requests = [("FUA write inside 3 blocks", 8 * BLOCK + 100, 2 * BLOCK + 5, fua),
                ("FUA write of 2.5 MiB", 64 * BLOCK, 640 * BLOCK, fua),
                ("FUA write of 1 MiB across 257 blocks", 800 * BLOCK + 7, MiB, fua)]
    if args.writethrough:
        requests.append(("writethrough write of 2.5 MiB", 1200 * BLOCK, 640 * BLOCK, 0))
    for what, offset, count, flags in requests:
        first, end = offset // BLOCK, -(-(offset + count) // BLOCK)
        for b in (first - 1, end):  # dirty neighbours, outside its runs
            model[b * BLOCK:(b + 1) * BLOCK] = rng.randbytes(BLOCK)
            h.pwrite(model[b * BLOCK:(b + 1) * BLOCK], b * BLOCK)
        log.since_mark()
        model[offset:offset + count] = rng.randbytes(count)
        h.pwrite(model[offset:offset + count], offset, flags)
        with open(args.image, "rb") as f:
            f.seek(offset)
            if f.read(count) != model[offset:offset + count]:
                fail("%s at %d: acknowledged, not in the plugin's file" % (what, offset))
        durable = None if not flags else "fua" if args.plugin_fua else "flush"
        writes, flushes = check_runs(what, log.since_mark(), first, end, size, durable)
        print("fua_runs: %s at %d: %d plugin writes, %d plugin flushes" % (what, offset, writes,
                                                                             flushes))
    failing = [("FUA write of 2.5 MiB", fua)]
    if args.writethrough:
        failing.append(("writethrough write of 2.5 MiB", 0))
    unacknowledged = []
    open(args.error_file, "w").close()
    for what, flags in failing:
        data = rng.randbytes(640 * BLOCK)
        try:
            h.pwrite(data, 64 * BLOCK, flags)
            fail("%s succeeded while every plugin write failed" % what)
        except nbd.Error as e:
            print("fua_runs: %s while the plugin's writes fail: %s" % (what, e))
        writes = plugin_calls(log.since_mark(), "Write")
        if not 1 <= len(writes) <= 640 * BLOCK // RUN_BYTES + 1 or any(
                w.returned == 0 for w in writes):
            fail("%s while the plugin's writes fail: %d plugin writes, returning %s, not "
                 "at most one per run, each failed" % (what, len(writes),
                                                       [w.returned for w in writes]))
        unacknowledged.append(dict(offset=64 * BLOCK, count=len(data), data=data))
    os.unlink(args.error_file)
    h.flush()
    got = read_file(args.image)
    k = unexplained_byte(got, bytes(model), unacknowledged)
    if k is not None:
        fail("after the failures and a flush, byte %d of the plugin's file is 0x%02x; the "
             "last acknowledged write put 0x%02x there" % (k, got[k], model[k]))
    h.shutdown()


def size_arg(text):
    units = {"K": KiB, "M": MiB, "G": 1024 * MiB}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def plugin_command(sub, name, run, log_help="the log filter's file"):
    """A command on URI, the plugin's file IMAGE and the log filter's LOG."""
    c = sub.add_parser(name)
    c.add_argument("uri")
    c.add_argument("image")
    c.add_argument("log", help=log_help)
    c.add_argument("--seed", type=int, default=19)
    c.set_defaults(run=run)
    return c


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("race")
    r.add_argument("uri")
    r.add_argument("initial", help="the backing file's contents before the server started")
    r.add_argument("size", type=size_arg)
    r.add_argument("expected", help="where the model goes at the end")
    r.add_argument("--clients", type=int, default=4)
    r.add_argument("--depth", type=int, default=8, help="requests in flight per client")
    r.add_argument("--ops", type=int, default=4000)
    r.add_argument("--seconds", type=float, default=40, help="stop issuing after this long")
    r.add_argument("--zero-share", type=float, default=0.0)
    r.add_argument("--flush-share", type=float, default=0.05)
    r.add_argument("--seed", type=int, default=19)
    r.add_argument("--image", help="the plugin's file, checked after each flush and FUA write")
    r.add_argument("--min-file-checks", type=int, default=20,
                   help="with --image: fewer checks of the file prove too little")
    r.add_argument("--end", choices=("flush", "disconnect", "sigterm"), default="flush",
                   help="how the run ends: a flush, or with a write-back in flight every "
                   "client disconnecting, after a SIGTERM to nbdkit for sigterm")
    r.add_argument("--plugin-log", help="the log filter's file, for --end disconnect or sigterm")
    r.add_argument("--server-pid", type=int, help="--end sigterm: nbdkit's process")
    r.add_argument("--stopped", help="--end sigterm: the caller creates it once nbdkit exited")
    r.set_defaults(run=race)
    b = sub.add_parser("background")
    b.add_argument("uri")
    b.add_argument("image")
    b.add_argument("--offset", type=size_arg, default=0)
    b.add_argument("--length", type=size_arg, required=True)
    b.add_argument("--need", type=size_arg, default=0, help="bytes that must reach the file")
    b.add_argument("--error-file", help="the error filter's switch, present at start")
    b.add_argument("--nbdkit-log", help="nbdkit's stderr, where the error filter reports")
    b.add_argument("--in-order", action="store_true", help="write the blocks in order")
    b.add_argument("--plugin-log", help="the log filter's file: no write-back above RUN_BYTES")
    b.add_argument("--seed", type=int, default=19)
    b.set_defaults(run=background)
    s = sub.add_parser("scan")
    s.add_argument("uri")
    s.add_argument("size", type=size_arg)
    s.add_argument("log", help="the log filter's file")
    s.add_argument("--hot", type=size_arg, default=MiB)
    s.add_argument("--passes", type=int, default=3)
    s.add_argument("--seed", type=int, default=19)
    s.set_defaults(run=scan)
    f = sub.add_parser("fit")
    f.add_argument("uri")
    f.add_argument("cache", type=size_arg, help="the cache's size in bytes")
    f.add_argument("log", help="the log filter's file")
    f.add_argument("--seed", type=int, default=19)
    f.set_defaults(run=fit)
    z = sub.add_parser("fastzero")
    z.add_argument("uri")
    z.set_defaults(run=fastzero)
    q = sub.add_parser("seqread")
    q.add_argument("uri")
    q.add_argument("image")
    q.add_argument("log", help="the log filter's file")
    q.add_argument("--request", type=size_arg, default=4 * KiB)
    q.add_argument("--start", type=size_arg, action="append", help="where a stream starts")
    q.add_argument("--max-plugin-reads", type=int)
    q.set_defaults(run=seqread)
    d = plugin_command(sub, "durable", durable)
    d.add_argument("--writethrough", action="store_true", help="the cache runs in writethrough mode")
    d.add_argument("--error-file", help="the error filter's switch, absent at start")
    d.add_argument("--trim-error-file", help="the error filter's switch for trims, absent at start")
    u = sub.add_parser("fuatrim")
    u.add_argument("uri")
    u.add_argument("log", help="the log filter's file")
    u.add_argument("--seed", type=int, default=19)
    u.set_defaults(run=fuatrim)
    t = sub.add_parser("trim")
    t.add_argument("uri")
    t.add_argument("out", help="where what the export reads as goes")
    t.add_argument("--whole-blocks", action="store_true", help="trim whole blocks only")
    t.add_argument("--seed", type=int, default=19)
    t.set_defaults(run=trim)
    st = sub.add_parser("statsfile")
    st.add_argument("uri")
    st.add_argument("statsfile", help="the filter's tovrick-statsfile")
    st.add_argument("--seconds", type=int, default=4)
    st.add_argument("--seed", type=int, default=19)
    st.set_defaults(run=statsfile)
    mw = sub.add_parser("mapwrites")
    mw.add_argument("uri")
    mw.add_argument("--writes", type=int, default=300)
    mw.add_argument("--seed", type=int, default=19)
    mw.set_defaults(run=mapwrites)
    sm = sub.add_parser("statsmatch")
    sm.add_argument("statsfile", help="the filter's tovrick-statsfile")
    sm.add_argument("nbdkit_stats", help="the stats filter's statsfile")
    sm.add_argument("--exports", help="the exports the file lists, comma-separated "
                                      "(default: the default export alone)")
    sm.set_defaults(run=statsmatch)
    g = plugin_command(sub, "failing_flush", failing_flush)
    g.add_argument("--error-file", required=True,
                   help="the error filter's switch, absent at start")
    g.add_argument("--runs", type=int, default=32, help="runs of dirty blocks the flush finds")
    plugin_command(sub, "rewrite_in_flight", rewrite_in_flight,
                   "the log filter's file, above the slow plugin")
    fr = plugin_command(sub, "fua_runs", fua_runs)
    fr.add_argument("--error-file", required=True,
                    help="the error filter's switch, absent at start")
    fr.add_argument("--writethrough", action="store_true",
                    help="the cache runs in writethrough mode")
    fr.add_argument("--no-plugin-fua", dest="plugin_fua", action="store_false",
                    help="the plugin has no FUA")
    args = p.parse_args()
    if getattr(args, "start", None) is None and args.command == "seqread":
        args.start = [0]
    try:
        args.run(args)
    except nbd.Error as e:
        fail("%s: a request failed: %s" % (args.command, e))


if __name__ == "__main__":
    main()
