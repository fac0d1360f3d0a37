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

/*
 * The set index: the index masks the hash's low bits.  For a cache of 2^n
 * sets the hash is the block number XOR a mix of its bits from n up, so
 * each aligned window of 2^n consecutive blocks meets every set exactly
 * once (the mix is the same for the whole window), while the mix, which
 * differs from window to window, spreads strided patterns over all sets.
 * One function per n, since the index hands its hash nothing but the id.
 */
static uint64_t mix(uint64_t z) /* the finalizer of splitmix64 */
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

#define SPREAD(n)                                                                  \
    static uint32_t spread_##n(const void *id)                                     \
    {                                                                              \
        uint64_t block;                                                            \
        memcpy(&block, id, sizeof block);                                          \
        return (uint32_t)(block ^ mix((block >> (n)) + 1));                        \
    }
SPREAD(0) SPREAD(1) SPREAD(2) SPREAD(3) SPREAD(4) SPREAD(5) SPREAD(6) SPREAD(7) SPREAD(8)
SPREAD(9) SPREAD(10) SPREAD(11) SPREAD(12) SPREAD(13) SPREAD(14) SPREAD(15) SPREAD(16)

static const tovrick_hash_fn spread_for_sets[17] = {
    spread_0, spread_1, spread_2, spread_3, spread_4, spread_5, spread_6, spread_7, spread_8,
    spread_9, spread_10, spread_11, spread_12, spread_13, spread_14, spread_15, spread_16};

static uint32_t log2_of(uint32_t power_of_two)
{
    uint32_t n = 0;
    while ((1u << n) < power_of_two)
        n++;
    return n;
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

void bcache_deadline(struct timespec *t, long ms)
{
    clock_gettime(CLOCK_REALTIME, t);
    t->tv_nsec += ms % 1000 * 1000000L;
    t->tv_sec += ms / 1000 + t->tv_nsec / 1000000000L;
    t->tv_nsec %= 1000000000L;
}

int bcache_wait_until(bcache *c, pthread_cond_t *cond, const struct timespec *until)
{
    int r;
    note_released(c);
    r = pthread_cond_timedwait(cond, &c->mutex, until);
    note_owner(c);
    return r;
}

/* Sleeps on `idle` until woken or the deadline, set on the first call; 0,
 * or ETIMEDOUT. */
static int wait_idle_until(bcache *c, struct timespec *deadline)
{
    if (deadline->tv_sec == 0)
        bcache_deadline(deadline, BCACHE_PIN_WAIT_MS);
    c->stats.waits++;
    return bcache_wait_until(c, &c->idle, deadline);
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
    if (pthread_cond_init(&c->wake, NULL) != 0) {
        pthread_cond_destroy(&c->idle);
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
                              spread_for_sets[log2_of(config->num_sets)], cmp_block);
    if (!c->index)
        return EINVAL;
    c->dirty = malloc((size_t)c->total * sizeof *c->dirty);
    if (c->max_run > 1)
        c->staging = malloc((size_t)c->max_run * config->block_size);
    if (c->max_fill > 1)
        c->slots = malloc((size_t)SLOTS * c->max_fill * config->block_size);
    if (!c->dirty || (c->max_run > 1 && !c->staging) || (c->max_fill > 1 && !c->slots) ||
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
    free(c->slots);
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
    c->max_fill = c->max_run < FILL_RUN_MAX ? c->max_run : FILL_RUN_MAX;
    c->take_flags = config->policy == BCACHE_LRU ? TOVRICK_TAKE_LRU : 0;
    if (config->dirty_high > 0 && config->dirty_high < 100) {
        c->high_water = (uint32_t)((uint64_t)c->total * config->dirty_high / 100);
        c->low_water = c->high_water > c->total / 8 ? c->high_water - c->total / 8 : 0;
    }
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
    bcache_stop_writeback(c);
    pthread_cond_destroy(&c->wake);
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

/* ---- Staging slots ---- */

/* A free staging slot, now the caller's, or NULL when all are in use. */
static unsigned char *take_slot(bcache *c)
{
    unsigned k;
    BCACHE_HELD(c);
    for (k = 0; c->slots && k < SLOTS; k++) {
        if (!(c->slots_used & (1u << k))) {
            c->slots_used |= 1u << k;
            return c->slots + (size_t)k * c->max_fill * c->block_size;
        }
    }
    return NULL;
}

static void give_slot(bcache *c, unsigned char *slot)
{
    BCACHE_HELD(c);
    if (slot)
        c->slots_used &= ~(1u << ((size_t)(slot - c->slots) / ((size_t)c->max_fill * c->block_size)));
}

/* ---- Write-back to make room: the victim and its dirty neighbours ---- */

/* The cached, dirty, IDLE buffer of `block`, or NULL. */
static struct buffer *idle_dirty(bcache *c, uint64_t block)
{
    struct buffer *b = bcache_as_buffer(tovrick_lookup(c->index, &block));
    return b && b->busy == IDLE && tovrick_is_dirty(&b->hdr) ? b : NULL;
}

/*
 * Writes back the victim (dirty, IDLE) together with the dirty, IDLE
 * blocks around it, one backend call for the run, so that making room
 * in a stream of writes writes in runs.  Without a free staging slot the
 * victim goes alone.
 */
static int write_back_around(bcache *c, struct buffer *victim)
{
    struct buffer *run[FILL_RUN_MAX];
    unsigned char *slot = take_slot(c);
    uint64_t first = victim->number, end = first + 1;
    uint32_t len = 0, max = slot ? c->max_fill : 1;
    int err;
    while (end - first < max && first > 0 && idle_dirty(c, first - 1))
        first--;
    while (end - first < max && end != UINT64_MAX && idle_dirty(c, end))
        end++;
    for (; first < end; first++) {
        run[len] = first == victim->number ? victim : idle_dirty(c, first);
        bcache_take(c, run[len++], WRITING);
    }
    err = bcache_write_run(c, run, len, slot);
    give_slot(c, slot);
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
    if (victim)
        return write_back_around(c, bcache_as_buffer(victim));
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

/* Gives a free or clean buffer to `block`, not cached, and makes it
 * FILLING; the caller fills it or removes it. */
static struct buffer *start_filling(bcache *c, struct buffer *b, uint64_t block)
{
    c->stats.misses++;
    b->number = block;
    bcache_take(c, b, FILLING);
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
        *out = start_filling(c, b, block); /* 4 */
        return 0;
    }
}

/* The next block of a run: a buffer made FILLING for `block` when it is
 * not cached and its set has a free or clean buffer; else NULL, and the
 * run ends (the caller holds busy buffers, so it may not sleep). */
static struct buffer *extend_fill(bcache *c, uint64_t block)
{
    int outcome;
    struct buffer *b = bcache_as_buffer(tovrick_insert2(c->index, &block, c->take_flags,
                                                        &outcome, NULL));
    if (outcome != TOVRICK_FRESH && outcome != TOVRICK_TAKEN)
        return NULL;
    return start_filling(c, b, block);
}

/* ---- Requests ---- */

static int range_ok(uint64_t count, uint64_t offset)
{
    return count <= UINT64_MAX - offset;
}

/* A request's byte range and the client's buffer for it. */
struct request {
    unsigned char *buf; /* the bytes of [offset, end); NULL: a write of zeroes */
    uint64_t offset, end;
};

/* The bytes of `block` the request covers: [*in, *in + return value). */
static uint32_t part_of(const bcache *c, const struct request *r, uint64_t block, uint32_t *in)
{
    uint64_t start = block * c->block_size, stop = start + c->block_size;
    uint64_t from = r->offset > start ? r->offset : start, to = r->end < stop ? r->end : stop;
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

/* Where a run of fills lands first: the client's buffer when every block
 * of the run lies wholly in the request, else a staging slot; a run of one
 * block lands in its own buffer. */
enum landing { IN_BUFFER, IN_CLIENT, IN_SLOT };

/*
 * Extends a read's run from `first` (held FILLING, not cached before) over
 * the next blocks the request wants that are not cached either, reads
 * the run with one backend call, puts each block in its buffer and the
 * request's part of it in the client's buffer, and releases the run (or
 * drops it, when the read failed).  Returns the number of blocks done in
 * *len, and 0 or the backend's error.
 */
static int fill_read_run(bcache *c, const struct request *r, struct buffer *first, uint32_t *len)
{
    struct buffer *run[FILL_RUN_MAX];
    uint64_t start = first->number, last = (r->end - 1) / c->block_size;
    uint32_t n = 1, k, max = c->max_fill, in, part;
    enum landing at = covers(c, r, start) ? IN_CLIENT : IN_BUFFER;
    unsigned char *slot = NULL, *dst;
    int err;
    run[0] = first;
    if (last > start && (at == IN_BUFFER || !covers(c, r, last)) &&
        (slot = take_slot(c)) != NULL)
        at = IN_SLOT;
    if (at == IN_BUFFER)
        max = 1;
    while (n < max && start + n <= last && (at != IN_CLIENT || covers(c, r, start + n)) &&
           (run[n] = extend_fill(c, start + n)) != NULL)
        n++;
    c->stats.read_calls++;
    c->stats.fills += n;
    bcache_unlock(c);
    dst = at == IN_CLIENT ? client_part(c, r, start, 0) : at == IN_SLOT ? slot : first->data;
    err = c->backend.read_blocks(c->backend.ctx, start, n, dst);
    for (k = 0; err == 0 && k < n; k++) {
        if (at != IN_BUFFER)
            memcpy(run[k]->data, dst + (size_t)k * c->block_size, c->block_size);
        if (at != IN_CLIENT) {
            part = part_of(c, r, start + k, &in);
            memcpy(client_part(c, r, start + k, in), run[k]->data + in, part);
        }
    }
    bcache_lock(c);
    give_slot(c, slot);
    for (k = 0; k < n; k++) {
        bcache_release(c, run[k]);
        if (err != 0)
            tovrick_remove_tag(c->index, &run[k]->hdr);
    }
    *len = n;
    return err;
}

int bcache_read(bcache *c, void *buf, uint64_t count, uint64_t offset)
{
    struct request r = {buf, offset, offset + count};
    uint64_t block = offset / c->block_size;
    int err = range_ok(count, offset) ? 0 : EINVAL;
    bcache_lock(c);
    while (err == 0 && block * c->block_size < r.end) {
        struct buffer *b;
        uint32_t in, part, done = 1;
        if ((err = hold_block(c, block, &b)) != 0)
            break;
        if (b->busy == FILLING) {
            err = fill_read_run(c, &r, b, &done);
        } else {
            part = part_of(c, &r, block, &in);
            bcache_unlock(c);
            memcpy(client_part(c, &r, block, in), b->data + in, part);
            bcache_lock(c);
            bcache_release(c, b);
        }
        block += done;
    }
    bcache_unlock(c);
    return err;
}

/* Fills one buffer the caller holds FILLING, for a partial write; on
 * failure the block leaves the cache and the caller no longer holds it. */
static int fill_one(bcache *c, struct buffer *b)
{
    int err;
    c->stats.read_calls++;
    c->stats.fills++;
    bcache_unlock(c);
    err = c->backend.read_blocks(c->backend.ctx, b->number, 1, b->data);
    bcache_lock(c);
    if (err != 0) {
        bcache_release(c, b);
        tovrick_remove_tag(c->index, &b->hdr);
    }
    return err;
}

/* Puts the request's part of `block` (zeroes when it has no buffer) into
 * a buffer the caller holds busy. */
static void copy_in(bcache *c, const struct request *r, struct buffer *b)
{
    uint32_t in, part = part_of(c, r, b->number, &in);
    bcache_unlock(c);
    if (r->buf)
        memcpy(b->data + in, client_part(c, r, b->number, in), part);
    else
        memset(b->data + in, 0, part);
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
    struct request r = {(unsigned char *)(uintptr_t)buf, offset, offset + count};
    uint64_t block = offset / c->block_size;
    int err = range_ok(count, offset) ? 0 : EINVAL;
    bcache_lock(c);
    for (; err == 0 && block * c->block_size < r.end; block++) {
        struct buffer *b;
        if ((err = hold_block(c, block, &b)) != 0)
            break;
        if (b->busy == FILLING && !covers(c, &r, block) && (err = fill_one(c, b)) != 0)
            break;
        b->busy = COPYING;
        copy_in(c, &r, b);
        tovrick_set_dirty(c->index, &b->hdr);
        if (flags & (BCACHE_FUA | BCACHE_WRITE_THROUGH)) {
            b->busy = WRITING;
            err = bcache_write_run(c, &b, 1, NULL);
        } else {
            bcache_release(c, b);
        }
    }
    bcache_note_dirty(c);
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
    if ((err = hold_block(c, block, &b)) == 0 && b->busy == FILLING)
        err = fill_one(c, b);
    if (err == 0) {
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
