/* SPDX-License-Identifier: MIT */
/*
 * writeback.c - writing dirty blocks back: runs, the pool of write-back
 * threads, flush sweeps, a request's range, and the background thread.
 *
 * Every write-back but a request's making room goes the same way:
 *   1. list the buffers to write, each with a lock reference (listed), so
 *      that they stay while they wait their turn;
 *   2. in block order, take the longest run of consecutive listed blocks
 *      that are still dirty (WRITING), waiting only for the first one to be
 *      free of requests and of a write-back in flight;
 *   3. hand the run to the pool, at most one run per pool thread in flight over the
 *      whole cache (a place is reserved before step 2, so that no thread
 *      waits for the pool holding a run), or, without a pool, write it on
 *      the calling thread;
 *   4. wait until every run of the batch has ended.
 * A run is written with one backend call from a copy in the writing
 * thread's staging area; once copied, its buffers are in flight and free
 * for requests again, so a write never waits for the store on behalf of a
 * write-back.  A buffer is marked clean when the store accepted the copy,
 * unless a write changed it since; it stays dirty otherwise.  No write-back
 * of a buffer starts while another is in flight, so a block rewritten
 * meanwhile is written again after that run, never during it, and older
 * data never lands after newer.  Without a staging area (no pool, no free
 * slot) a one-block run is written from the buffer, held WRITING.
 *
 * Flush: a sweep lists every dirty buffer with one walk of the index,
 * sorts it, writes it (steps 2-4) and flushes the store.  A flush needs a
 * sweep that began after it did: flushes that arrive while a sweep runs
 * wait for the next one, which one of them leads, so any number of
 * concurrent flushes cost at most two sweeps.  Sweeps, background rounds,
 * zeroes and large discards run one at a time under flush_mutex, which
 * lends them the list and the staging area obtained at creation.
 *
 * The background thread works in rounds: when more than high_water
 * buffers are dirty it lists the dirty buffers in block order from where
 * its last round stopped (wrapping around), keeps as many as bring the
 * count down to low_water, and writes them, stopping early at an error or
 * when a flush waits (which writes everything anyway).  A failed run stays
 * dirty; the error waits in writer_error for the next sweep, and the
 * thread rests BCACHE_WRITEBACK_RETRY_MS.
 *
 * A cache in a file differs in three ways.  Its flush is a commit of the
 * file (cachefile.c), which writes nothing back and never waits for a
 * round.  Its runs read the buffers' bytes from the file into the staging
 * area, and sum each block.  And a round's runs leave their buffers dirty
 * (WB_DEFER): once they are all written, the round flushes the backing
 * store and commits the buffers' CLEAN entries, which makes them clean
 * (bcache_clean_written), so that no buffer gives up a block before both
 * the backing store and the file hold it durably.  Below high_water the
 * thread still writes everything back once BCACHE_FILE_WRITEBACK_MS passed
 * without a round (and at once after a restart left blocks dirty), so that
 * the backing store never lags far behind the file; a shorter wait would
 * clean hot blocks only for the next write to dirty them again.  Failures
 * stay in the file for later rounds, reported to no flush.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

#include <errno.h>
#include <string.h>
#include <time.h>

/* Copies the run's bytes into `staging` (summing each block, in a file)
 * and leaves its buffers in flight, free for writers; writes the copy;
 * lands the flight.  A buffer made clean before the store's flush makes
 * the next flush of a file flush the store. */
static int write_copy(bcache *c, struct buffer **run, uint32_t len, unsigned char *staging,
                      unsigned flags)
{
    uint32_t k;
    int err = 0, cleaned = 0;
    bcache_unlock(c);
    for (k = 0; err == 0 && k < len; k++) {
        unsigned char *at = staging + (size_t)k * c->block_size;
        err = bcache_read_buffer(c, run[k], 0, c->block_size, at);
        if (c->file)
            run[k]->crc = bcache_block_crc(c, at);
    }
    bcache_lock(c);
    for (k = 0; k < len; k++)
        bcache_start_flight(c, run[k]);
    bcache_unlock(c);
    if (err == 0)
        err = bcache_write_store(c, run[0]->number, len, staging, flags & BCACHE_FUA);
    bcache_lock(c);
    for (k = 0; k < len; k++)
        cleaned |= bcache_end_flight(c, run[k], err == 0, !(flags & WB_DEFER));
    if (cleaned && !(flags & BCACHE_FUA))
        bcache_note_unprotected(c);
    return err;
}

/* Writes one buffer's bytes in place, holding it WRITING throughout (in
 * RAM: a file always stages). */
static int write_in_place(bcache *c, struct buffer *b, unsigned flags)
{
    int err;
    bcache_unlock(c);
    err = bcache_write_store(c, b->number, 1, bcache_data(b), flags & BCACHE_FUA);
    bcache_lock(c);
    bcache_end_write(c, b, err == 0, 1);
    return err;
}

int bcache_write_run(bcache *c, struct buffer **run, uint32_t len, unsigned char *staging,
                     unsigned flags)
{
    int err;
    BCACHE_HELD(c);
    BCACHE_CHECK((len == 1 && !c->file) || staging);
    err = staging ? write_copy(c, run, len, staging, flags) : write_in_place(c, run[0], flags);
    if (err == 0)
        c->stats.writebacks += len;
    else
        c->stats.writeback_errors++;
    return err;
}

static void note_result(struct batch *batch, uint32_t len, int err)
{
    if (err == 0)
        batch->written += len;
    else if (batch->err == 0)
        batch->err = err;
}

/* ---- The pool ---- */

/* A pool thread: takes queued runs, oldest first, and writes each from its
 * own staging area, until the pool stops and nothing is queued. */
static void *pool_thread(void *arg)
{
    bcache *c = arg;
    unsigned char *staging;
    bcache_lock(c);
    staging = c->pool_staging + (size_t)c->pool_joined++ * c->max_run * c->block_size;
    for (;;) {
        struct job job;
        uint32_t k;
        int err;
        while (c->queued == 0 && c->pool_state == POOL_RUNNING)
            bcache_wait(c, &c->work);
        if (c->queued == 0)
            break;
        job = c->queue[c->queue_head];
        c->queue_head = (c->queue_head + 1) % POOL_MAX;
        c->queued--;
        for (k = 0; k < job.len; k++)
            bcache_adopt(c, job.run[k]);
        err = bcache_write_run(c, job.run, job.len, staging, job.flags);
        note_result(job.batch, job.len, err);
        job.batch->in_flight--;
        c->in_flight--;
        pthread_cond_broadcast(&c->done);
    }
    bcache_unlock(c);
    return NULL;
}

/* 1 when the pool takes runs, starting its threads with the first. */
static int pool_running(bcache *c)
{
    BCACHE_HELD(c);
    if (c->pool_state == POOL_NONE && c->pool_size > 0) {
        while (c->pool_started < c->pool_size &&
               pthread_create(&c->pool[c->pool_started], NULL, pool_thread, c) == 0)
            c->pool_started++;
        c->pool_state = c->pool_started > 0 ? POOL_RUNNING : POOL_STOPPED;
    }
    return c->pool_state == POOL_RUNNING;
}

/* Reserves a place in the pool for the batch's next run, waiting while
 * every pool thread has a run (the caller holds no busy buffer); 0 when
 * there is no pool. */
static int reserve(bcache *c, struct batch *batch)
{
    if (!pool_running(c))
        return 0;
    while (c->in_flight >= c->pool_started)
        bcache_wait(c, &c->done);
    c->in_flight++;
    batch->in_flight++;
    return 1;
}

static void unreserve(bcache *c, struct batch *batch)
{
    c->in_flight--;
    batch->in_flight--;
    pthread_cond_broadcast(&c->done);
}

static void queue_run(bcache *c, struct buffer **run, uint32_t len, unsigned flags,
                      struct batch *batch)
{
    uint32_t k;
    BCACHE_CHECK(c->queued < c->pool_started);
    for (k = 0; k < len; k++)
        bcache_hand_over(run[k]);
    c->queue[(c->queue_head + c->queued) % POOL_MAX] = (struct job){run, len, flags, batch};
    c->queued++;
    pthread_cond_signal(&c->work);
}

static void wait_batch(bcache *c, struct batch *batch)
{
    while (batch->in_flight > 0)
        bcache_wait(c, &c->done);
}

void bcache_stop_pool(bcache *c)
{
    uint32_t k, started;
    bcache_lock(c);
    started = c->pool_state == POOL_RUNNING ? c->pool_started : 0;
    c->pool_state = POOL_STOPPED;
    pthread_cond_broadcast(&c->work);
    bcache_unlock(c);
    for (k = 0; k < started; k++)
        pthread_join(c->pool[k], NULL);
}

/* ---- Runs of listed buffers ---- */

/*
 * Step 2: makes WRITING the longest run of consecutive dirty blocks, at
 * most max, that starts at items[0].  The first waits until no request
 * uses it and no write-back of it is in flight; a later one that is busy
 * or in flight ends the run, since nobody sleeps holding a busy buffer.
 * Blocks written back meanwhile are unlisted and skipped while the run is
 * empty, and end it otherwise.  Returns the run's length; *used counts
 * the items consumed (the run is their last `len`).
 */
static uint32_t take_run(bcache *c, struct buffer **items, uint32_t n, uint32_t max,
                         uint32_t *used)
{
    uint32_t skipped = 0, len = 0;
    BCACHE_HELD(c);
    while (skipped + len < n && len < max) {
        struct buffer *b = items[skipped + len];
        if (len > 0 && (b->number != items[skipped + len - 1]->number + 1 || b->busy != IDLE ||
                        b->flight))
            break;
        while (b->busy != IDLE || b->flight)
            bcache_wait_idle(c);
        if (!tovrick_is_dirty(&b->hdr)) {
            if (len > 0)
                break;
            bcache_unlist(c, b);
            skipped++;
            continue;
        }
        bcache_write_listed(c, b);
        len++;
    }
    *used = skipped + len;
    return len;
}

/* Steps 2 and 3 over items[0 .. n - 1], listed and in block order.  Runs
 * written on this thread go through `staging`, of inline_max blocks.  With
 * `yield`, stops at the batch's first error or when a flush waits, and
 * unlists what is left. */
static void write_listed(bcache *c, struct buffer **items, uint32_t n, unsigned flags,
                         struct batch *batch, unsigned char *staging, uint32_t inline_max,
                         int yield)
{
    uint32_t k, used, len;
    for (k = 0; k < n; k += used) {
        int pooled;
        /* A flush of a file waits for no round: no need to yield to it. */
        if (yield && (batch->err != 0 || (c->flushes_waiting > 0 && !c->file))) {
            used = 1;
            bcache_unlist(c, items[k]);
            continue;
        }
        pooled = reserve(c, batch);
        len = take_run(c, items + k, n - k, pooled ? c->max_run : inline_max, &used);
        if (len == 0 && pooled)
            unreserve(c, batch);
        else if (pooled)
            queue_run(c, items + k + used - len, len, flags, batch);
        else if (len > 0)
            note_result(batch, len, bcache_write_run(c, items + k + used - len, len, staging,
                                                     flags));
        if (len > 0 && yield)
            c->cursor = items[k + used - 1]->number + 1;
    }
}

/* ---- Flush ---- */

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

/* Block order, so that a sequential range is written sequentially.  A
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

/* Every dirty buffer, in block order, in c->dirty; returns how many.  The
 * index's per-set dirty counts lead straight to the sets that hold one,
 * and the search stops once it has found them all, so a flush of a few
 * blocks does not walk the whole cache. */
static uint32_t find_dirty(bcache *c)
{
    const tovrick_cache *index = c->index;
    uint32_t s, w, n = 0, want = index->num_dirty;
    BCACHE_FLUSH_HELD(c);
    for (s = 0; n < want && s < index->num_sets; s++) {
        if (index->dirty_per_set[s] == 0)
            continue;
        for (w = 0; w < index->num_ways; w++) {
            struct buffer *b = bcache_buffer_at(c, s * index->num_ways + w);
            if (tovrick_is_dirty(&b->hdr))
                c->dirty[n++] = b;
        }
    }
    sort_by_number(c->dirty, n);
    return n;
}

/* One sweep, holding flush_mutex and the mutex: writes back every buffer
 * dirty when it began.  Returns 0 or the first error. */
static int sweep(bcache *c)
{
    struct batch batch = {0, 0, 0};
    uint32_t k, n = find_dirty(c);
    for (k = 0; k < n; k++)
        bcache_list(c, c->dirty[k]);
    write_listed(c, c->dirty, n, 0, &batch, c->staging, c->max_run, 0);
    wait_batch(c, &batch);
    return batch.err;
}

/* A flush of a cache in RAM: a sweep, then the store's flush; the mutex
 * is held on entry and on return. */
static int sweep_and_flush(bcache *c)
{
    int err, e;
    bcache_unlock(c);
    bcache_flush_lock(c);
    bcache_lock(c);
    err = c->writer_error; /* a background write-back failed since the last sweep */
    c->writer_error = 0;
    e = sweep(c);
    bcache_unlock(c);
    if (err == 0)
        err = e;
    e = bcache_flush_store(c);
    bcache_flush_unlock(c);
    bcache_lock(c);
    return err ? err : e;
}

/* A flush of a cache in a file: commits the file, then flushes the store
 * when writes it holds went past the file since its last flush; the mutex
 * is held on entry and on return. */
static int commit_file(bcache *c)
{
    int err;
    bcache_unlock(c);
    bcache_meta_lock(c);
    err = bcache_commit(c, NULL, NULL, 0, COMMIT_CLEAN);
    bcache_meta_unlock(c);
    if (err == 0 && bcache_store_unprotected(c))
        err = bcache_flush_store(c);
    bcache_lock(c);
    return err;
}

/* Leads the next sweep (in a file, a commit) and records the result. */
static void lead_sweep(bcache *c)
{
    c->sweep_running = 1;
    c->sweeps_begun++;
    c->sweep_err = c->file ? commit_file(c) : sweep_and_flush(c);
    c->sweeps_ended = c->sweeps_begun;
    c->sweep_running = 0;
    pthread_cond_broadcast(&c->swept);
}

/*
 * Waits for a sweep that began after this call did: what was dirty then
 * is written back by it, or was written back before it and is flushed by
 * its store flush.  The result is that sweep's (or a later one's, which
 * covered the same blocks).
 */
int bcache_flush(bcache *c)
{
    uint64_t target;
    int err;
    bcache_lock(c);
    target = c->sweeps_begun + 1;
    c->flushes_waiting++;
    while (c->sweeps_ended < target) {
        if (!c->sweep_running)
            lead_sweep(c);
        else
            bcache_wait(c, &c->swept);
    }
    if (--c->flushes_waiting == 0 && !c->file)
        pthread_cond_signal(&c->wake); /* the background thread waits for flushes to end */
    err = c->sweep_err;
    bcache_unlock(c);
    return err;
}

/* ---- A request's range ---- */

int bcache_write_back_range(bcache *c, uint64_t first, uint64_t end, unsigned flags,
                            uint64_t *written)
{
    struct buffer *items[FILL_RUN_MAX];
    struct batch batch = {0, 0, 0};
    unsigned char *slot = NULL;
    BCACHE_HELD(c);
    if (!pool_running(c) && c->file) /* a file's runs always stage: wait for a slot */
        bcache_wait_slot(c);
    if (!pool_running(c))
        slot = bcache_take_slot(c);
    while (first < end) {
        uint64_t stop = end - first > FILL_RUN_MAX ? first + FILL_RUN_MAX : end, block;
        uint32_t n = 0;
        for (block = first; block < stop; block++) {
            struct buffer *b = bcache_cached(c, block);
            if (b && tovrick_is_dirty(&b->hdr)) {
                bcache_list(c, b);
                items[n++] = b;
            }
        }
        write_listed(c, items, n, flags, &batch, slot, slot ? c->max_fill : 1, 0);
        wait_batch(c, &batch); /* items[] is reused */
        first = stop;
    }
    bcache_give_slot(c, slot);
    *written = batch.written;
    return batch.err;
}

/* ---- The background write-back thread ---- */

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
 * The store's flush makes the bytes the buffers' write-backs wrote durable
 * there, then a commit makes their CLEAN entries durable and marks them
 * clean, each if it was not written meanwhile.  The buffers kept are
 * moved to the front of items, their versions into versions.
 */
int bcache_clean_written(bcache *c, struct buffer **items, uint32_t *versions, uint32_t n)
{
    uint32_t k, m = 0;
    int err = 0;
    BCACHE_HELD(c);
    for (k = 0; k < n; k++) {
        struct buffer *b = items[k];
        if (tovrick_is_dirty(&b->hdr) && (b->file_flags & F_WRITTEN) && b->busy != WRITING &&
            !b->flight) {
            items[m] = b;
            versions[m++] = b->version;
        }
    }
    if (m == 0)
        return 0;
    bcache_unlock(c);
    if (bcache_store_unflushed(c))
        err = bcache_flush_store(c);
    if (err == 0) {
        bcache_meta_lock(c);
        err = bcache_commit(c, items, versions, m, COMMIT_CLEAN);
        bcache_meta_unlock(c);
    }
    bcache_lock(c);
    return err;
}

/* One round, holding flush_mutex and the mutex (see the top of this file):
 * down to low_water, or, with `all`, every dirty buffer, without yielding.
 * Returns 0 or the first error. */
static int write_back_round(bcache *c, int all)
{
    struct batch batch = {0, 0, 0};
    uint32_t k, start = 0, want, n = find_dirty(c);
    int err;
    while (start < n && c->dirty[start]->number < c->cursor)
        start++;
    rotate(c->dirty, n, start == n ? 0 : start);
    want = all ? n : n > c->low_water ? n - c->low_water : 0;
    for (k = 0; k < want; k++)
        bcache_list(c, c->dirty[k]);
    write_listed(c, c->dirty, want, c->file ? WB_DEFER : 0, &batch, c->staging, c->max_run, !all);
    wait_batch(c, &batch);
    err = c->file ? bcache_clean_written(c, c->dirty, c->file->versions, want) : 0;
    return batch.err ? batch.err : err;
}

int bcache_write_back(bcache *c)
{
    int err;
    if (!c->file)
        return bcache_flush(c);
    bcache_flush_lock(c);
    bcache_lock(c);
    err = write_back_round(c, 1);
    bcache_unlock(c);
    if (bcache_store_unflushed(c)) { /* writes that went past the file, or made nothing clean */
        int e = bcache_flush_store(c);
        err = err ? err : e;
    }
    bcache_flush_unlock(c);
    return err;
}

/* The thread: sleeps until the dirty count passes high_water (in a file,
 * or until BCACHE_FILE_WRITEBACK_MS passed with blocks dirty, or
 * bcache_start_writeback asked: then it writes them all), writes a round,
 * and after a failure rests BCACHE_WRITEBACK_RETRY_MS before trying again,
 * whatever writes wake it meanwhile (only a stop ends the rest).  While flushes wait it starts no
 * round (one would yield at once, and taking flush_mutex again and again
 * could keep them from it); the flushes of a file wait for no round. */
static void *write_back_thread(void *arg)
{
    bcache *c = arg;
    struct timespec until;
    int err = 0, idle_period = 0, above;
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
        if (c->flushes_waiting > 0 && !c->file) { /* a round would yield at once */
            bcache_wait(c, &c->wake);
            continue;
        }
        above = tovrick_num_dirty(c->index) > c->high_water;
        if (!above && !(c->file && (idle_period || c->write_all_now) &&
                        tovrick_num_dirty(c->index) > 0)) {
            bcache_deadline(&until, c->file ? BCACHE_FILE_WRITEBACK_MS : 60 * 1000);
            idle_period = bcache_wait_until(c, &c->wake, &until) == ETIMEDOUT;
            continue;
        }
        idle_period = 0;
        c->write_all_now = 0;
        bcache_unlock(c);
        bcache_flush_lock(c);
        bcache_lock(c);
        err = write_back_round(c, !above);
        if (err != 0 && c->writer_error == 0 && !c->file)
            c->writer_error = err;
        bcache_unlock(c);
        bcache_flush_unlock(c);
        bcache_lock(c);
    }
    bcache_unlock(c);
    return NULL;
}

void bcache_note_dirty(bcache *c)
{
    uint32_t dirty = tovrick_num_dirty(c->index);
    BCACHE_HELD(c);
    /* In a file the thread starts with the first dirty block, for the
     * write-backs of BCACHE_FILE_WRITEBACK_MS. */
    if (c->high_water == 0 || dirty == 0 || (!c->file && dirty <= c->high_water))
        return;
    if (c->writer_state == WRITER_NONE) {
        /* Without a thread, requests still make room themselves. */
        c->writer_state = pthread_create(&c->writer, NULL, write_back_thread, c) == 0
                              ? WRITER_RUNNING : WRITER_STOPPED;
        return;
    }
    if (c->writer_state == WRITER_RUNNING && dirty > c->high_water)
        pthread_cond_signal(&c->wake);
}

void bcache_start_writeback(bcache *c)
{
    bcache_lock(c);
    if (c->file && tovrick_num_dirty(c->index) > 0)
        c->write_all_now = 1; /* blocks a cache file restored: write them all back now */
    bcache_note_dirty(c);
    if (c->write_all_now && c->writer_state == WRITER_RUNNING)
        pthread_cond_signal(&c->wake);
    bcache_unlock(c);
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
