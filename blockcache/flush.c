/* SPDX-License-Identifier: MIT */
/*
 * flush.c - writing dirty blocks back, and dropping blocks: bcache_flush,
 * bcache_discard, and the run writer every write-back goes through.
 *
 * A flush lists every dirty buffer with one walk of the index, locking
 * each (the "listed by flush" state of internal.h), sorts the list by block
 * number, then writes it in runs of consecutive blocks, one backend call a
 * run, through the staging area.  Flushes run one at a time under
 * flush_mutex, which lends them the list and the staging area obtained at
 * creation.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

#include <string.h>

int bcache_write_run(bcache *c, struct buffer **run, uint32_t len, unsigned char *staging)
{
    uint32_t k;
    int err;
    BCACHE_HELD(c);
    BCACHE_CHECK(len == 1 || staging);
    c->stats.write_calls++;
    bcache_unlock(c);
    for (k = 0; len > 1 && k < len; k++)
        memcpy(staging + (size_t)k * c->block_size, run[k]->data, c->block_size);
    err = c->backend.write_blocks(c->backend.ctx, run[0]->number, len,
                                  len > 1 ? staging : run[0]->data);
    bcache_lock(c);
    for (k = 0; k < len; k++) {
        if (err == 0)
            bcache_mark_written(c, run[k]);
        bcache_release(c, run[k]);
    }
    return err;
}

/* ---- Flush: one walk lists the dirty buffers, then each is written. ---- */

struct dirty_list {
    bcache *c;
    uint32_t count; /* buffers listed in c->dirty */
};

/* Visitor: locks every dirty buffer so that it stays while it waits its
 * turn, and lists it. */
static int collect_dirty(void *ctx, tovrick_cache *index, tovrick_tag *tag, const void *id)
{
    struct dirty_list *list = ctx;
    struct buffer *b = bcache_as_buffer(tag);
    (void)id;
    if (tovrick_is_dirty(tag)) {
        tovrick_lock_tag(index, tag);
        b->listed = 1;
        list->c->dirty[list->count++] = b;
    }
    return 0;
}

/* Moves items[k] down the max-heap items[0 .. n - 1] (by block number)
 * until neither child holds a higher block. */
static void sift_down(struct buffer **items, uint32_t k, uint32_t n)
{
    for (;;) {
        uint32_t child = 2 * k + 1;
        struct buffer *t;
        if (child >= n)
            return;
        if (child + 1 < n && items[child + 1]->number > items[child]->number)
            child++;
        if (items[k]->number > items[child]->number)
            return;
        t = items[k];
        items[k] = items[child];
        items[child] = t;
        k = child;
    }
}

/* Block order, so that a flush writes a sequential range sequentially.  A
 * heapsort: it sorts in place, where qsort may allocate. */
static void sort_by_number(struct buffer **items, uint32_t n)
{
    uint32_t k;
    for (k = n / 2; k-- > 0;)
        sift_down(items, k, n);
    while (n-- > 1) {
        struct buffer *top = items[0];
        items[0] = items[n];
        items[n] = top;
        sift_down(items, 0, n);
    }
}

/* Gives back a listed buffer's lock reference. */
static void unlist(bcache *c, struct buffer *b)
{
    b->listed = 0;
    bcache_unlock_buffer(c, b);
}

/*
 * Makes WRITING the longest run of consecutive dirty blocks, at most max,
 * that starts at items[0], moving each from listed to busy.  The first
 * waits until no request uses it; a later one that is busy ends the run,
 * since nobody sleeps holding a busy buffer.  Blocks written back
 * meanwhile are unlisted and skipped while the run is empty, and end it
 * otherwise.  Returns the run's length; *used counts the items consumed.
 */
static uint32_t take_run(bcache *c, struct buffer **items, uint32_t n, uint32_t max,
                         uint32_t *used)
{
    uint32_t skipped = 0, len = 0;
    while (skipped + len < n && len < max) {
        struct buffer *b = items[skipped + len];
        if (len > 0 && (b->number != items[skipped + len - 1]->number + 1 || b->busy != IDLE))
            break;
        while (b->busy != IDLE)
            bcache_wait_idle(c);
        if (!tovrick_is_dirty(&b->hdr)) {
            if (len > 0)
                break;
            unlist(c, b);
            skipped++;
            continue;
        }
        b->listed = 0;
        b->busy = WRITING; /* the listing's lock reference becomes busy's */
        len++;
    }
    *used = skipped + len;
    return len;
}

/*
 * Waits for a running flush to end, then writes back what is dirty now:
 * what the running flush wrote is clean, what it failed to write is
 * still dirty, so nothing dirty when this call began is missed.
 */
int bcache_flush(bcache *c)
{
    struct dirty_list list = {c, 0};
    uint32_t k, used, len;
    int err = 0, e;
    pthread_mutex_lock(&c->flush_mutex);
    bcache_lock(c);
    if (tovrick_num_dirty(c->index) > 0) {
        tovrick_visit_tags(c->index, collect_dirty, &list);
        sort_by_number(c->dirty, list.count);
    }
    for (k = 0; k < list.count; k += used) {
        len = take_run(c, c->dirty + k, list.count - k, c->max_run, &used);
        if (len > 0 && (e = bcache_write_run(c, c->dirty + k + used - len, len, c->staging)) != 0 &&
            err == 0)
            err = e;
    }
    e = bcache_flush_backend(c);
    bcache_unlock(c);
    pthread_mutex_unlock(&c->flush_mutex);
    return err ? err : e;
}

/* ---- Discard ---- */

/* Drops one block unless it is pinned; waits for requests and flushes using it. */
static void discard_one(bcache *c, uint64_t block)
{
    for (;;) {
        struct buffer *b = bcache_as_buffer(tovrick_lookup(c->index, &block));
        if (!b || b->pins > 0)
            return;
        if (tovrick_get_refcount(&b->hdr) > 0) {
            bcache_wait_idle(c);
            continue;
        }
        tovrick_clear_dirty2(c->index, &b->hdr, TOVRICK_KEEP_PLACE);
        tovrick_remove_tag(c->index, &b->hdr);
        return;
    }
}

struct block_range {
    uint64_t first, count;
    struct buffer **found;
    uint32_t n;
};

static int in_range(const struct block_range *r, uint64_t number)
{
    return number - r->first < r->count;
}

static int collect_in_range(void *ctx, tovrick_cache *index, tovrick_tag *tag, const void *id)
{
    struct block_range *r = ctx;
    (void)index;
    (void)id;
    if (in_range(r, bcache_as_buffer(tag)->number))
        r->found[r->n++] = bcache_as_buffer(tag);
    return 0;
}

/* A range larger than the cache: one walk lists its cached buffers, in the
 * flush's list, which flush_mutex lends.  discard_one may sleep, and
 * meanwhile a listed buffer may change hands: each is judged by the block
 * it holds when its turn comes. */
static void discard_walked(bcache *c, uint64_t first, uint64_t count)
{
    struct block_range r = {first, count, c->dirty, 0};
    uint32_t k;
    pthread_mutex_lock(&c->flush_mutex);
    bcache_lock(c);
    tovrick_visit_tags(c->index, collect_in_range, &r);
    for (k = 0; k < r.n; k++)
        if (in_range(&r, r.found[k]->number))
            discard_one(c, r.found[k]->number);
    bcache_unlock(c);
    pthread_mutex_unlock(&c->flush_mutex);
}

void bcache_discard(bcache *c, uint64_t first, uint64_t count)
{
    uint64_t k;
    if (count > c->total) {
        discard_walked(c, first, count);
        return;
    }
    bcache_lock(c);
    for (k = 0; k < count; k++)
        discard_one(c, first + k);
    bcache_unlock(c);
}
