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

int bcache_write_store(bcache *c, uint64_t first, uint32_t n, const void *buf, unsigned flags)
{
    BCACHE_NOT_HELD(c);
    count(&c->stats.write_calls, 1);
    if ((flags & BCACHE_FUA) && c->backend.write_blocks_fua)
        return c->backend.write_blocks_fua(c->backend.ctx, first, n, buf);
    return c->backend.write_blocks(c->backend.ctx, first, n, buf);
}

/* Zeroed blocks written, a run a call. */
static int write_zeroes(bcache *c, uint64_t first, uint64_t n)
{
    int err = 0;
    while (err == 0 && n > 0) {
        uint32_t part = n < c->max_run ? (uint32_t)n : c->max_run;
        err = bcache_write_store(c, first, part, c->zeroes, 0);
        first += part;
        n -= part;
    }
    return err;
}

int bcache_zero_store(bcache *c, uint64_t first, uint64_t n, unsigned flags, int write_instead)
{
    const uint64_t most = ((uint64_t)1 << 31) / c->block_size; /* the callback's count is 32-bit */
    uint64_t at = first, left = n;
    int err = c->backend.zero_blocks ? 0 : ENOTSUP;
    BCACHE_NOT_HELD(c);
    while (err == 0 && left > 0) {
        uint32_t part = (uint32_t)(left < most ? left : most);
        count(&c->stats.zero_calls, 1);
        err = c->backend.zero_blocks(c->backend.ctx, at, part, flags);
        at += part;
        left -= part;
    }
    if (err == ENOTSUP && write_instead) /* nothing was zeroed: write them all */
        err = write_zeroes(c, first, n);
    return err;
}

int bcache_flush_store(bcache *c)
{
    BCACHE_NOT_HELD(c);
    if (!c->backend.flush)
        return 0;
    count(&c->stats.flush_calls, 1);
    return c->backend.flush(c->backend.ctx);
}
