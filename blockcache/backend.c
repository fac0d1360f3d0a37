/* SPDX-License-Identifier: MIT */
/*
 * backend.c - every call into the backing store.
 *
 * Each call is counted here, once, as it is made: the call counters of
 * bcache_stats are added to atomically, without the mutex, which is never
 * held across a callback (checked).  A zero is counted as zero_calls, or
 * as write_calls for the zeroed blocks written in its place.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

#include <errno.h>

static void count(uint64_t *counter, uint64_t n)
{
    __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

int bcache_read_store(bcache *c, uint64_t first, uint32_t count_, void *buf)
{
    BCACHE_NOT_HELD(c);
    count(&c->stats.read_calls, 1);
    return c->backend.read_blocks(c->backend.ctx, first, count_, buf);
}

/* A cache in a file: one more write the store has not made durable. */
static void note_store_written(bcache *c)
{
    if (c->file)
        __atomic_fetch_add(&c->file->store_written, 1, __ATOMIC_SEQ_CST);
}

int bcache_write_store(bcache *c, uint64_t first, uint32_t n, const void *buf, unsigned flags)
{
    int err;
    BCACHE_NOT_HELD(c);
    count(&c->stats.write_calls, 1);
    if ((flags & BCACHE_FUA) && c->backend.write_blocks_fua)
        return c->backend.write_blocks_fua(c->backend.ctx, first, n, buf);
    err = c->backend.write_blocks(c->backend.ctx, first, n, buf);
    if (err == 0)
        note_store_written(c);
    return err;
}

/* One call's worth of a zero: the store's zero, or zeroed blocks written. */
static int zero_part(bcache *c, uint64_t first, uint32_t n, unsigned flags)
{
    int err;
    count(&c->stats.zero_calls, 1);
    err = c->backend.zero_blocks(c->backend.ctx, first, n, flags);
    if (err == 0)
        note_store_written(c);
    return err;
}

static int write_zeroes_part(bcache *c, uint64_t first, uint32_t n, unsigned flags)
{
    (void)flags;
    return bcache_write_store(c, first, n, c->zeroes, 0);
}

/* Blocks first .. first + n - 1 handed to `part` in calls of at most
 * `most` blocks; stops at the first error.  *done: the blocks handed to
 * calls that succeeded. */
static int in_parts(bcache *c, uint64_t first, uint64_t n, uint64_t most, unsigned flags,
                    int (*part)(bcache *, uint64_t, uint32_t, unsigned), uint64_t *done)
{
    int err = 0;
    *done = 0;
    while (err == 0 && *done < n) {
        uint64_t left = n - *done;
        uint32_t len = (uint32_t)(left < most ? left : most);
        err = part(c, first + *done, len, flags);
        if (err == 0)
            *done += len;
    }
    return err;
}

/*
 * ENOTSUP means the zero changed nothing, so that a fast zero's caller may
 * fall back as if it had never been made.  A refusal after the first call
 * would break that (the earlier calls zeroed their blocks): the zero is
 * then finished with written zeroes, as a zero that may be slow always is.
 */
int bcache_zero_store(bcache *c, uint64_t first, uint64_t n, unsigned flags, int write_instead)
{
    /* The callback's count is 32-bit: at most 2^31 bytes a call. */
    const uint64_t most = ((uint64_t)1 << 31) / c->block_size;
    uint64_t zeroed = 0, written;
    int err = ENOTSUP;
    BCACHE_NOT_HELD(c);
    if (c->backend.zero_blocks)
        err = in_parts(c, first, n, most, flags, zero_part, &zeroed);
    if (err == ENOTSUP && (write_instead || zeroed > 0))
        err = in_parts(c, first + zeroed, n - zeroed, c->max_run, 0, write_zeroes_part, &written);
    return err;
}

/* Raises *at to `value` unless it holds more already, atomically. */
static void raise_to(uint64_t *at, uint64_t value)
{
    uint64_t was = __atomic_load_n(at, __ATOMIC_SEQ_CST);
    while (was < value &&
           !__atomic_compare_exchange_n(at, &was, value, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        continue;
}

int bcache_flush_store(bcache *c)
{
    uint64_t written = c->file ? __atomic_load_n(&c->file->store_written, __ATOMIC_SEQ_CST) : 0;
    int err;
    BCACHE_NOT_HELD(c);
    if (!c->backend.flush)
        return 0;
    count(&c->stats.flush_calls, 1);
    err = c->backend.flush(c->backend.ctx);
    if (err == 0 && c->file) /* every write counted before it began is durable */
        raise_to(&c->file->store_flushed, written);
    return err;
}

void bcache_note_unprotected(bcache *c)
{
    raise_to(&c->file->unprotected, __atomic_load_n(&c->file->store_written, __ATOMIC_SEQ_CST));
}

int bcache_store_unflushed(bcache *c)
{
    return __atomic_load_n(&c->file->store_written, __ATOMIC_SEQ_CST) >
           __atomic_load_n(&c->file->store_flushed, __ATOMIC_SEQ_CST);
}

int bcache_store_unprotected(bcache *c)
{
    return __atomic_load_n(&c->file->unprotected, __ATOMIC_SEQ_CST) >
           __atomic_load_n(&c->file->store_flushed, __ATOMIC_SEQ_CST);
}
