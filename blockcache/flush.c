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
 *
 * The background write-back thread works the same way, under the same
 * mutex, in rounds: when more than high_water buffers are dirty it lists
 * the dirty buffers, sorts them, and writes runs from where its last round
 * stopped (wrapping around), locking only the blocks it will write, until
 * low_water are left or a flush is waiting (which writes everything
 * anyway).  A failed run stays dirty; the error waits in writer_error for
 * the next flush, and the thread rests BCACHE_WRITEBACK_RETRY_MS.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

#include <errno.h>
#include <string.h>
#include <time.h>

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
    c->stats.writeback_errors += err != 0;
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
    bcache_lock(c);
    c->flushes_waiting++;
    bcache_unlock(c);
    pthread_mutex_lock(&c->flush_mutex);
    bcache_lock(c);
    c->flushes_waiting--;
    err = c->writer_error; /* a background write-back failed since the last flush */
    c->writer_error = 0;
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
        bcache_drop(c, b);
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

/* ---- The background write-back thread ---- */

/* Visitor: lists every dirty buffer without locking it; the caller keeps
 * the mutex until it has locked the ones it keeps. */
static int find_dirty(void *ctx, tovrick_cache *index, tovrick_tag *tag, const void *id)
{
    struct dirty_list *list = ctx;
    (void)index;
    (void)id;
    if (tovrick_is_dirty(tag))
        list->c->dirty[list->count++] = bcache_as_buffer(tag);
    return 0;
}

static void reverse(struct buffer **items, uint32_t n)
{
    uint32_t k;
    for (k = 0; k < n / 2; k++) {
        struct buffer *t = items[k];
        items[k] = items[n - 1 - k];
        items[n - 1 - k] = t;
    }
}

/* Rotates items[0 .. n - 1] left by `by`, in place. */
static void rotate(struct buffer **items, uint32_t n, uint32_t by)
{
    reverse(items, by);
    reverse(items + by, n - by);
    reverse(items, n);
}

/*
 * One round, under flush_mutex and the mutex: lists the dirty buffers in
 * block order from the cursor on (wrapping around), keeps and locks as
 * many as bring the dirty count down to low_water, and writes them in
 * runs, stopping early at an error or when a flush waits.  Returns 0 or
 * the first error.
 */
static int write_back_round(bcache *c)
{
    struct dirty_list list = {c, 0};
    uint32_t k, start = 0, want, used, len;
    int err = 0;
    BCACHE_HELD(c);
    tovrick_visit_tags(c->index, find_dirty, &list);
    sort_by_number(c->dirty, list.count);
    while (start < list.count && c->dirty[start]->number < c->cursor)
        start++;
    rotate(c->dirty, list.count, start == list.count ? 0 : start);
    want = list.count > c->low_water ? list.count - c->low_water : 0;
    for (k = 0; k < want; k++) {
        tovrick_lock_tag(c->index, &c->dirty[k]->hdr);
        c->dirty[k]->listed = 1;
    }
    for (k = 0; k < want; k += used) {
        if (err != 0 || c->flushes_waiting > 0) { /* leave the rest dirty */
            used = 1;
            unlist(c, c->dirty[k]);
            continue;
        }
        len = take_run(c, c->dirty + k, want - k, c->max_run, &used);
        if (len > 0) {
            c->cursor = c->dirty[k + used - 1]->number + 1;
            err = bcache_write_run(c, c->dirty + k + used - len, len, c->staging);
        }
    }
    return err;
}

/* The thread: sleeps until the dirty count passes high_water, writes a
 * round, and after a failure rests BCACHE_WRITEBACK_RETRY_MS before trying
 * again, whatever writes wake it meanwhile (only a stop ends the rest). */
static void *write_back_thread(void *arg)
{
    bcache *c = arg;
    struct timespec until;
    int err = 0;
    bcache_lock(c);
    while (c->writer_state == WRITER_RUNNING) {
        if (err != 0) {
            bcache_deadline(&until, BCACHE_WRITEBACK_RETRY_MS);
            while (c->writer_state == WRITER_RUNNING &&
                   bcache_wait_until(c, &c->wake, &until) != ETIMEDOUT)
                continue;
            err = 0;
            continue;
        }
        if (tovrick_num_dirty(c->index) <= c->high_water) {
            bcache_deadline(&until, 60 * 1000);
            bcache_wait_until(c, &c->wake, &until);
            continue;
        }
        bcache_unlock(c);
        pthread_mutex_lock(&c->flush_mutex);
        bcache_lock(c);
        err = write_back_round(c);
        if (err != 0 && c->writer_error == 0)
            c->writer_error = err;
        bcache_unlock(c);
        pthread_mutex_unlock(&c->flush_mutex);
        bcache_lock(c);
    }
    bcache_unlock(c);
    return NULL;
}

void bcache_note_dirty(bcache *c)
{
    BCACHE_HELD(c);
    if (c->high_water == 0 || tovrick_num_dirty(c->index) <= c->high_water)
        return;
    if (c->writer_state == WRITER_NONE) {
        /* Without a thread, requests still make room themselves. */
        c->writer_state = pthread_create(&c->writer, NULL, write_back_thread, c) == 0
                              ? WRITER_RUNNING : WRITER_STOPPED;
        return;
    }
    if (c->writer_state == WRITER_RUNNING)
        pthread_cond_signal(&c->wake);
}

void bcache_stop_writeback(bcache *c)
{
    int running;
    bcache_lock(c);
    running = c->writer_state == WRITER_RUNNING;
    c->writer_state = WRITER_STOPPED;
    pthread_cond_signal(&c->wake);
    bcache_unlock(c);
    if (running)
        pthread_join(c->writer, NULL);
}
