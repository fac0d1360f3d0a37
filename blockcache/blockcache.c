/* SPDX-License-Identifier: MIT */
/*
 * blockcache.c - the requests: read, write, zero, discard, pin.
 *
 * A request takes the blocks of its range in order, under the mutex, and
 * moves their bytes outside it.  Its route (stream.c) decides how:
 *
 *   - THROUGH or AHEAD, a read: a cached block is copied out; a missing
 *     one starts a run of fills that extends over the next missing ones
 *     (and, AHEAD, the readahead window) as long as each can be taken
 *     without sleeping, read with one backend call into the client's
 *     buffer when the run lies wholly in it, else into a staging slot.
 *   - THROUGH, a write: each block is held, filled first when the write
 *     covers part of it and it was not cached, written and marked dirty.
 *     With BCACHE_FUA or BCACHE_WRITE_THROUGH the range is then written
 *     back in runs (writeback.c) before the call returns.
 *   - PAST, a read: runs of whole blocks straight from the store into the
 *     client's buffer, through clean cached blocks (they hold what the
 *     store holds), with the bytes of dirty cached ones copied over after.
 *   - PAST, a write: under a claim of its whole blocks, so that none is
 *     newly cached meanwhile, cached ones are written in place and runs of
 *     the others go straight to the store.
 *
 * A request for one block (steps marked in hold_block):
 *   1. tovrick_insert2 finds the block's buffer, or gives it a free or a
 *      clean, unlocked one (the least or most recently used: the policy),
 *      after a transient one made way (stream.c).
 *   2. Found but busy: sleep until some buffer stops being busy, retry.
 *   3. The set is full (every buffer dirty or locked): write back the
 *      buffer tovrick_purge2 names, with its dirty neighbours in one
 *      call, and retry; when it names none, every buffer of the set is
 *      locked: sleep while a request or a write-back holds one of them.
 *      When only pins hold them, sleep at most BCACHE_PIN_WAIT_MS for
 *      another thread to unpin, and fail with EDEADLK at once when the
 *      pins are all the caller's own.
 *   4. The request holds the buffer busy: COPYING when it was cached,
 *      FILLING when not.
 *
 * In a cache file, a run of fills always lands in the client's buffer or a
 * staging slot (a buffer has no bytes in RAM): a request that needs a slot
 * and finds none gives its buffer back and waits for one (RETRY); a set
 * full of dirty buffers makes room through a commit (clean_victim); a
 * write with BCACHE_FUA is a write and a flush; a zero leaves the cached
 * copies of its range zeroed and dirty; a discard drops dirty blocks only
 * after committing their entries EMPTY.
 *
 * The trade: one mutex for the whole index keeps every rule simple; a
 * request's critical sections are index calls and field updates over the
 * blocks of its range, and the copying and all I/O run outside it, so
 * distinct blocks proceed in parallel.  A block wanted by two requests at
 * once serializes them: the second sleeps.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

#include <errno.h>
#include <string.h>

/* A request gave its buffer back for want of a staging slot: it waits for
 * one (holding no busy buffer) and tries the block again. */
#define RETRY (-1)

/* ---- A request's range ---- */

/* A request's byte range and the client's buffer for it. */
struct request {
    unsigned char *buf; /* the bytes of [offset, end); NULL: a write of zeroes */
    uint64_t offset, end;
    struct flow flow;
    uint64_t durable;   /* blocks it wrote past the cache with the store's FUA */
};

/* A range the cache can address: it ends at or before the last block of
 * the 64-bit byte space, so that no block's first byte past the range
 * (block * block_size) wraps around to 0. */
static int range_ok(const bcache *c, uint64_t count, uint64_t offset)
{
    const uint64_t limit = UINT64_MAX - c->block_size + 1;
    return offset <= limit && count <= limit - offset;
}

/* The bytes of `block` the request covers: [*in, *in + return value). */
static uint32_t part_of(const bcache *c, const struct request *r, uint64_t block, uint32_t *in)
{
    uint64_t start = block * c->block_size, stop = start + c->block_size;
    uint64_t from = r->offset > start ? r->offset : start, to = r->end < stop ? r->end : stop;
    if (from >= to) { /* a block read ahead, past the request */
        *in = 0;
        return 0;
    }
    *in = (uint32_t)(from - start);
    return (uint32_t)(to - from);
}

static int covers(const bcache *c, const struct request *r, uint64_t block)
{
    uint32_t in;
    return part_of(c, r, block, &in) == c->block_size;
}

/* The request's bytes of `block` at the client's end. */
static unsigned char *client_part(const bcache *c, const struct request *r, uint64_t block,
                                  uint32_t in)
{
    return r->buf + (block * c->block_size + in - r->offset);
}

/* The whole blocks of [offset, end): first .. end - 1 (first == end: none). */
static void whole_blocks(const bcache *c, uint64_t offset, uint64_t end, uint64_t *first,
                         uint64_t *last_end)
{
    *first = (offset + c->block_size - 1) / c->block_size;
    *last_end = end / c->block_size;
    if (*last_end < *first)
        *last_end = *first;
}

/* ---- Claimed ranges ---- */

static int overlaps(const struct claim *k, uint64_t first, uint64_t end)
{
    return k->used && k->first < end && first < k->end;
}

/* Some claim holds `block`: it may not be newly cached. */
static int claimed(const bcache *c, uint64_t block)
{
    int k;
    for (k = 0; k < CLAIMS; k++)
        if (overlaps(&c->claims[k], block, block + 1))
            return 1;
    return 0;
}

/* No two claims overlap. */
static void check_claims(const bcache *c)
{
#ifdef BLOCKCACHE_CHECKS
    int j, k;
    for (j = 0; j < CLAIMS; j++)
        for (k = j + 1; k < CLAIMS; k++)
            BCACHE_CHECK(!c->claims[j].used ||
                         !overlaps(&c->claims[k], c->claims[j].first, c->claims[j].end));
#endif
    (void)c;
}

/* Claims blocks first .. end - 1, waiting (holding no busy buffer) for a
 * free entry and for overlapping claims to end, so that claimers never
 * wait for one another's buffers.  Returns the entry. */
static struct claim *claim(bcache *c, uint64_t first, uint64_t end)
{
    BCACHE_HELD(c);
    for (;;) {
        struct claim *free_entry = NULL;
        int k, clash = 0;
        for (k = 0; k < CLAIMS; k++) {
            clash |= overlaps(&c->claims[k], first, end);
            if (!c->claims[k].used)
                free_entry = &c->claims[k];
        }
        if (!clash && free_entry) {
            *free_entry = (struct claim){first, end, 1};
            check_claims(c);
            return free_entry;
        }
        bcache_wait_idle(c);
    }
}

static void unclaim(bcache *c, struct claim *k)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(k->used);
    k->used = 0;
    pthread_cond_broadcast(&c->idle);
}

/* ---- Holding one block ---- */

/* Takes WRITING the victim (dirty, IDLE) together with the dirty, IDLE
 * blocks around it, at most max in all, in block order in run[]; returns
 * how many. */
static uint32_t take_run_around(bcache *c, struct buffer *victim, struct buffer **run,
                                uint32_t max)
{
    struct buffer *b;
    uint64_t first = victim->number, end = first + 1;
    uint32_t len = 0;
    while (end - first < max && first > 0 && (b = bcache_cached(c, first - 1)) &&
           b->busy == IDLE && !b->flight && tovrick_is_dirty(&b->hdr))
        first--;
    while (end - first < max && end != UINT64_MAX && (b = bcache_cached(c, end)) &&
           b->busy == IDLE && !b->flight && tovrick_is_dirty(&b->hdr))
        end++;
    for (; first < end; first++) {
        run[len] = bcache_cached(c, first);
        bcache_take(c, run[len++], WRITING);
    }
    return len;
}

/* Writes back the victim with its dirty neighbours, one backend call for
 * the run, so that making room in a stream of writes writes in runs.
 * Without a free staging slot the victim goes alone. */
static int write_back_around(bcache *c, struct buffer *victim)
{
    struct buffer *run[FILL_RUN_MAX];
    unsigned char *slot = bcache_take_slot(c);
    uint32_t len = take_run_around(c, victim, run, slot ? c->max_fill : 1);
    int err = bcache_write_run(c, run, len, slot, 0);
    bcache_give_slot(c, slot);
    return err;
}

/*
 * In a cache file: the victim's run written back; those of its buffers
 * whose entries do not say DIRTY become clean at once (the next flush
 * flushes the store for them), and those whose entries do wait for the
 * store's flush and a commit (rule 3 of cachefile.c), paid only when there
 * are some.  Without a free slot, waits for one and lets the caller retry.
 */
static int clean_victim(bcache *c, struct buffer *victim)
{
    struct buffer *run[FILL_RUN_MAX];
    uint32_t versions[FILL_RUN_MAX], len;
    unsigned char *slot = bcache_take_slot(c);
    int err;
    if (!slot) {
        bcache_wait_slot(c);
        return 0;
    }
    len = take_run_around(c, victim, run, c->max_fill);
    err = bcache_write_run(c, run, len, slot, 0);
    bcache_give_slot(c, slot);
    return err ? err : bcache_clean_written(c, run, versions, len);
}

/* Some buffer of set s is held by a request or a write-back, not only by pins. */
static int set_held_by_requests(const bcache *c, uint32_t s)
{
    uint32_t w, ways = c->index->num_ways;
    for (w = 0; w < ways; w++) {
        const struct buffer *b = bcache_buffer_at(c, s * ways + w);
        if (tovrick_get_refcount(&b->hdr) > b->pins)
            return 1;
    }
    return 0;
}

/* Every buffer of set s is pinned, and only by the calling thread. */
static int pinned_by_caller_alone(const bcache *c, uint32_t s)
{
    uint32_t w, ways = c->index->num_ways;
    for (w = 0; w < ways; w++) {
        const struct buffer *b = bcache_buffer_at(c, s * ways + w);
        if (b->pins == 0 || b->own_pins != b->pins || !pthread_equal(b->pinner, pthread_self()))
            return 0;
    }
    return 1;
}

/* Step 3: the set of `block` is full.  Writes a victim back or sleeps, so
 * that the caller may retry; or returns why it cannot. */
static int free_a_buffer(bcache *c, uint64_t block, struct timespec *pin_deadline)
{
    tovrick_tag *victim = tovrick_purge2(c->index, &block, c->take_flags);
    uint32_t s;
    if (victim && c->file)
        return clean_victim(c, bcache_as_buffer(victim));
    if (victim)
        return write_back_around(c, bcache_as_buffer(victim));
    s = bcache_set_of(c, block);
    if (set_held_by_requests(c, s)) {
        bcache_wait_idle(c);
        return 0;
    }
    if (pinned_by_caller_alone(c, s) || bcache_wait_idle_until(c, pin_deadline) == ETIMEDOUT) {
        c->stats.pinned_full++;
        return EDEADLK;
    }
    return 0;
}

/* Gives a free or clean buffer to `block`, not cached, and makes it
 * FILLING; the caller fills it or drops it. */
static struct buffer *start_filling(bcache *c, struct buffer *b, uint64_t block)
{
    BCACHE_CHECK(!claimed(c, block));
    c->stats.misses++;
    bcache_give_block(c, b, block);
    bcache_set_transient(c, b, 0);
    bcache_take(c, b, FILLING);
    return b;
}

/* What tovrick_insert2 answers for `block`, but only FOUND (or nothing) for
 * a block a claim holds, which may not be newly cached. */
enum place { FOUND, FRESH, FULL, CLAIMED };

static struct buffer *place_block(bcache *c, uint64_t block, enum place *place)
{
    struct buffer *b;
    int outcome;
    if (claimed(c, block)) {
        b = bcache_cached(c, block);
        *place = b ? FOUND : CLAIMED;
        return b;
    }
    bcache_make_way(c, block);
    b = bcache_as_buffer(tovrick_insert2(c->index, &block, c->take_flags, &outcome, NULL));
    *place = outcome == TOVRICK_FOUND ? FOUND : outcome == TOVRICK_FULL ? FULL : FRESH;
    return b;
}

/*
 * Returns 0 with the buffer of `block` held by the caller: COPYING when it
 * was cached, FILLING (its data meaningless) when it was not; else an
 * error, holding nothing.  The caller holds no busy buffer: this may sleep.
 */
static int hold_block(bcache *c, uint64_t block, struct buffer **out)
{
    struct timespec pin_deadline = {0, 0};
    BCACHE_HELD(c);
    for (;;) {
        enum place place;
        int err;
        struct buffer *b = place_block(c, block, &place); /* 1 */
        switch (place) {
        case FOUND:
            if (b->busy != IDLE) { /* 2 */
                bcache_wait_idle(c);
                continue;
            }
            c->stats.hits++;
            bcache_take(c, b, COPYING); /* 4 */
            *out = b;
            return 0;
        case CLAIMED:
            bcache_wait_idle(c);
            continue;
        case FULL: /* 3 */
            if ((err = free_a_buffer(c, block, &pin_deadline)) != 0)
                return err;
            continue;
        case FRESH:
            *out = start_filling(c, b, block); /* 4 */
            return 0;
        }
    }
}

/* The next block of a run: a buffer made FILLING for `block` when it is
 * not cached nor claimed and its set has a free or clean buffer; else
 * NULL, and the run ends (the caller holds busy buffers: it may not sleep). */
static struct buffer *extend_fill(bcache *c, uint64_t block)
{
    enum place place;
    struct buffer *b = place_block(c, block, &place);
    return place == FRESH ? start_filling(c, b, block) : NULL;
}

/* ---- Read ---- */

/* Where a run of fills lands first: the client's buffer when the run's
 * blocks lie wholly in the request (a run that would go past it, into
 * readahead or a partial last block, takes a free staging slot instead,
 * and without one stops at the request's last whole block); a partial
 * first block without a free slot is filled alone, in its own buffer. */
enum landing { IN_BUFFER, IN_CLIENT, IN_SLOT };

/* After a run's fill: keeps each block (transient as stream.c says), or
 * drops them all when the fill failed, and those the cache file refused
 * (unstored[k] set). */
static void settle_run(bcache *c, const struct request *r, struct buffer **run, uint32_t n,
                       int err, const unsigned char *unstored)
{
    uint32_t k, in;
    for (k = 0; k < n; k++) {
        int read_now = part_of(c, r, run[k]->number, &in) > 0, kept = err == 0 && !unstored[k];
        if (kept)
            bcache_filled(c, run[k]);
        bcache_release(c, run[k]);
        if (!kept)
            bcache_drop(c, run[k]);
        else
            bcache_after_fill(c, &r->flow, run[k], read_now);
    }
}

/* Gives back a FILLING buffer for want of a slot: RETRY. */
static int retry_for_slot(bcache *c, struct buffer *b)
{
    bcache_release(c, b);
    bcache_drop(c, b);
    return RETRY;
}

/*
 * Extends a read's run from `first` (held FILLING, not cached before) over
 * the next blocks the request wants, and those it reads ahead, that are
 * not cached either; reads the run with one backend call, puts each block
 * in its buffer and the request's part of it in the client's buffer, and
 * settles the run.  Returns the request's blocks done in *len, and 0, the
 * backend's error or RETRY (a file's block with no slot to land in).  A
 * block the cache file refuses is not kept; the read is served all the same.
 */
static int fill_read_run(bcache *c, const struct request *r, struct buffer *first, uint32_t *len)
{
    struct buffer *run[FILL_RUN_MAX];
    unsigned char unstored[FILL_RUN_MAX] = {0};
    uint64_t start = first->number, last = (r->end - 1) / c->block_size;
    uint64_t limit = r->flow.ahead_end > last + 1 ? r->flow.ahead_end : last + 1;
    uint32_t n = 1, k, max = c->max_fill, in, part;
    enum landing at = covers(c, r, start) ? IN_CLIENT : IN_BUFFER;
    unsigned char *slot = NULL, *dst;
    int err;
    run[0] = first;
    if (((limit - 1 > start && (at == IN_BUFFER || limit - 1 > last || !covers(c, r, last))) ||
         (at == IN_BUFFER && c->file)) &&
        (slot = bcache_take_slot(c)) != NULL)
        at = IN_SLOT;
    if (at == IN_BUFFER && c->file) {
        *len = 0;
        return retry_for_slot(c, first);
    }
    if (at == IN_BUFFER)
        max = 1;
    while (n < max && start + n < limit && (at != IN_CLIENT || covers(c, r, start + n)) &&
           (run[n] = extend_fill(c, start + n)) != NULL)
        n++;
    c->stats.fills += n;
    c->stats.readahead += start + n > last + 1 ? start + n - (last + 1) : 0;
    bcache_unlock(c);
    dst = at == IN_CLIENT ? client_part(c, r, start, 0) : at == IN_SLOT ? slot : bcache_data(first);
    err = bcache_read_store(c, start, n, dst);
    for (k = 0; err == 0 && k < n; k++) {
        const unsigned char *bytes = dst + (size_t)k * c->block_size;
        if (at != IN_BUFFER) {
            unstored[k] = bcache_write_buffer(c, run[k], 0, c->block_size, bytes) != 0;
            run[k]->crc = bcache_block_crc(c, bytes);
        }
        if (at != IN_CLIENT && (part = part_of(c, r, start + k, &in)) > 0)
            memcpy(client_part(c, r, start + k, in), bytes + in, part);
    }
    bcache_lock(c);
    bcache_give_slot(c, slot);
    settle_run(c, r, run, n, err, unstored);
    *len = start + n > last + 1 ? (uint32_t)(last + 1 - start) : n;
    return err;
}

/*
 * A bypassing read's run: consecutive blocks from `block` on that the
 * request covers whole, at most max, read with one backend call straight
 * into the client's buffer.  A clean cached block holds what the backing
 * store holds, so the run reads through it; a dirty one is newer, so the
 * run holds it COPYING (it cannot be written back and dropped meanwhile)
 * and its bytes overwrite the backend's afterwards.  The run ends before a
 * busy block, or when FILL_RUN_MAX dirty blocks are held: a request holding
 * buffers never sleeps.  Returns the run's length; held[0 .. *n_held - 1]
 * are the dirty blocks taken.
 */
static uint32_t bypass_run(bcache *c, const struct request *r, uint64_t block, uint32_t max,
                           struct buffer **held, uint32_t *n_held)
{
    uint32_t n = 0;
    *n_held = 0;
    while (n < max && covers(c, r, block + n)) {
        struct buffer *b = bcache_cached(c, block + n);
        if (b && (b->busy != IDLE || (tovrick_is_dirty(&b->hdr) && *n_held == FILL_RUN_MAX)))
            break;
        if (b && tovrick_is_dirty(&b->hdr)) {
            bcache_take(c, b, COPYING);
            held[(*n_held)++] = b;
        }
        n++;
    }
    return n;
}

/* A bypassing read of a run: the backend's bytes into the client's buffer,
 * then those of the dirty blocks held, which are released. */
static int read_past(bcache *c, const struct request *r, uint64_t block, uint32_t n,
                     struct buffer **held, uint32_t n_held)
{
    uint32_t k;
    int err;
    c->stats.bypassed += n - n_held;
    bcache_unlock(c);
    err = bcache_read_store(c, block, n, client_part(c, r, block, 0));
    for (k = 0; err == 0 && k < n_held; k++)
        err = bcache_read_buffer(c, held[k], 0, c->block_size,
                                 client_part(c, r, held[k]->number, 0));
    bcache_lock(c);
    for (k = 0; k < n_held; k++)
        bcache_release(c, held[k]);
    return err;
}

/* Copies the request's part of a cached block held COPYING to the client,
 * and releases it; 0 or the cache file's error. */
static int copy_out(bcache *c, const struct request *r, struct buffer *b)
{
    uint32_t in, part = part_of(c, r, b->number, &in);
    int err;
    bcache_unlock(c);
    err = bcache_read_buffer(c, b, in, part, client_part(c, r, b->number, in));
    bcache_lock(c);
    bcache_release(c, b);
    bcache_after_read(c, &r->flow, b);
    return err;
}

int bcache_read(bcache *c, void *buf, uint64_t count, uint64_t offset)
{
    struct request r = {buf, offset, offset + count, {THROUGH, 0, 0}, 0};
    uint64_t block = offset / c->block_size;
    int err = range_ok(c, count, offset) ? 0 : EINVAL;
    bcache_lock(c);
    if (err == 0)
        r.flow = bcache_route(c, offset, count, 1);
    while (err == 0 && block * c->block_size < r.end) {
        struct buffer *b, *held[FILL_RUN_MAX];
        uint32_t done = 1, n_held;
        if (r.flow.route == PAST &&
            (done = bypass_run(c, &r, block, c->max_run, held, &n_held)) > 0) {
            err = read_past(c, &r, block, done, held, n_held);
            block += done;
            continue;
        }
        if ((err = hold_block(c, block, &b)) != 0)
            break;
        if (b->busy == FILLING) {
            err = fill_read_run(c, &r, b, &done);
        } else {
            err = copy_out(c, &r, b);
            done = 1;
        }
        if (err == RETRY) {
            bcache_wait_slot(c);
            err = 0;
        }
        block += done;
    }
    bcache_unlock(c);
    return err;
}

/* ---- Write ---- */

/* Fills one buffer the caller holds FILLING, which then becomes COPYING
 * (in a file, through a staging slot); on failure, or RETRY, the block
 * leaves the cache and the caller no longer holds it. */
static int fill_one(bcache *c, struct buffer *b)
{
    unsigned char *slot = NULL;
    int err;
    if (c->file && (slot = bcache_take_slot(c)) == NULL)
        return retry_for_slot(c, b);
    c->stats.fills++;
    bcache_unlock(c);
    err = bcache_read_store(c, b->number, 1, slot ? slot : bcache_data(b));
    if (err == 0 && slot) {
        err = bcache_write_buffer(c, b, 0, c->block_size, slot);
        b->crc = bcache_block_crc(c, slot);
    }
    bcache_lock(c);
    bcache_give_slot(c, slot);
    if (err != 0) {
        bcache_release(c, b);
        bcache_drop(c, b);
        return err;
    }
    bcache_filled(c, b);
    bcache_switch(c, b, COPYING);
    return 0;
}

/* Puts the request's part of `block` (zeroes when it has no buffer) into
 * a buffer the caller holds busy; 0 or the cache file's error. */
static int copy_in(bcache *c, const struct request *r, struct buffer *b)
{
    uint32_t in, part = part_of(c, r, b->number, &in);
    int err;
    bcache_unlock(c);
    err = bcache_write_buffer(c, b, in, part, r->buf ? client_part(c, r, b->number, in) : NULL);
    bcache_lock(c);
    return err;
}

/* Writes the request's part of one block held (hold_block), filling it
 * first when the request covers only part of a block that was not
 * cached, and releases it dirty.  When the cache file refuses the bytes
 * (a full disk), the write fails: a block that was clean or new leaves the
 * cache, whose backing store still holds its bytes; a dirty one stays
 * dirty, its part holding old or new bytes. */
static int write_held(bcache *c, const struct request *r, struct buffer *b)
{
    int err;
    if (b->busy == FILLING) {
        if (!covers(c, r, b->number) && (err = fill_one(c, b)) != 0)
            return err;
        if (b->busy == FILLING)
            bcache_switch(c, b, COPYING);
    }
    if ((err = copy_in(c, r, b)) != 0 && !tovrick_is_dirty(&b->hdr)) {
        bcache_release(c, b);
        bcache_drop(c, b);
        return err;
    }
    bcache_mark_dirty(c, b);
    bcache_release(c, b);
    return err;
}

/* The cached buffer of `block`, once no one else uses it and no
 * write-back of it is in flight (none may land after a zero), held
 * COPYING; or NULL when it is not cached.  Only a claimer of `block` sleeps here
 * holding busy buffers: they are all in its claim, which no one else's
 * overlaps, and no one else sleeps holding a busy buffer. */
static struct buffer *hold_cached(bcache *c, uint64_t block)
{
    for (;;) {
        struct buffer *b = bcache_cached(c, block);
        if (!b)
            return NULL;
        if (b->busy == IDLE && !b->flight) {
            bcache_take(c, b, COPYING);
            return b;
        }
        bcache_wait_idle(c);
    }
}

/* Consecutive blocks from `block` on that the request covers whole and
 * that are not cached: at most max. */
static uint32_t uncached_run(bcache *c, const struct request *r, uint64_t block, uint32_t max)
{
    uint32_t n = 0;
    while (n < max && covers(c, r, block + n) && !bcache_cached(c, block + n))
        n++;
    return n;
}

/* A bypassing write of n uncached blocks, straight from the client's
 * buffer; with the store's FUA when `flags` asks for it. */
static int write_past(bcache *c, struct request *r, uint64_t block, uint32_t n, unsigned flags)
{
    int err;
    c->stats.bypassed += n;
    bcache_unlock(c);
    err = bcache_write_store(c, block, n, client_part(c, r, block, 0), flags);
    if (err == 0 && c->file && !(flags & BCACHE_FUA))
        bcache_note_unprotected(c); /* past the file: the next flush flushes the store */
    bcache_lock(c);
    if (err == 0 && (flags & BCACHE_FUA))
        r->durable += n;
    return err;
}

/* The whole blocks of a bypassing write, under a claim so that none of
 * them is newly cached meanwhile: cached ones are written in place, runs
 * of the others straight to the backing store. */
static int write_claimed(bcache *c, struct request *r, uint64_t first, uint64_t end,
                         unsigned flags)
{
    struct claim *k = claim(c, first, end);
    int err = 0;
    while (err == 0 && first < end) {
        uint32_t n = uncached_run(c, r, first, end - first < c->max_run ? (uint32_t)(end - first)
                                                                        : c->max_run);
        struct buffer *b;
        if (n > 0) {
            err = write_past(c, r, first, n, flags);
            first += n;
        } else if ((b = hold_cached(c, first)) != NULL) { /* else it left: bypass it */
            err = write_held(c, r, b);
            first++;
        }
    }
    unclaim(c, k);
    return err;
}

/* The request must reach the backing store before it returns: always in
 * RAM; in a file, with BCACHE_WRITE_THROUGH only (a FUA write is then a
 * write and a flush of the file). */
static int reaches_store(const bcache *c, unsigned flags)
{
    return (flags & BCACHE_WRITE_THROUGH) || ((flags & BCACHE_FUA) && !c->file);
}

/* The store's own FUA, when it has one and BCACHE_FUA asks for durability
 * there. */
static unsigned store_fua(const bcache *c, unsigned flags)
{
    BCACHE_HELD(c);
    return (flags & BCACHE_FUA) && c->native_fua && reaches_store(c, flags) ? BCACHE_FUA : 0;
}

/* BCACHE_FUA and BCACHE_WRITE_THROUGH: the request's blocks written back
 * in runs; with BCACHE_FUA durable too, by the store's FUA on every block
 * the request wrote itself, else by one flush of the store. */
static int write_through(bcache *c, const struct request *r, unsigned flags)
{
    uint64_t first = r->offset / c->block_size;
    uint64_t end = r->end / c->block_size + (r->end % c->block_size != 0), written;
    int err = bcache_write_back_range(c, first, end, store_fua(c, flags), &written);
    if (err != 0 || !(flags & BCACHE_FUA) ||
        (store_fua(c, flags) && written + r->durable >= end - first))
        return err;
    bcache_unlock(c);
    err = bcache_flush_store(c);
    bcache_lock(c);
    return err;
}

int bcache_write(bcache *c, const void *buf, uint64_t count, uint64_t offset, unsigned flags)
{
    struct request r = {(unsigned char *)(uintptr_t)buf, offset, offset + count,
                        {THROUGH, 0, 0}, 0};
    uint64_t block = offset / c->block_size, first, end;
    int err = range_ok(c, count, offset) ? 0 : EINVAL;
    bcache_lock(c);
    if (err == 0 && buf)
        r.flow = bcache_route(c, offset, count, 0);
    whole_blocks(c, offset, r.end, &first, &end);
    while (err == 0 && block * c->block_size < r.end) {
        struct buffer *b;
        if (r.flow.route == PAST && block == first && first < end) {
            err = write_claimed(c, &r, first, end, store_fua(c, flags));
            block = end;
        } else if ((err = hold_block(c, block, &b)) == 0 &&
                   (err = write_held(c, &r, b)) == RETRY) {
            bcache_wait_slot(c);
            err = 0;
        } else if (err == 0) {
            block++;
        }
    }
    bcache_note_dirty(c);
    if (err == 0 && reaches_store(c, flags))
        err = write_through(c, &r, flags);
    bcache_unlock(c);
    if (err == 0 && (flags & BCACHE_FUA) && !reaches_store(c, flags))
        err = bcache_flush(c);
    return err;
}

/* ---- Zero ---- */

/* Holds every cached buffer of blocks first .. end - 1 (claimed by the
 * caller, so none is newly cached meanwhile), listed in c->dirty, which
 * flush_mutex lends; returns how many. */
static uint32_t hold_cached_range(bcache *c, uint64_t first, uint64_t end)
{
    uint32_t k, n = 0, found = bcache_cached_in(c, first, end, c->dirty);
    BCACHE_FLUSH_HELD(c);
    for (k = 0; k < found; k++) {
        /* A listed buffer may have left the range while this one slept,
         * never entered it: the claim keeps new blocks of it out. */
        uint64_t block = c->dirty[k]->number;
        if (block >= first && block < end && (c->dirty[n] = hold_cached(c, block)) != NULL)
            n++;
    }
    return n;
}

/*
 * Zeroes blocks first .. end - 1 in the backing store: under a claim (no
 * block of them is newly cached meanwhile), holding every cached one (so
 * no write-back of them is running or starts), then zeroing the held
 * copies too and marking them clean.  On failure the held copies keep
 * their bytes and become dirty: the backing store may be zeroed in part,
 * so a clean copy would no longer equal it; written back, they make it
 * whole again.  ENOTSUP (a fast zero refused) changed nothing, and
 * neither does this.  In a cache file the zeroed copies stay dirty
 * instead of clean: a clean copy would have to wait for the store's flush
 * and a commit (cachefile.c), and written back they change nothing.
 */
static int zero_whole(bcache *c, uint64_t first, uint64_t end, unsigned flags)
{
    struct claim *k;
    uint32_t n, i;
    int err, e, put_err = 0;
    bcache_flush_lock(c);
    bcache_lock(c);
    k = claim(c, first, end);
    n = hold_cached_range(c, first, end);
    bcache_unlock(c);
    err = bcache_zero_store(c, first, end - first,
                            flags & (BCACHE_ZERO_MAY_TRIM | BCACHE_ZERO_FAST),
                            !(flags & BCACHE_ZERO_FAST));
    if (err != ENOTSUP && c->file)
        bcache_note_unprotected(c); /* past the file: the next flush flushes the store */
    for (i = 0; err == 0 && i < n; i++)
        if ((e = bcache_write_buffer(c, c->dirty[i], 0, c->block_size, NULL)) != 0 && !put_err)
            put_err = e;
    bcache_lock(c);
    for (i = 0; i < n; i++) {
        if (err == 0 && !c->file)
            bcache_mark_clean(c, c->dirty[i]);
        else if (err != ENOTSUP) /* in a file, zeroed copies stay dirty: see the top */
            bcache_mark_dirty(c, c->dirty[i]);
        bcache_release(c, c->dirty[i]);
    }
    if (err != 0 || c->file)
        bcache_note_dirty(c);
    unclaim(c, k);
    bcache_unlock(c);
    bcache_flush_unlock(c);
    return err ? err : put_err;
}

int bcache_zero(bcache *c, uint64_t count, uint64_t offset, unsigned flags)
{
    uint64_t first, end, stop = offset + count;
    unsigned ends = reaches_store(c, flags) ? BCACHE_WRITE_THROUGH : 0;
    int err = 0;
    if (!range_ok(c, count, offset))
        return EINVAL;
    if ((flags & BCACHE_ZERO_FAST) && !c->backend.zero_blocks)
        return ENOTSUP;
    whole_blocks(c, offset, stop, &first, &end);
    if (first == end) /* no whole block: the range lies in one or two blocks */
        return bcache_write(c, NULL, count, offset, flags & (BCACHE_FUA | BCACHE_WRITE_THROUGH));
    err = zero_whole(c, first, end, flags);
    if (err == 0 && offset < first * c->block_size)
        err = bcache_write(c, NULL, first * c->block_size - offset, offset, ends);
    if (err == 0 && stop > end * c->block_size)
        err = bcache_write(c, NULL, stop - end * c->block_size, end * c->block_size, ends);
    if (err == 0 && (flags & BCACHE_FUA))
        err = reaches_store(c, flags) ? bcache_flush_store(c) : bcache_flush(c);
    return err;
}

/* ---- Discard ---- */

/* Drops one block unless it is pinned (or, in a file, dirty with an entry
 * that still says DIRTY); waits for requests and write-backs using it. */
static void discard_one(bcache *c, uint64_t block)
{
    BCACHE_HELD(c);
    for (;;) {
        struct buffer *b = bcache_cached(c, block);
        if (!b || b->pins > 0 || (tovrick_is_dirty(&b->hdr) && b->disk == DISK_DIRTY))
            return;
        if (tovrick_get_refcount(&b->hdr) > 0) {
            bcache_wait_idle(c);
            continue;
        }
        bcache_drop(c, b);
        return;
    }
}

/* Drops the cached blocks of first .. end - 1, listed by one walk in the
 * list flush_mutex lends (held, with the mutex).  discard_one may sleep,
 * and meanwhile a listed buffer may change hands: each is judged by the
 * block it holds when its turn comes. */
static void discard_listed(bcache *c, uint64_t first, uint64_t end)
{
    uint32_t k, n = bcache_cached_in(c, first, end, c->dirty);
    for (k = 0; k < n; k++)
        if (c->dirty[k]->number >= first && c->dirty[k]->number < end)
            discard_one(c, c->dirty[k]->number);
}

/* A range larger than the cache: one walk lists its cached buffers. */
static void discard_walked(bcache *c, uint64_t first, uint64_t end)
{
    bcache_flush_lock(c);
    bcache_lock(c);
    discard_listed(c, first, end);
    bcache_unlock(c);
    bcache_flush_unlock(c);
}

/*
 * A cache in a file: a dirty block leaves the cache only once its entry
 * no longer says DIRTY (rule 3 of cachefile.c).  Under meta_mutex, so that
 * none is cleaned meanwhile, the range's dirty, unpinned blocks whose
 * entries say DIRTY are committed EMPTY first; then the range is dropped.
 * A failed commit leaves those blocks cached, dirty.  The list is the one
 * flush_mutex lends.
 */
static void discard_in_file(bcache *c, uint64_t first, uint64_t end)
{
    uint32_t k, n, d = 0;
    bcache_flush_lock(c);
    bcache_meta_lock(c);
    bcache_lock(c);
    n = bcache_cached_in(c, first, end, c->dirty);
    for (k = 0; k < n; k++) {
        struct buffer *b = c->dirty[k];
        if (b->number >= first && b->number < end && b->pins == 0 &&
            tovrick_is_dirty(&b->hdr) && b->disk == DISK_DIRTY)
            c->dirty[d++] = b;
    }
    bcache_unlock(c);
    if (d > 0)
        bcache_commit(c, c->dirty, NULL, d, COMMIT_EMPTY);
    bcache_lock(c);
    discard_listed(c, first, end);
    bcache_unlock(c);
    bcache_meta_unlock(c);
    bcache_flush_unlock(c);
}

void bcache_discard(bcache *c, uint64_t first, uint64_t count)
{
    uint64_t k;
    if (count > UINT64_MAX - first)
        count = UINT64_MAX - first;
    if (c->file) {
        discard_in_file(c, first, first + count);
        return;
    }
    if (count > c->total) {
        discard_walked(c, first, first + count);
        return;
    }
    bcache_lock(c);
    for (k = 0; k < count; k++)
        discard_one(c, first + k);
    bcache_unlock(c);
}

/* ---- Pins ---- */

int bcache_pin(bcache *c, uint64_t block)
{
    struct buffer *b;
    int err;
    bcache_lock(c);
    while ((err = hold_block(c, block, &b)) == 0 && b->busy == FILLING &&
           (err = fill_one(c, b)) == RETRY)
        bcache_wait_slot(c);
    if (err == 0)
        bcache_pin_held(c, b);
    bcache_unlock(c);
    return err;
}

void bcache_unpin(bcache *c, uint64_t block)
{
    struct buffer *b;
    bcache_lock(c);
    b = bcache_cached(c, block);
    if (b && b->pins > 0)
        bcache_unpin_buffer(c, b);
    bcache_unlock(c);
}
