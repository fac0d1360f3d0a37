#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The checking build catches each rule broken on purpose.

For every break in BREAKS, copies the engine's sources to a temporary
directory, makes the one edit, builds the engine test against the copy with
BLOCKCACHE_CHECKS (concurrent_requests.c, or the break's own: cache_file.c
for a cache in a file), and runs it: it must stop on a failed check of the
engine ("blockcache: FILE:LINE: check failed: ..."), not pass, hang or fail
some other way.  An unbroken copy must pass first, so a failure here always
names a rule the checks no longer enforce.

    checks_catch_breaks.py CC SOURCE_DIR TOVRICK_LIBRARY
"""
import os
import shutil
import subprocess
import sys
import tempfile

# (rule, file, text, replacement[, test]): each text occurs exactly once.
BREAKS = (
    ("flush_mutex is taken before the mutex, never while holding it",
     "writeback.c",
     "    bcache_unlock(c);\n    bcache_flush_lock(c);\n    bcache_lock(c);\n"
     "    err = c->writer_error;",
     "    bcache_flush_lock(c);\n    err = c->writer_error;"),
    ("the mutex is never held across a backend call",
     "blockcache.c",
     "    c->stats.fills++;\n    bcache_unlock(c);\n"
     "    err = bcache_read_store(c, b->number, 1, slot ? slot : bcache_data(b));",
     "    c->stats.fills++;\n"
     "    err = bcache_read_store(c, b->number, 1, slot ? slot : bcache_data(b));"),
    ("only a buffer's busy owner touches its bytes",
     "blockcache.c",
     "    bcache_unlock(c);\n"
     "    err = bcache_read_buffer(c, b, in, part, client_part(c, r, b->number, in));\n"
     "    bcache_lock(c);\n    bcache_release(c, b);",
     "    bcache_release(c, b);\n    bcache_unlock(c);\n"
     "    err = bcache_read_buffer(c, b, in, part, client_part(c, r, b->number, in));\n"
     "    bcache_lock(c);"),
    ("claims never overlap",
     "blockcache.c",
     "            clash |= overlaps(&c->claims[k], first, end);",
     "            clash |= 0;"),
    ("no block is newly cached under a claim",
     "blockcache.c",
     "    if (claimed(c, block)) {\n        b = bcache_cached(c, block);",
     "    if (0) {\n        b = bcache_cached(c, block);"),
    ("a set's transient count agrees with its buffers' flags",
     "buffer.c",
     "        c->transients[b->hdr.set] += on ? 1 : (uint32_t)-1;",
     "        (void)0;"),
    ("a transient buffer is clean",
     "buffer.c",
     "    bcache_set_transient(c, b, 0);\n    if (b->flight)",
     "    if (b->flight)"),
    ("a buffer being written back is dirty",
     "blockcache.c",
     "           b->busy == IDLE && !b->flight && tovrick_is_dirty(&b->hdr))\n        first--;",
     "           b->busy == IDLE && !b->flight)\n        first--;"),
    ("no write-back starts on a buffer whose write-back is in flight",
     "writeback.c",
     "        while (b->busy != IDLE || b->flight)\n",
     "        while (b->busy != IDLE)\n"),
    ("lock references are pins, busy's, listings' and a flight's, nothing else",
     "buffer.c",
     "    tovrick_lock_tag(c->index, &b->hdr);\n    b->listed++;",
     "    b->listed++;"),
    ("helpers that change guarded state run under the mutex",
     "blockcache.c",
     "    bcache_lock(c);\n    for (k = 0; k < count; k++)\n        discard_one(c, first + k);\n"
     "    bcache_unlock(c);",
     "    for (k = 0; k < count; k++)\n        discard_one(c, first + k);"),
    # A cache in a file, run by cache_file.c.
    ("meta_mutex comes after flush_mutex and before the mutex",
     "blockcache.c",
     "    bcache_flush_lock(c);\n    bcache_meta_lock(c);\n    bcache_lock(c);\n"
     "    n = bcache_cached_in(c, first, end, c->dirty);",
     "    bcache_flush_lock(c);\n    bcache_lock(c);\n    bcache_meta_lock(c);\n"
     "    n = bcache_cached_in(c, first, end, c->dirty);", "cache_file.c"),
    ("meta_mutex is taken holding no busy buffer",
     "blockcache.c",
     "    err = bcache_write_run(c, run, len, slot, 0);\n",
     "    bcache_unlock(c);\n    bcache_meta_lock(c);\n    bcache_meta_unlock(c);\n"
     "    bcache_lock(c);\n    err = bcache_write_run(c, run, len, slot, 0);\n",
     "cache_file.c"),
    ("a dirty buffer leaves its block only once its entry no longer says DIRTY",
     "blockcache.c",
     "        if (!b || b->pins > 0 || (tovrick_is_dirty(&b->hdr) && b->disk == DISK_DIRTY))",
     "        if (!b || b->pins > 0)", "cache_file.c"),
    ("a buffer whose entry says DIRTY is dirty",
     "buffer.c",
     "    if (now && b->disk != DISK_DIRTY && b->pending != P_DIRTY && c->file->sync_err == 0) {",
     "    if (now && b->pending != P_DIRTY && c->file->sync_err == 0) {", "cache_file.c"),
)


def build_and_run(cc, source, library, engine, work, test="concurrent_requests.c"):
    exe = os.path.join(work, "engine_test")
    sources = [os.path.join(engine, f) for f in sorted(os.listdir(engine)) if f.endswith(".c")]
    subprocess.run([cc, "-std=c11", "-O1", "-g", "-DBLOCKCACHE_CHECKS", "-pthread",
                    "-I", engine, "-I", os.path.join(source, "include"), *sources,
                    os.path.join(source, "blockcache", "tests", test),
                    library, "-lstdc++", "-lm", "-o", exe], check=True)
    try:
        return subprocess.run([exe], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return None


def caught_by(result):
    """The engine's failed-check line, when the run stopped on one."""
    if result is None or result.returncode == 0:
        return None
    for line in result.stderr.splitlines():
        if line.startswith("blockcache: ") and ": check failed: " in line:
            return line
    return None


def main():
    cc, source, library = sys.argv[1:4]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        pristine = os.path.join(work, "pristine")
        shutil.copytree(os.path.join(source, "blockcache"), pristine,
                        ignore=shutil.ignore_patterns("tests", "nbdkit"))
        for test in ("concurrent_requests.c", "cache_file.c"):
            result = build_and_run(cc, source, library, pristine, work, test)
            if result is None or result.returncode != 0:
                print("the unbroken engine does not pass %s:\n%s" %
                      (test, result.stderr[-2000:] if result else "timed out"))
                return 1
        for rule, name, text, replacement, *test in BREAKS:
            engine = os.path.join(work, "broken")
            shutil.rmtree(engine, ignore_errors=True)
            shutil.copytree(pristine, engine)
            path = os.path.join(engine, name)
            with open(path) as f:
                code = f.read()
            if code.count(text) != 1:
                print("FAILED: %s: the text to break is not in %s once" % (rule, name))
                failures += 1
                continue
            with open(path, "w") as f:
                f.write(code.replace(text, replacement))
            result = build_and_run(cc, source, library, engine, work, *test)
            line = caught_by(result)
            if line:
                print("caught: %s: %s" % (rule, line))
            else:
                print("FAILED: %s: %s" % (rule, "timed out" if result is None else
                                          "exit %d, no failed check" % result.returncode))
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
