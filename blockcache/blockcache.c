/* SPDX-License-Identifier: MIT */
/*
 * blockcache.c - the write-back block cache engine.
 *
 * Memory, all obtained at creation:
 *
 *   index    libtovrick's one block: num_sets * num_ways tags, each tag the
 *            head of a struct buffer (below); the block number is the id.
 *   memory   num_sets * num_ways buffers of block_size bytes, one per tag,
 *            never moved: buffer k's data is memory + k * block_size.
 *   held     num_sets counters of lock references held by requests in flight
 *            and by a running flush.
 *   dirty    num_sets * num_ways buffer pointers: a flush's list of the
 *            dirty buffers, sorted by block number (and a large
 *            discard's list of the cached buffers in its range).
 *   staging  max_run blocks (BCACHE_FLUSH_RUN_BYTES, fewer when the cache
 *            is smaller; none when a run is one block): a flush copies a
 *            run of consecutive blocks here to write it with one call.
 *
 * Nothing allocates after creation, so no request, flush or discard can
 * fail for lack of memory.
 *
 * A request for a block (steps marked in hold_block):
 *   1. tovrick_insert2 finds the block's buffer, or gives it a free or a
 *      clean, unlocked one (the least or most recently used: the policy).
 *   2. Found but busy: sleep until some buffer stops being busy, retry.
 *   3. The set is full (every buffer dirty or locked): write back the
 *      buffer tovrick_purge2 names and retry; when it names none, every
 *      buffer of the set is locked: sleep while a request in flight holds
 *      one of them.  When only pins hold them, sleep at most
 *      BCACHE_PIN_WAIT_MS for another thread to unpin, and fail with
 *      EDEADLK at once when the pins are all the caller's own.
 *   4. The request holds the buffer (one lock reference, busy), fills it
 *      when it was not cached and the request needs its old contents, and
 *      copies its bytes outside the mutex.
 *
 * The trade: one mutex for the whole index keeps every rule below simple
 * and makes each critical section a few list operations; the copying and
 * all I/O run outside it, so distinct blocks proceed in parallel.  A block
 * wanted by two requests at once serializes them: the second sleeps.
 * Flushes run one at a time under a mutex of their own: a second flush
 * waits for the first, and in exchange one list and one staging area,
 * obtained at creation, serve every flush.
 */
#define _POSIX_C_SOURCE 200809L

#include "blockcache.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tovrick.h"

/*
 * The tag record: one per buffer.
 *
 * Locking rules (they hold for every field of this file):
 *   - `mutex` guards the index (every tovrick_* call), every field of every
 *     struct buffer but `data`'s bytes, the `held` counters and `stats`.
 *     It is never held across a backend callback or a copy of block data.
 *   - A lock reference (tovrick_lock_tag) keeps a buffer's block in it: the
 *     index never takes a locked tag over or removes it.  Requests in
 *     flight take one for as long as they use the buffer and count it in
 *     held[set]; each pin takes one for as long as the pin lasts.  So a
 *     tag's refcount is its pins plus the requests holding it.
 *   - `busy` gives one request the buffer's bytes: only the request that
 *     set it reads or writes `data`, outside the mutex, until it clears it.
 *     A busy buffer is always locked.  Nobody touches the bytes of a buffer
 *     that is not busy.
 *   - What may sleep: backend callbacks and copies run with the mutex
 *     released; a request sleeps on `idle` (releasing the mutex) when the
 *     buffer it wants is busy, or when every buffer of its set is locked by
 *     requests in flight or by a running flush (which holds every buffer
 *     it listed until it has written it back).  Whoever clears busy or
 *     drops a lock reference broadcasts `idle`.  A sleeping request holds
 *     no buffer, so every sleep for requests in flight or a flush ends when
 *     they finish their I/O; a sleep for pins, which only their host can
 *     drop, is bounded in time.
 *   - `flush_mutex` lets one flush run at a time and guards its working
 *     memory, `dirty` and `staging`.  A flush holds it from start to end,
 *     across its backend writes and the backend flush; a discard of a range
 *     larger than the cache holds it to borrow `dirty`.  It is taken before
 *     `mutex` and never while holding it: the lock order is flush_mutex,
 *     then mutex.  Only flushes and large discards take it, so a read or
 *     write request never waits for it.
 *
 * States of a buffer in use (a free tag holds nothing):
 *
 *   | state        | dirty | locked | busy | data                               |
 *   |--------------|-------|--------|------|------------------------------------|
 *   | clean        | 0     | 0      | 0    | equals the backing store's block   |
 *   | dirty        | 1     | 0      | 0    | newer than the backing store's     |
 *   | pinned       | 0/1   | 1      | 0    | as clean or dirty                  |
 *   | busy filling | 0     | 1      | 1    | being read in; meaningless         |
 *   | busy copying | 0/1   | 1      | 1    | being read or written by a request |
 *   | busy writing | 1     | 1      | 1    | being written back                 |
 *
 * A write marks the buffer dirty before clearing busy; a write-back marks
 * it clean only after the backing store accepted it, and writers cannot
 * change the bytes meanwhile (the buffer is busy), so clean never hides
 * unwritten bytes.  A failed fill removes the tag; a failed write-back
 * leaves it dirty.
 */
struct buffer {
    tovrick_tag hdr;
    uint64_t number;     /* the block held; the tag's id under the caller mapping */
    uint32_t pins;       /* lock references held by bcache_pin */
    pthread_t pinner;    /* the thread of the first pin; meaningful while pins > 0 */
    int pinned_by_others;/* some pin is another thread's than pinner's */
    int busy;            /* a request owns `data` (see above) */
    unsigned char *data; /* block_size bytes, fixed at creation */
};

struct bcache {
    pthread_mutex_t mutex; /* guards the fields below up to `stats`, but `memory`'s bytes */
    pthread_cond_t idle;   /* a buffer stopped being busy or lost a lock reference */
    tovrick_cache *index;
    uint32_t *held;        /* per set: lock references of requests in flight and a flush */
    unsigned take_flags;   /* TOVRICK_TAKE_LRU or 0, from the policy */
    bcache_backend backend;
    uint32_t block_size;
    unsigned char *memory;
    bcache_stats stats;
    pthread_mutex_t flush_mutex; /* one flush (or large discard) at a time; guards the two below */
    struct buffer **dirty;       /* num_sets * num_ways: the flush's dirty buffers */
    unsigned char *staging;      /* max_run * block_size bytes; NULL when max_run is 1 */
    uint32_t max_run;            /* blocks a flush writes with one call, fixed at creation */
};

/* The index chooses a set by the hash's low bits: mix the whole number
 * into them (the finalizer of splitmix64). */
static uint32_t hash_block(const void *id)
{
    uint64_t z;
    memcpy(&z, id, sizeof z);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (uint32_t)(z ^ (z >> 31));
}

static int cmp_block(const void *stored, const void *id)
{
    return memcmp(stored, id, sizeof(uint64_t));
}

static const void *block_id(const tovrick_cache *index, const tovrick_tag *tag)
{
    (void)index;
    return &((const struct buffer *)(const void *)tag)->number;
}

static struct buffer *as_buffer(tovrick_tag *tag)
{
    return (struct buffer *)(void *)tag;
}

static struct buffer *buffer_at(const bcache *c, uint32_t k)
{
    return as_buffer((tovrick_tag *)(void *)((char *)c->index->tags +
                                             (size_t)k * c->index->tag_stride));
}

static uint32_t set_of(const bcache *c, uint64_t block)
{
    return hash_block(&block) & c->index->set_mask;
}

const char *bcache_config_error(const bcache_config *config)
{
    uint64_t buffers = (uint64_t)config->num_sets * config->num_ways;
    if (config->block_size == 0)
        return "the block size must be at least 1 byte";
    if (config->num_sets == 0 || config->num_sets > 65536 ||
        (config->num_sets & (config->num_sets - 1)))
        return "the number of sets must be a power of two from 1 to 65536";
    if (config->num_ways == 0 || config->num_ways > config->num_sets)
        return "the number of ways must be from 1 to the number of sets";
    if (buffers > (1u << 24))
        return "the cache may hold at most 16777216 buffers";
    if (buffers * config->block_size > (uint64_t)SIZE_MAX / 2)
        return "the buffers would not fit in this address space";
    if (config->policy != BCACHE_LRU && config->policy != BCACHE_MRU)
        return "the policy must be BCACHE_LRU or BCACHE_MRU";
    if (config->mapping != BCACHE_CALLER_MAPPING && config->mapping != BCACHE_DEFAULT_MAPPING)
        return "the mapping must be BCACHE_CALLER_MAPPING or BCACHE_DEFAULT_MAPPING";
    return NULL;
}

/* The longest run a flush writes with one call: BCACHE_FLUSH_RUN_BYTES,
 * no more blocks than the cache holds, at least one block. */
static uint32_t run_blocks(const bcache_config *config)
{
    uint32_t total = config->num_sets * config->num_ways;
    uint32_t max = BCACHE_FLUSH_RUN_BYTES / config->block_size;
    return max == 0 ? 1 : max < total ? max : total;
}

static int init_locks(bcache *c)
{
    if (pthread_mutex_init(&c->mutex, NULL) != 0)
        return ENOMEM;
    if (pthread_mutex_init(&c->flush_mutex, NULL) != 0) {
        pthread_mutex_destroy(&c->mutex);
        return ENOMEM;
    }
    if (pthread_cond_init(&c->idle, NULL) != 0) {
        pthread_mutex_destroy(&c->flush_mutex);
        pthread_mutex_destroy(&c->mutex);
        return ENOMEM;
    }
    return 0;
}

static int create_parts(bcache *c, const bcache_config *config)
{
    uint32_t k, total = config->num_sets * config->num_ways;
    void *memory;
    c->index = tovrick_create(config->num_sets, config->num_ways, sizeof(uint64_t),
                              sizeof(struct buffer),
                              config->mapping == BCACHE_CALLER_MAPPING ? block_id : NULL,
                              hash_block, cmp_block);
    if (!c->index)
        return EINVAL;
    c->held = calloc(config->num_sets, sizeof *c->held);
    c->dirty = malloc((size_t)total * sizeof *c->dirty);
    c->max_run = run_blocks(config);
    if (c->max_run > 1)
        c->staging = malloc((size_t)c->max_run * config->block_size);
    if (!c->held || !c->dirty || (c->max_run > 1 && !c->staging) ||
        posix_memalign(&memory, 4096, (size_t)total * config->block_size) != 0)
        return ENOMEM;
    c->memory = memory;
    for (k = 0; k < total; k++)
        buffer_at(c, k)->data = c->memory + (size_t)k * config->block_size;
    return init_locks(c);
}

static void free_parts(bcache *c)
{
    tovrick_destroy(c->index);
    free(c->held);
    free(c->dirty);
    free(c->staging);
    free(c->memory);
    free(c);
}

bcache *bcache_create(const bcache_config *config, const bcache_backend *backend, int *err)
{
    bcache *c;
    if (bcache_config_error(config) || !backend->read_block || !backend->write_blocks) {
        *err = EINVAL;
        return NULL;
    }
    c = calloc(1, sizeof *c);
    if (!c) {
        *err = ENOMEM;
        return NULL;
    }
    c->backend = *backend;
    c->block_size = config->block_size;
    c->take_flags = config->policy == BCACHE_LRU ? TOVRICK_TAKE_LRU : 0;
    if ((*err = create_parts(c, config)) != 0) {
        free_parts(c);
        return NULL;
    }
    return c;
}

void bcache_destroy(bcache *c)
{
    if (!c)
        return;
    pthread_cond_destroy(&c->idle);
    pthread_mutex_destroy(&c->flush_mutex);
    pthread_mutex_destroy(&c->mutex);
    free_parts(c);
}

/* ---- Holding buffers; every function here runs under the mutex. ---- */

static void lock_buffer(bcache *c, struct buffer *b)
{
    tovrick_lock_tag(c->index, &b->hdr);
    c->held[b->hdr.set]++;
}

static void unlock_buffer(bcache *c, struct buffer *b)
{
    tovrick_unlock_tag(c->index, &b->hdr);
    c->held[b->hdr.set]--;
    pthread_cond_broadcast(&c->idle);
}

static void take(bcache *c, struct buffer *b)
{
    lock_buffer(c, b);
    b->busy = 1;
}

static void release(bcache *c, struct buffer *b)
{
    b->busy = 0;
    unlock_buffer(c, b);
}

static void wait_idle(bcache *c)
{
    c->stats.waits++;
    pthread_cond_wait(&c->idle, &c->mutex);
}

/* Writes back a dirty buffer the caller holds busy; clean only on success. */
static int write_back_held(bcache *c, void *io, struct buffer *b)
{
    int err;
    pthread_mutex_unlock(&c->mutex);
    err = c->backend.write_blocks(io, b->number, 1, b->data);
    pthread_mutex_lock(&c->mutex);
    if (err == 0) {
        tovrick_clear_dirty(c->index, &b->hdr);
        c->stats.writebacks++;
    }
    return err;
}

/* Fills a buffer the caller holds busy; on failure the block leaves the
 * cache and the caller no longer holds the buffer. */
static int fill_held(bcache *c, void *io, struct buffer *b)
{
    int err;
    pthread_mutex_unlock(&c->mutex);
    err = c->backend.read_block(io, b->number, b->data);
    pthread_mutex_lock(&c->mutex);
    c->stats.fills++;
    if (err != 0) {
        release(c, b);
        tovrick_remove_tag(c->index, &b->hdr);
    }
    return err;
}

/* Every buffer of set s is pinned, and only by the calling thread. */
static int pinned_by_caller_alone(const bcache *c, uint32_t s)
{
    const tovrick_list *head = &c->index->used_lists[s], *l;
    for (l = head->next; l != head; l = l->next) {
        const struct buffer *b = (const struct buffer *)(const void *)l;
        if (b->pins == 0 || b->pinned_by_others || !pthread_equal(b->pinner, pthread_self()))
            return 0;
    }
    return 1;
}

/* Sleeps until woken or the deadline, set on the first call; 0, or ETIMEDOUT. */
static int wait_idle_until(bcache *c, struct timespec *deadline)
{
    if (deadline->tv_sec == 0) {
        clock_gettime(CLOCK_REALTIME, deadline);
        deadline->tv_nsec += (long)BCACHE_PIN_WAIT_MS % 1000 * 1000000L;
        deadline->tv_sec += BCACHE_PIN_WAIT_MS / 1000 + deadline->tv_nsec / 1000000000L;
        deadline->tv_nsec %= 1000000000L;
    }
    c->stats.waits++;
    return pthread_cond_timedwait(&c->idle, &c->mutex, deadline);
}

/* Step 3: the set of `block` is full.  Frees a place or sleeps, so that the
 * caller may retry; or returns why it cannot. */
static int make_room(bcache *c, void *io, uint64_t block, struct timespec *pin_deadline)
{
    tovrick_tag *victim = tovrick_purge2(c->index, &block, c->take_flags);
    if (victim) {
        struct buffer *b = as_buffer(victim);
        int err;
        take(c, b);
        err = write_back_held(c, io, b);
        release(c, b);
        return err;
    }
    if (c->held[set_of(c, block)] > 0) {
        wait_idle(c);
        return 0;
    }
    if (pinned_by_caller_alone(c, set_of(c, block)) ||
        wait_idle_until(c, pin_deadline) == ETIMEDOUT) {
        c->stats.pinned_full++;
        return EDEADLK;
    }
    return 0;
}

/*
 * Returns 0 with the buffer of `block` held busy by the caller, its data
 * the block's when it was cached or `fill` is set; else an error, holding
 * nothing.
 */
static int hold_block(bcache *c, void *io, uint64_t block, int fill, struct buffer **out)
{
    struct timespec pin_deadline = {0, 0};
    for (;;) {
        int outcome, err;
        struct buffer *b = as_buffer(tovrick_insert2(c->index, &block, c->take_flags,
                                                     &outcome, NULL)); /* 1 */
        if (outcome == TOVRICK_FOUND) {
            if (b->busy) { /* 2 */
                wait_idle(c);
                continue;
            }
            c->stats.hits++;
            take(c, b); /* 4 */
            *out = b;
            return 0;
        }
        if (outcome == TOVRICK_FULL) { /* 3 */
            if ((err = make_room(c, io, block, &pin_deadline)) != 0)
                return err;
            continue;
        }
        c->stats.misses++;
        b->number = block;
        take(c, b); /* 4 */
        if (fill && (err = fill_held(c, io, b)) != 0)
            return err;
        *out = b;
        return 0;
    }
}

/* ---- Requests ---- */

static int range_ok(uint64_t count, uint64_t offset)
{
    return count <= UINT64_MAX - offset;
}

/* The part of a request that falls in one block: the first part of what is left. */
struct piece {
    uint64_t block; /* the block */
    uint32_t in;    /* first byte within it */
    uint32_t n;     /* bytes within it */
};

static struct piece first_piece(const bcache *c, uint64_t offset, uint64_t count)
{
    struct piece p;
    p.block = offset / c->block_size;
    p.in = (uint32_t)(offset % c->block_size);
    p.n = (uint32_t)(c->block_size - p.in < count ? c->block_size - p.in : count);
    return p;
}

int bcache_read(bcache *c, void *io, void *buf, uint64_t count, uint64_t offset)
{
    unsigned char *out = buf;
    int err = range_ok(count, offset) ? 0 : EINVAL;
    pthread_mutex_lock(&c->mutex);
    while (err == 0 && count > 0) {
        struct piece p = first_piece(c, offset, count);
        struct buffer *b;
        if ((err = hold_block(c, io, p.block, 1, &b)) != 0)
            break;
        pthread_mutex_unlock(&c->mutex);
        memcpy(out, b->data + p.in, p.n);
        pthread_mutex_lock(&c->mutex);
        release(c, b);
        out += p.n;
        offset += p.n;
        count -= p.n;
    }
    pthread_mutex_unlock(&c->mutex);
    return err;
}

/* Puts n bytes (zeroes when from is NULL) at `in` of a buffer held busy. */
static void copy_in(bcache *c, struct buffer *b, const unsigned char *from, struct piece p)
{
    pthread_mutex_unlock(&c->mutex);
    if (from)
        memcpy(b->data + p.in, from, p.n);
    else
        memset(b->data + p.in, 0, p.n);
    pthread_mutex_lock(&c->mutex);
}

static int flush_backend(bcache *c, void *io)
{
    int err;
    if (!c->backend.flush)
        return 0;
    pthread_mutex_unlock(&c->mutex);
    err = c->backend.flush(io);
    pthread_mutex_lock(&c->mutex);
    return err;
}

int bcache_write(bcache *c, void *io, const void *buf, uint64_t count, uint64_t offset,
                 unsigned flags)
{
    const unsigned char *from = buf;
    int err = range_ok(count, offset) ? 0 : EINVAL;
    pthread_mutex_lock(&c->mutex);
    while (err == 0 && count > 0) {
        struct piece p = first_piece(c, offset, count);
        struct buffer *b;
        if ((err = hold_block(c, io, p.block, p.n < c->block_size, &b)) != 0)
            break;
        copy_in(c, b, from, p);
        tovrick_set_dirty(c->index, &b->hdr);
        if (flags & (BCACHE_FUA | BCACHE_WRITE_THROUGH))
            err = write_back_held(c, io, b);
        release(c, b);
        if (from)
            from += p.n;
        offset += p.n;
        count -= p.n;
    }
    if (err == 0 && (flags & BCACHE_FUA))
        err = flush_backend(c, io);
    pthread_mutex_unlock(&c->mutex);
    return err;
}

/* ---- Flush: one walk collects the dirty buffers, then each is written. ---- */

struct dirty_list {
    bcache *c;
    uint32_t count; /* buffers listed in c->dirty */
};

/* Visitor: locks every dirty buffer so that it stays while it waits its
 * turn, and lists it. */
static int collect_dirty(void *ctx, tovrick_cache *index, tovrick_tag *tag, const void *id)
{
    struct dirty_list *list = ctx;
    (void)index;
    (void)id;
    if (tovrick_is_dirty(tag)) {
        lock_buffer(list->c, as_buffer(tag));
        list->c->dirty[list->count++] = as_buffer(tag);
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

/*
 * Makes busy the longest run of consecutive dirty blocks, at most max,
 * that starts at items[0]: each waits until no request uses it.  Blocks a
 * request wrote back meanwhile are unlocked and skipped while the run is
 * empty, and end it otherwise.  Returns the run's length; *used counts
 * the items it consumed.
 */
static uint32_t take_run(bcache *c, struct buffer **items, uint32_t n, uint32_t max,
                         uint32_t *used)
{
    uint32_t skipped = 0, len = 0;
    while (skipped + len < n && len < max) {
        struct buffer *b = items[skipped + len];
        if (len > 0 && b->number != items[skipped + len - 1]->number + 1)
            break;
        while (b->busy)
            wait_idle(c);
        if (!tovrick_is_dirty(&b->hdr)) {
            if (len > 0)
                break;
            unlock_buffer(c, b);
            skipped++;
            continue;
        }
        b->busy = 1;
        len++;
    }
    *used = skipped + len;
    return len;
}

/* Writes a run of busy buffers back with one backend call, through the
 * staging area when there are several; marks them clean on success and
 * gives them back either way. */
static int write_run(bcache *c, void *io, struct buffer **run, uint32_t len)
{
    uint32_t k;
    int err;
    pthread_mutex_unlock(&c->mutex);
    for (k = 0; len > 1 && k < len; k++)
        memcpy(c->staging + (size_t)k * c->block_size, run[k]->data, c->block_size);
    err = c->backend.write_blocks(io, run[0]->number, len, len > 1 ? c->staging : run[0]->data);
    pthread_mutex_lock(&c->mutex);
    for (k = 0; k < len; k++) {
        if (err == 0) {
            tovrick_clear_dirty(c->index, &run[k]->hdr);
            c->stats.writebacks++;
        }
        release(c, run[k]);
    }
    return err;
}

/*
 * Waits for a running flush to end, then writes back what is dirty now:
 * what the running flush wrote is clean, what it failed to write is
 * still dirty, so nothing dirty when this call began is missed.
 */
int bcache_flush(bcache *c, void *io)
{
    struct dirty_list list = {c, 0};
    uint32_t k, used, len;
    int err = 0, e;
    pthread_mutex_lock(&c->flush_mutex);
    pthread_mutex_lock(&c->mutex);
    if (tovrick_num_dirty(c->index) > 0) {
        tovrick_visit_tags(c->index, collect_dirty, &list);
        sort_by_number(c->dirty, list.count);
    }
    for (k = 0; k < list.count; k += used) {
        len = take_run(c, c->dirty + k, list.count - k, c->max_run, &used);
        if (len > 0 && (e = write_run(c, io, c->dirty + k + used - len, len)) != 0 && err == 0)
            err = e;
    }
    e = flush_backend(c, io);
    pthread_mutex_unlock(&c->mutex);
    pthread_mutex_unlock(&c->flush_mutex);
    return err ? err : e;
}

/* ---- Discard ---- */

/* Drops one block unless it is pinned; waits for requests using it. */
static void discard_one(bcache *c, uint64_t block)
{
    for (;;) {
        struct buffer *b = as_buffer(tovrick_lookup(c->index, &block));
        if (!b || b->pins > 0)
            return;
        if (tovrick_get_refcount(&b->hdr) > 0) {
            wait_idle(c);
            continue;
        }
        tovrick_clear_dirty(c->index, &b->hdr);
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
    if (in_range(r, as_buffer(tag)->number))
        r->found[r->n++] = as_buffer(tag);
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
    pthread_mutex_lock(&c->mutex);
    tovrick_visit_tags(c->index, collect_in_range, &r);
    for (k = 0; k < r.n; k++)
        if (in_range(&r, r.found[k]->number))
            discard_one(c, r.found[k]->number);
    pthread_mutex_unlock(&c->mutex);
    pthread_mutex_unlock(&c->flush_mutex);
}

void bcache_discard(bcache *c, uint64_t first, uint64_t count)
{
    uint64_t total = (uint64_t)c->index->num_sets * c->index->num_ways, k;
    if (count > total) {
        discard_walked(c, first, count);
        return;
    }
    pthread_mutex_lock(&c->mutex);
    for (k = 0; k < count; k++)
        discard_one(c, first + k);
    pthread_mutex_unlock(&c->mutex);
}

/* ---- Pins and queries ---- */

int bcache_pin(bcache *c, void *io, uint64_t block)
{
    struct buffer *b;
    int err;
    pthread_mutex_lock(&c->mutex);
    if ((err = hold_block(c, io, block, 1, &b)) == 0) {
        /* The request's lock reference becomes the pin's. */
        if (b->pins == 0) {
            b->pinner = pthread_self();
            b->pinned_by_others = 0;
        } else if (!pthread_equal(b->pinner, pthread_self())) {
            b->pinned_by_others = 1;
        }
        b->pins++;
        b->busy = 0;
        c->held[b->hdr.set]--;
        pthread_cond_broadcast(&c->idle);
    }
    pthread_mutex_unlock(&c->mutex);
    return err;
}

void bcache_unpin(bcache *c, uint64_t block)
{
    struct buffer *b;
    pthread_mutex_lock(&c->mutex);
    b = as_buffer(tovrick_lookup(c->index, &block));
    if (b && b->pins > 0) {
        b->pins--;
        tovrick_unlock_tag(c->index, &b->hdr);
        pthread_cond_broadcast(&c->idle);
    }
    pthread_mutex_unlock(&c->mutex);
}

void bcache_get_stats(bcache *c, bcache_stats *out)
{
    pthread_mutex_lock(&c->mutex);
    *out = c->stats;
    pthread_mutex_unlock(&c->mutex);
}

uint32_t bcache_num_dirty(bcache *c)
{
    uint32_t n;
    pthread_mutex_lock(&c->mutex);
    n = tovrick_num_dirty(c->index);
    pthread_mutex_unlock(&c->mutex);
    return n;
}
