/* SPDX-License-Identifier: MIT */
/*
 * blockcache.c - the write-back block cache engine: creation, holding
 * buffers, and the read and write requests.  flush.c writes back and
 * discards; internal.h states the locking rules and the buffer states.
 *
 * Memory, all obtained at creation:
 *
 *   index    libtovrick's one block: num_sets * num_ways tags, each tag the
 *            head of a struct buffer; the block number is the id.  The
 *            index lays its tags out set after set, so set s owns tags
 *            s * num_ways .. (s + 1) * num_ways - 1.
 *   memory   num_sets * num_ways buffers of block_size bytes, one per tag,
 *            never moved: buffer k's data is memory + k * block_size.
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
 *      buffer of the set is locked: sleep while a request or a flush holds
 *      one of them.  When only pins hold them, sleep at most
 *      BCACHE_PIN_WAIT_MS for another thread to unpin, and fail with
 *      EDEADLK at once when the pins are all the caller's own.
 *   4. The request holds the buffer busy, fills it when it was not cached
 *      and the request needs its old contents, and copies its bytes
 *      outside the mutex.
 *
 * The trade: one mutex for the whole index keeps every rule simple; each
 * critical section is an index call or two and a few field updates, and
 * the copying and all I/O run outside it, so distinct blocks proceed in
 * parallel.  A block wanted by two requests at once serializes them: the
 * second sleeps.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* ---- The index's callbacks ---- */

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

struct buffer *bcache_as_buffer(tovrick_tag *tag)
{
    return (struct buffer *)(void *)tag;
}

static struct buffer *buffer_at(const bcache *c, uint32_t k)
{
    return bcache_as_buffer((tovrick_tag *)(void *)((char *)c->index->tags +
                                                    (size_t)k * c->index->tag_stride));
}

/* The set the index puts `block` in: its own hash, masked as it masks. */
static uint32_t set_of(const bcache *c, uint64_t block)
{
    return c->index->hash_fn(&block) & c->index->set_mask;
}

/* ---- The mutex, with the checking build's bookkeeping ---- */

#ifdef BLOCKCACHE_CHECKS
void bcache_check_failed(const char *file, int line, const char *what)
{
    fprintf(stderr, "blockcache: %s:%d: check failed: %s\n", file, line, what);
    abort();
}

static void note_owner(bcache *c)
{
    c->owner = pthread_self();
    c->owned = 1;
}

static void note_released(bcache *c)
{
    BCACHE_HELD(c);
    c->owned = 0;
}
#else
static void note_owner(bcache *c) { (void)c; }
static void note_released(bcache *c) { (void)c; }
#endif

void bcache_lock(bcache *c)
{
    int r = pthread_mutex_lock(&c->mutex);
    BCACHE_CHECK(r == 0);
    (void)r;
    note_owner(c);
}

void bcache_unlock(bcache *c)
{
    int r;
    note_released(c);
    r = pthread_mutex_unlock(&c->mutex);
    BCACHE_CHECK(r == 0);
    (void)r;
}

void bcache_wait_idle(bcache *c)
{
    c->stats.waits++;
    note_released(c);
    pthread_cond_wait(&c->idle, &c->mutex);
    note_owner(c);
}

/* Sleeps until woken or the deadline, set on the first call; 0, or ETIMEDOUT. */
static int wait_idle_until(bcache *c, struct timespec *deadline)
{
    int r;
    if (deadline->tv_sec == 0) {
        clock_gettime(CLOCK_REALTIME, deadline);
        deadline->tv_nsec += (long)BCACHE_PIN_WAIT_MS % 1000 * 1000000L;
        deadline->tv_sec += BCACHE_PIN_WAIT_MS / 1000 + deadline->tv_nsec / 1000000000L;
        deadline->tv_nsec %= 1000000000L;
    }
    c->stats.waits++;
    note_released(c);
    r = pthread_cond_timedwait(&c->idle, &c->mutex, deadline);
    note_owner(c);
    return r;
}

/* ---- Creation ---- */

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

/* The longest run one backend call moves: BCACHE_FLUSH_RUN_BYTES, no more
 * blocks than the cache holds, at least one block. */
static uint32_t run_blocks(const bcache_config *config)
{
    uint32_t total = config->num_sets * config->num_ways;
    uint32_t max = BCACHE_FLUSH_RUN_BYTES / config->block_size;
    return max == 0 ? 1 : max < total ? max : total;
}

static int init_mutex(pthread_mutex_t *m)
{
    pthread_mutexattr_t attr;
    int r;
    if (pthread_mutexattr_init(&attr) != 0)
        return ENOMEM;
#ifdef BLOCKCACHE_CHECKS
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
#endif
    r = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return r == 0 ? 0 : ENOMEM;
}

static int init_locks(bcache *c)
{
    if (init_mutex(&c->mutex) != 0)
        return ENOMEM;
    if (init_mutex(&c->flush_mutex) != 0) {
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
    uint32_t k;
    void *memory;
    c->index = tovrick_create(config->num_sets, config->num_ways, sizeof(uint64_t),
                              sizeof(struct buffer),
                              config->mapping == BCACHE_CALLER_MAPPING ? block_id : NULL,
                              hash_block, cmp_block);
    if (!c->index)
        return EINVAL;
    c->dirty = malloc((size_t)c->total * sizeof *c->dirty);
    if (c->max_run > 1)
        c->staging = malloc((size_t)c->max_run * config->block_size);
    if (!c->dirty || (c->max_run > 1 && !c->staging) ||
        posix_memalign(&memory, 4096, (size_t)c->total * config->block_size) != 0)
        return ENOMEM;
    c->memory = memory;
    for (k = 0; k < c->total; k++) {
        buffer_at(c, k)->data = c->memory + (size_t)k * config->block_size;
        BCACHE_CHECK(buffer_at(c, k)->hdr.set == k / config->num_ways);
    }
    return init_locks(c);
}

static void free_parts(bcache *c)
{
    tovrick_destroy(c->index);
    free(c->dirty);
    free(c->staging);
    free(c->memory);
    free(c);
}

bcache *bcache_create(const bcache_config *config, const bcache_backend *backend, int *err)
{
    bcache *c;
    if (bcache_config_error(config) || !backend->read_blocks || !backend->write_blocks) {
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
    c->total = config->num_sets * config->num_ways;
    c->max_run = run_blocks(config);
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

/* The state table's rule for every buffer in use: its lock references are
 * its pins, its busy owner's and a flush's listing, and nothing else. */
static void check_buffer(const struct buffer *b)
{
    BCACHE_CHECK(tovrick_get_refcount(&b->hdr) ==
                 b->pins + (b->busy != IDLE) + b->listed);
    BCACHE_CHECK(b->busy != FILLING || !tovrick_is_dirty(&b->hdr));
    BCACHE_CHECK(b->own_pins <= b->pins);
    (void)b;
}

void bcache_take(bcache *c, struct buffer *b, enum busy why)
{
    BCACHE_HELD(c);
    check_buffer(b);
    BCACHE_CHECK(b->busy == IDLE && why != IDLE);
    BCACHE_CHECK(why != WRITING || tovrick_is_dirty(&b->hdr));
    tovrick_lock_tag(c->index, &b->hdr);
    b->busy = (unsigned char)why;
    check_buffer(b);
}

void bcache_release(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    check_buffer(b);
    BCACHE_CHECK(b->busy != IDLE);
    b->busy = IDLE;
    tovrick_unlock_tag(c->index, &b->hdr);
    check_buffer(b);
    pthread_cond_broadcast(&c->idle);
}

void bcache_unlock_buffer(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    tovrick_unlock_tag(c->index, &b->hdr);
    check_buffer(b);
    pthread_cond_broadcast(&c->idle);
}

void bcache_mark_written(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->busy == WRITING && tovrick_is_dirty(&b->hdr));
    tovrick_clear_dirty2(c->index, &b->hdr, TOVRICK_KEEP_PLACE);
    c->stats.writebacks++;
}

/* Fills a buffer the caller holds FILLING; on failure the block leaves the
 * cache and the caller no longer holds the buffer. */
static int fill_held(bcache *c, struct buffer *b)
{
    int err;
    BCACHE_CHECK(b->busy == FILLING);
    bcache_unlock(c);
    err = c->backend.read_blocks(c->backend.ctx, b->number, 1, b->data);
    bcache_lock(c);
    c->stats.fills++;
    if (err != 0) {
        bcache_release(c, b);
        tovrick_remove_tag(c->index, &b->hdr);
    } else {
        b->busy = COPYING;
    }
    return err;
}

/* Some buffer of set s is held by a request or a flush, not only by pins. */
static int set_held_by_requests(const bcache *c, uint32_t s)
{
    uint32_t w, ways = c->index->num_ways;
    for (w = 0; w < ways; w++) {
        const struct buffer *b = buffer_at(c, s * ways + w);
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
        const struct buffer *b = buffer_at(c, s * ways + w);
        if (b->pins == 0 || b->own_pins != b->pins || !pthread_equal(b->pinner, pthread_self()))
            return 0;
    }
    return 1;
}

/* Step 3: the set of `block` is full.  Frees a place or sleeps, so that the
 * caller may retry; or returns why it cannot. */
static int make_room(bcache *c, uint64_t block, struct timespec *pin_deadline)
{
    tovrick_tag *victim = tovrick_purge2(c->index, &block, c->take_flags);
    uint32_t s;
    if (victim) {
        struct buffer *b = bcache_as_buffer(victim);
        bcache_take(c, b, WRITING);
        return bcache_write_run(c, &b, 1, NULL);
    }
    s = set_of(c, block);
    if (set_held_by_requests(c, s)) {
        bcache_wait_idle(c);
        return 0;
    }
    if (pinned_by_caller_alone(c, s) || wait_idle_until(c, pin_deadline) == ETIMEDOUT) {
        c->stats.pinned_full++;
        return EDEADLK;
    }
    return 0;
}

/*
 * Returns 0 with the buffer of `block` held COPYING by the caller, its data
 * the block's when it was cached or `fill` is set; else an error, holding
 * nothing.  The caller holds no busy buffer: this may sleep.
 */
static int hold_block(bcache *c, uint64_t block, int fill, struct buffer **out)
{
    struct timespec pin_deadline = {0, 0};
    BCACHE_HELD(c);
    for (;;) {
        int outcome, err;
        struct buffer *b = bcache_as_buffer(tovrick_insert2(c->index, &block, c->take_flags,
                                                            &outcome, NULL)); /* 1 */
        if (outcome == TOVRICK_FOUND) {
            if (b->busy != IDLE) { /* 2 */
                bcache_wait_idle(c);
                continue;
            }
            c->stats.hits++;
            bcache_take(c, b, COPYING); /* 4 */
            *out = b;
            return 0;
        }
        if (outcome == TOVRICK_FULL) { /* 3 */
            if ((err = make_room(c, block, &pin_deadline)) != 0)
                return err;
            continue;
        }
        c->stats.misses++;
        b->number = block;
        bcache_take(c, b, fill ? FILLING : COPYING); /* 4 */
        if (fill && (err = fill_held(c, b)) != 0)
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

int bcache_read(bcache *c, void *buf, uint64_t count, uint64_t offset)
{
    unsigned char *out = buf;
    int err = range_ok(count, offset) ? 0 : EINVAL;
    bcache_lock(c);
    while (err == 0 && count > 0) {
        struct piece p = first_piece(c, offset, count);
        struct buffer *b;
        if ((err = hold_block(c, p.block, 1, &b)) != 0)
            break;
        bcache_unlock(c);
        memcpy(out, b->data + p.in, p.n);
        bcache_lock(c);
        bcache_release(c, b);
        out += p.n;
        offset += p.n;
        count -= p.n;
    }
    bcache_unlock(c);
    return err;
}

/* Puts n bytes (zeroes when from is NULL) at `in` of a buffer held COPYING. */
static void copy_in(bcache *c, struct buffer *b, const unsigned char *from, struct piece p)
{
    bcache_unlock(c);
    if (from)
        memcpy(b->data + p.in, from, p.n);
    else
        memset(b->data + p.in, 0, p.n);
    bcache_lock(c);
}

int bcache_flush_backend(bcache *c)
{
    int err;
    if (!c->backend.flush)
        return 0;
    bcache_unlock(c);
    err = c->backend.flush(c->backend.ctx);
    bcache_lock(c);
    return err;
}

int bcache_write(bcache *c, const void *buf, uint64_t count, uint64_t offset, unsigned flags)
{
    const unsigned char *from = buf;
    int err = range_ok(count, offset) ? 0 : EINVAL;
    bcache_lock(c);
    while (err == 0 && count > 0) {
        struct piece p = first_piece(c, offset, count);
        struct buffer *b;
        if ((err = hold_block(c, p.block, p.n < c->block_size, &b)) != 0)
            break;
        copy_in(c, b, from, p);
        tovrick_set_dirty(c->index, &b->hdr);
        if (flags & (BCACHE_FUA | BCACHE_WRITE_THROUGH)) {
            b->busy = WRITING;
            err = bcache_write_run(c, &b, 1, NULL);
        } else {
            bcache_release(c, b);
        }
        if (from)
            from += p.n;
        offset += p.n;
        count -= p.n;
    }
    if (err == 0 && (flags & BCACHE_FUA))
        err = bcache_flush_backend(c);
    bcache_unlock(c);
    return err;
}

/* ---- Pins and queries ---- */

int bcache_pin(bcache *c, uint64_t block)
{
    struct buffer *b;
    int err;
    bcache_lock(c);
    if ((err = hold_block(c, block, 1, &b)) == 0) {
        /* The request's lock reference becomes the pin's. */
        if (b->own_pins == 0 && b->pins == 0)
            b->pinner = pthread_self();
        if (pthread_equal(b->pinner, pthread_self()))
            b->own_pins++;
        b->pins++;
        b->busy = IDLE;
        check_buffer(b);
        pthread_cond_broadcast(&c->idle);
    }
    bcache_unlock(c);
    return err;
}

/* An unpin by the first pinner's thread gives back one of its pins; by any
 * other thread, one of the others'.  Once the first pinner's are all gone,
 * the pins left belong to threads the cache cannot name. */
void bcache_unpin(bcache *c, uint64_t block)
{
    struct buffer *b;
    bcache_lock(c);
    b = bcache_as_buffer(tovrick_lookup(c->index, &block));
    if (b && b->pins > 0) {
        if (b->own_pins > 0 && (pthread_equal(b->pinner, pthread_self()) ||
                                b->own_pins == b->pins))
            b->own_pins--;
        b->pins--;
        bcache_unlock_buffer(c, b);
    }
    bcache_unlock(c);
}

void bcache_get_stats(bcache *c, bcache_stats *out)
{
    bcache_lock(c);
    *out = c->stats;
    bcache_unlock(c);
}

uint32_t bcache_num_dirty(bcache *c)
{
    uint32_t n;
    bcache_lock(c);
    n = tovrick_num_dirty(c->index);
    bcache_unlock(c);
    return n;
}
