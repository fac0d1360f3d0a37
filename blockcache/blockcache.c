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
 *   slots    SLOTS areas of max_fill blocks: a request's run of fills (or
 *            of write-backs to make room) that the client's buffer cannot
 *            hold lands here; without a free slot the run is one block.
 *   zeroes   max_run zeroed blocks: zeroing without zero_blocks.
 *   transients  num_sets counters of transient buffers (internal.h).
 *
 * Nothing allocates after creation, so no request, flush or discard can
 * fail for lack of memory.
 *
 * A read takes the blocks of its range in order: a cached one is copied
 * out; a missing one starts a run of fills that extends over the next
 * missing ones (and the readahead window) as long as each can be taken
 * without sleeping, read with one backend call.  A stream past the cutoff
 * reads runs of whole blocks straight into the client's buffer, through
 * clean cached blocks (they hold what the store holds), with the bytes of
 * dirty cached ones copied over afterwards.
 *
 * A request for a block (steps marked in hold_block):
 *   1. tovrick_insert2 finds the block's buffer, or gives it a free or a
 *      clean, unlocked one (the least or most recently used: the policy).
 *   2. Found but busy: sleep until some buffer stops being busy, retry.
 *   3. The set is full (every buffer dirty or locked): write back the
 *      buffer tovrick_purge2 names, with its dirty neighbours in one
 *      call, and retry; when it names none, every
 *      buffer of the set is locked: sleep while a request or a flush holds
 *      one of them.  When only pins hold them, sleep at most
 *      BCACHE_PIN_WAIT_MS for another thread to unpin, and fail with
 *      EDEADLK at once when the pins are all the caller's own.
 *   4. The request holds the buffer busy, fills it when it was not cached
 *      and the request needs its old contents, and copies its bytes
 *      outside the mutex.
 *
 * The trade: one mutex for the whole index keeps every rule simple; a
 * request's critical sections are index calls and field updates over the
 * blocks of its range (a flush or a background round also walks every tag
 * and sorts the dirty ones under it), and the copying and all I/O run
 * outside it, so distinct blocks proceed in parallel.  A block wanted by two requests at once serializes them: the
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
    c->zeroes = calloc(c->max_run, config->block_size);
    c->transients = calloc(config->num_sets, sizeof *c->transients);
    if (!c->dirty || (c->max_run > 1 && !c->staging) || (c->max_fill > 1 && !c->slots) || !c->zeroes || !c->transients ||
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
    free(c->zeroes);
    free(c->transients);
    free(c->memory);
    free(c);
}

/* The stream length past which requests bypass: the configured cutoff,
 * but at most a sixteenth of the cache or 1M, whichever is more, so that a
 * scan fills little of a small cache before it is seen as one while
 * ordinary requests still go through it. */
static uint64_t scan_cutoff(const bcache_config *config)
{
    uint64_t share = (uint64_t)config->num_sets * config->num_ways * config->block_size / 16;
    if (share < SCAN_CUTOFF_FLOOR)
        share = SCAN_CUTOFF_FLOOR;
    return config->sequential_cutoff < share ? config->sequential_cutoff : share;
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
    c->cutoff = scan_cutoff(config);
    c->readahead_max = config->readahead_max;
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

/* Claims blocks first .. end - 1, waiting (holding nothing) for a free
 * entry and for overlapping claims to end, so that claimers never wait
 * for one another's buffers.  Returns the entry. */
static struct claim *claim(bcache *c, uint64_t first, uint64_t end)
{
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
            return free_entry;
        }
        bcache_wait_idle(c);
    }
}

static void unclaim(bcache *c, struct claim *k)
{
    k->used = 0;
    pthread_cond_broadcast(&c->idle);
}

/* ---- Streams ---- */

/* How a request moves: past the cache, and how far to read ahead. */
struct flow {
    int bypass;          /* a stream past the cutoff */
    int sequential;      /* starts where a stream's last request ended */
    uint64_t ahead_end;  /* a read fills up to this block (exclusive) when it misses */
};

/* The stream a request continues: one whose next byte is its offset, or,
 * for a large request, the longest within a few requests of it (large
 * requests of one stream in flight together arrive in any order); else
 * the oldest, restarted.  *sequential: the request starts exactly where
 * the stream's last one ended. */
static struct stream *stream_of(bcache *c, uint64_t offset, uint64_t count, int *sequential)
{
    struct stream *exact = NULL, *near = NULL, *found, *oldest = &c->streams[0];
    uint64_t slack = count >= STREAM_LARGE ? 8 * count : 0;
    int k;
    for (k = 0; k < STREAMS; k++) {
        struct stream *s = &c->streams[k];
        s->age++;
        if (s->length > 0 && s->next == offset)
            exact = s;
        else if (s->length > 0 && offset + slack >= s->next && offset <= s->next + slack &&
                 (!near || s->length > near->length))
            near = s;
        if (s->age > oldest->age)
            oldest = s;
    }
    found = exact ? exact : near;
    *sequential = exact != NULL;
    if (!found) {
        found = oldest;
        *found = (struct stream){offset, 0, 0, 0};
    }
    found->age = 0;
    return found;
}

static struct flow classify(bcache *c, uint64_t offset, uint64_t count, int is_read)
{
    struct flow f = {0, 0, 0};
    int sequential;
    struct stream *s;
    if (c->cutoff == 0 && c->readahead_max == 0)
        return f;
    s = stream_of(c, offset, count, &sequential);
    /* A stream's length is how far it has moved forward: a request behind
     * its end (large requests of one stream arrive out of order) adds only
     * its bytes past the end, so random requests over a small area never
     * add up to a stream that bypasses the cache. */
    if (offset + count > s->next) {
        s->length += offset + count - (offset > s->next ? offset : s->next);
        s->next = offset + count;
    }
    f.bypass = c->cutoff > 0 && (s->length >= c->cutoff || count >= c->cutoff);
    f.sequential = sequential;
    if (!is_read || !sequential || count >= c->readahead_max) {
        s->window = 0;
        return f;
    }
    s->window = s->window ? s->window * 2 : (uint32_t)(2 * count);
    if (s->window > c->readahead_max)
        s->window = c->readahead_max;
    f.ahead_end = (offset + count + s->window + c->block_size - 1) / c->block_size;
    if (f.ahead_end > c->num_blocks)
        f.ahead_end = c->num_blocks;
    return f;
}

/* Marks or clears a buffer transient, keeping its set's count. */
static void set_transient(bcache *c, struct buffer *b, int on)
{
    if (b->transient != on) {
        b->transient = (unsigned char)on;
        c->transients[b->hdr.set] += on ? 1 : (uint32_t)-1;
    }
}

void bcache_drop(bcache *c, struct buffer *b)
{
    set_transient(c, b, 0);
    tovrick_remove_tag(c->index, &b->hdr);
}

/*
 * Before `block`, not cached, takes a buffer of a set that has no free
 * one: drops a transient, clean, unused buffer of that set, if any, so
 * that the new block takes its place rather than the least recently used
 * block.  So a scan costs the rest of the cache about one block per set.
 */
static void make_way(bcache *c, uint64_t block)
{
    uint32_t s = set_of(c, block), w, ways = c->index->num_ways;
    const tovrick_list *free_head = &c->index->free_lists[s];
    if (c->transients[s] == 0 || free_head->next != free_head ||
        tovrick_lookup(c->index, &block))
        return;
    for (w = 0; w < ways; w++) {
        struct buffer *b = buffer_at(c, s * ways + w);
        if (b->transient && tovrick_get_refcount(&b->hdr) == 0 && !tovrick_is_dirty(&b->hdr)) {
            bcache_drop(c, b);
            return;
        }
    }
}

/* Gives a free or clean buffer to `block`, not cached, and makes it
 * FILLING; the caller fills it or removes it. */
static struct buffer *start_filling(bcache *c, struct buffer *b, uint64_t block)
{
    c->stats.misses++;
    b->number = block;
    set_transient(c, b, 0);
    bcache_take(c, b, FILLING);
    return b;
}

/* The buffer of `block` when it may be newly cached (tovrick_insert2);
 * when a claim holds it, only its cached buffer (FOUND), or NULL with
 * outcome TOVRICK_FULL-like -1: wait for the claim. */
static struct buffer *find_or_insert(bcache *c, uint64_t block, int *outcome)
{
    struct buffer *b;
    if (!claimed(c, block)) {
        make_way(c, block);
        return bcache_as_buffer(tovrick_insert2(c->index, &block, c->take_flags, outcome, NULL));
    }
    b = bcache_as_buffer(tovrick_lookup(c->index, &block));
    *outcome = b ? TOVRICK_FOUND : -1;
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
        struct buffer *b = find_or_insert(c, block, &outcome); /* 1 */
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
        if (outcome == -1) { /* a claim: wait for it to end */
            bcache_wait_idle(c);
            continue;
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
 * not cached nor claimed and its set has a free or clean buffer; else
 * NULL, and the run ends (the caller holds busy buffers: it may not sleep). */
static struct buffer *extend_fill(bcache *c, uint64_t block)
{
    int outcome;
    struct buffer *b = find_or_insert(c, block, &outcome);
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
    struct flow flow;
};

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

/* Where a run of fills lands first: the client's buffer when every block
 * of the run lies wholly in the request, else a staging slot; a run of one
 * block lands in its own buffer. */
enum landing { IN_BUFFER, IN_CLIENT, IN_SLOT };

/* After a run's fill: keeps each block, transient when it was read ahead
 * or for a stream. */
static void settle_run(bcache *c, const struct request *r, struct buffer **run, uint32_t n,
                       int err)
{
    uint32_t k, in;
    for (k = 0; k < n; k++) {
        int read_now = part_of(c, r, run[k]->number, &in) > 0;
        bcache_release(c, run[k]);
        if (err != 0) {
            bcache_drop(c, run[k]);
            continue;
        }
        set_transient(c, run[k], !read_now || r->flow.bypass || r->flow.sequential);
    }
}

/*
 * Extends a read's run from `first` (held FILLING, not cached before) over
 * the next blocks the request wants, and those it reads ahead, that are
 * not cached either; reads the run with one backend call, puts each block
 * in its buffer and the request's part of it in the client's buffer, and
 * settles the run.  Returns the request's blocks done in *len, and 0 or
 * the backend's error.
 */
static int fill_read_run(bcache *c, const struct request *r, struct buffer *first, uint32_t *len)
{
    struct buffer *run[FILL_RUN_MAX];
    uint64_t start = first->number, last = (r->end - 1) / c->block_size;
    uint64_t limit = r->flow.ahead_end > last + 1 ? r->flow.ahead_end : last + 1;
    uint32_t n = 1, k, max = c->max_fill, in, part;
    enum landing at = covers(c, r, start) ? IN_CLIENT : IN_BUFFER;
    unsigned char *slot = NULL, *dst;
    int err;
    run[0] = first;
    if (limit - 1 > start && (at == IN_BUFFER || limit - 1 > last || !covers(c, r, last)) &&
        (slot = take_slot(c)) != NULL)
        at = IN_SLOT;
    if (at == IN_BUFFER)
        max = 1;
    while (n < max && start + n < limit && (at != IN_CLIENT || covers(c, r, start + n)) &&
           (run[n] = extend_fill(c, start + n)) != NULL)
        n++;
    c->stats.read_calls++;
    c->stats.fills += n;
    c->stats.readahead += start + n > last + 1 ? start + n - (last + 1) : 0;
    bcache_unlock(c);
    dst = at == IN_CLIENT ? client_part(c, r, start, 0) : at == IN_SLOT ? slot : first->data;
    err = c->backend.read_blocks(c->backend.ctx, start, n, dst);
    for (k = 0; err == 0 && k < n; k++) {
        if (at != IN_BUFFER)
            memcpy(run[k]->data, dst + (size_t)k * c->block_size, c->block_size);
        if (at != IN_CLIENT && (part = part_of(c, r, start + k, &in)) > 0)
            memcpy(client_part(c, r, start + k, in), run[k]->data + in, part);
    }
    bcache_lock(c);
    give_slot(c, slot);
    settle_run(c, r, run, n, err);
    *len = start + n > last + 1 ? (uint32_t)(last + 1 - start) : n;
    return err;
}

/* Consecutive blocks from `block` on that the request covers whole and
 * that are not cached: at most max. */
static uint32_t uncached_run(bcache *c, const struct request *r, uint64_t block, uint32_t max)
{
    uint32_t n = 0;
    while (n < max && covers(c, r, block + n) &&
           !tovrick_lookup(c->index, &(uint64_t){block + n}))
        n++;
    return n;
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
        struct buffer *b = bcache_as_buffer(tovrick_lookup(c->index, &(uint64_t){block + n}));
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
    c->stats.read_calls++;
    c->stats.bypassed += n - n_held;
    bcache_unlock(c);
    err = c->backend.read_blocks(c->backend.ctx, block, n, client_part(c, r, block, 0));
    for (k = 0; k < n_held; k++)
        memcpy(client_part(c, r, held[k]->number, 0), held[k]->data, c->block_size);
    bcache_lock(c);
    for (k = 0; k < n_held; k++)
        bcache_release(c, held[k]);
    return err;
}

/* Copies the request's part of a cached block held COPYING to the client,
 * and releases it; a transient block stays so when a stream reads it, and
 * becomes an ordinary one when any other request does. */
static void copy_out(bcache *c, const struct request *r, struct buffer *b)
{
    uint32_t in, part = part_of(c, r, b->number, &in);
    bcache_unlock(c);
    memcpy(client_part(c, r, b->number, in), b->data + in, part);
    bcache_lock(c);
    bcache_release(c, b);
    if (!r->flow.bypass && !r->flow.sequential)
        set_transient(c, b, 0);
}

int bcache_read(bcache *c, void *buf, uint64_t count, uint64_t offset)
{
    struct request r = {buf, offset, offset + count, {0, 0, 0}};
    uint64_t block = offset / c->block_size;
    int err = range_ok(count, offset) ? 0 : EINVAL;
    bcache_lock(c);
    if (err == 0 && count > 0)
        r.flow = classify(c, offset, count, 1);
    while (err == 0 && block * c->block_size < r.end) {
        struct buffer *b, *held[FILL_RUN_MAX];
        uint32_t done = 1, n_held;
        if (r.flow.bypass && r.flow.ahead_end == 0 &&
            (done = bypass_run(c, &r, block, c->max_run, held, &n_held)) > 0) {
            err = read_past(c, &r, block, done, held, n_held);
            block += done;
            continue;
        }
        if ((err = hold_block(c, block, &b)) != 0) {
            break;
        } else if (b->busy == FILLING) {
            err = fill_read_run(c, &r, b, &done);
        } else {
            copy_out(c, &r, b);
            done = 1;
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
        bcache_drop(c, b);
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

/* Writes the request's part of one block held (hold_block), filling it
 * first when the request covers only part of a block that was not
 * cached; written back at once with BCACHE_FUA or BCACHE_WRITE_THROUGH. */
static int write_held(bcache *c, const struct request *r, struct buffer *b, unsigned flags)
{
    int err;
    if (b->busy == FILLING && !covers(c, r, b->number) && (err = fill_one(c, b)) != 0)
        return err;
    b->busy = COPYING;
    set_transient(c, b, 0);
    copy_in(c, r, b);
    tovrick_set_dirty(c->index, &b->hdr);
    if (flags & (BCACHE_FUA | BCACHE_WRITE_THROUGH)) {
        b->busy = WRITING;
        return bcache_write_run(c, &b, 1, NULL);
    }
    bcache_release(c, b);
    return 0;
}

/* The cached buffer of `block`, once no one else uses it, held COPYING;
 * or NULL when it is not cached.  Only a claimer of `block` sleeps here
 * holding busy buffers: they are all in its claim, which no one else's
 * overlaps, and no one else sleeps holding a busy buffer. */
static struct buffer *hold_cached(bcache *c, uint64_t block)
{
    for (;;) {
        struct buffer *b = bcache_as_buffer(tovrick_lookup(c->index, &block));
        if (!b)
            return NULL;
        if (b->busy == IDLE) {
            bcache_take(c, b, COPYING);
            return b;
        }
        bcache_wait_idle(c);
    }
}

/* A bypassing write of n uncached blocks, straight from the client's buffer. */
static int write_past(bcache *c, const struct request *r, uint64_t block, uint32_t n)
{
    int err;
    c->stats.write_calls++;
    c->stats.bypassed += n;
    bcache_unlock(c);
    err = c->backend.write_blocks(c->backend.ctx, block, n, client_part(c, r, block, 0));
    bcache_lock(c);
    return err;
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

/*
 * The whole blocks of a bypassing write, under a claim so that none of
 * them is newly cached meanwhile: cached ones are written in place, runs
 * of the others straight to the backing store.
 */
static int write_claimed(bcache *c, const struct request *r, uint64_t first, uint64_t end,
                         unsigned flags)
{
    struct claim *k = claim(c, first, end);
    int err = 0;
    while (err == 0 && first < end) {
        uint32_t n = uncached_run(c, r, first, end - first < c->max_run ? (uint32_t)(end - first)
                                                                        : c->max_run);
        struct buffer *b;
        if (n > 0) {
            err = write_past(c, r, first, n);
            first += n;
        } else if ((b = hold_cached(c, first)) != NULL) { /* else it left: bypass it */
            err = write_held(c, r, b, flags);
            first++;
        }
    }
    unclaim(c, k);
    return err;
}

int bcache_write(bcache *c, const void *buf, uint64_t count, uint64_t offset, unsigned flags)
{
    struct request r = {(unsigned char *)(uintptr_t)buf, offset, offset + count, {0, 0, 0}};
    uint64_t block = offset / c->block_size, first, end;
    int err = range_ok(count, offset) ? 0 : EINVAL;
    bcache_lock(c);
    if (err == 0 && count > 0 && buf)
        r.flow = classify(c, offset, count, 0);
    whole_blocks(c, offset, r.end, &first, &end);
    while (err == 0 && block * c->block_size < r.end) {
        struct buffer *b;
        if (r.flow.bypass && block == first && first < end) {
            err = write_claimed(c, &r, first, end, flags);
            block = end;
        } else if ((err = hold_block(c, block, &b)) == 0) {
            err = write_held(c, &r, b, flags);
            block++;
        }
    }
    bcache_note_dirty(c);
    if (err == 0 && (flags & BCACHE_FUA))
        err = bcache_flush_backend(c);
    bcache_unlock(c);
    return err;
}

/* ---- Zero ---- */

/* The cached buffers of blocks first .. end - 1, in c->dirty. */
struct cached_list {
    uint64_t first, end;
    struct buffer **found;
    uint32_t n;
};

static int collect_cached(void *ctx, tovrick_cache *index, tovrick_tag *tag, const void *id)
{
    struct cached_list *list = ctx;
    uint64_t number = bcache_as_buffer(tag)->number;
    (void)index;
    (void)id;
    if (number >= list->first && number < list->end)
        list->found[list->n++] = bcache_as_buffer(tag);
    return 0;
}

/* Holds every cached buffer of blocks first .. end - 1 (claimed by the
 * caller, so none is newly cached meanwhile), listed in c->dirty, which
 * flush_mutex lends; returns how many.  A range larger than the cache is
 * found by one walk, a smaller one block by block. */
static uint32_t hold_cached_range(bcache *c, uint64_t first, uint64_t end)
{
    struct cached_list list = {first, end, c->dirty, 0};
    uint32_t k, n = 0;
    uint64_t block;
    if (end - first <= c->total) {
        for (block = first; block < end; block++)
            if ((c->dirty[n] = hold_cached(c, block)) != NULL)
                n++;
        return n;
    }
    tovrick_visit_tags(c->index, collect_cached, &list);
    for (k = 0; k < list.n; k++) {
        /* A listed buffer may have left the range while this one slept,
         * never entered it: the claim keeps new blocks of it out. */
        block = c->dirty[k]->number;
        if (block >= first && block < end && (c->dirty[n] = hold_cached(c, block)) != NULL)
            n++;
    }
    return n;
}

/* Writes zeroed blocks first .. first + count - 1, a run a call. */
static int write_zeroes(bcache *c, uint64_t first, uint64_t count)
{
    int err = 0;
    while (err == 0 && count > 0) {
        uint32_t n = count < c->max_run ? (uint32_t)count : c->max_run;
        err = c->backend.write_blocks(c->backend.ctx, first, n, c->zeroes);
        first += n;
        count -= n;
    }
    return err;
}

/* The backing store's zero of blocks first .. first + count - 1, in calls
 * of at most 2^31 bytes (the callback's count is 32-bit). */
static int zero_backend(bcache *c, uint64_t first, uint64_t count, unsigned flags)
{
    const uint64_t most = ((uint64_t)1 << 31) / c->block_size;
    int err = 0;
    while (err == 0 && count > 0) {
        uint32_t n = (uint32_t)(count < most ? count : most);
        err = c->backend.zero_blocks(c->backend.ctx, first, n, flags);
        first += n;
        count -= n;
    }
    return err;
}

/*
 * Zeroes blocks first .. end - 1 in the backing store: under a claim (no
 * block of them is newly cached meanwhile), holding every cached one (so
 * no write-back of them is running or starts), then zeroing the held
 * copies too and marking them clean.  On failure the held copies keep
 * their bytes and become dirty: the backing store may be zeroed in part,
 * so a clean copy would no longer equal it; written back, they make it
 * whole again.  ENOTSUP (a fast zero refused) changed nothing, and
 * neither does this.
 */
static int zero_whole(bcache *c, uint64_t first, uint64_t end, unsigned flags)
{
    struct claim *k;
    uint32_t n, i;
    int err;
    pthread_mutex_lock(&c->flush_mutex);
    bcache_lock(c);
    k = claim(c, first, end);
    n = hold_cached_range(c, first, end);
    c->stats.write_calls++;
    bcache_unlock(c);
    err = c->backend.zero_blocks
              ? zero_backend(c, first, end - first, flags & (BCACHE_ZERO_MAY_TRIM | BCACHE_ZERO_FAST))
              : ENOTSUP;
    if (err == ENOTSUP && !(flags & BCACHE_ZERO_FAST))
        err = write_zeroes(c, first, end - first);
    for (i = 0; err == 0 && i < n; i++)
        memset(c->dirty[i]->data, 0, c->block_size);
    bcache_lock(c);
    for (i = 0; i < n; i++) {
        if (err == 0)
            tovrick_clear_dirty2(c->index, &c->dirty[i]->hdr, TOVRICK_KEEP_PLACE);
        else if (err != ENOTSUP)
            tovrick_set_dirty(c->index, &c->dirty[i]->hdr);
        bcache_release(c, c->dirty[i]);
    }
    if (err != 0)
        bcache_note_dirty(c);
    unclaim(c, k);
    bcache_unlock(c);
    pthread_mutex_unlock(&c->flush_mutex);
    return err;
}

int bcache_zero(bcache *c, uint64_t count, uint64_t offset, unsigned flags)
{
    uint64_t first, end, stop = offset + count;
    unsigned ends = flags & (BCACHE_FUA | BCACHE_WRITE_THROUGH) ? BCACHE_WRITE_THROUGH : 0;
    int err = 0;
    if (!range_ok(count, offset))
        return EINVAL;
    if ((flags & BCACHE_ZERO_FAST) && !c->backend.zero_blocks)
        return ENOTSUP;
    whole_blocks(c, offset, stop, &first, &end);
    if (first < end)
        err = zero_whole(c, first, end, flags);
    if (first == end) /* no whole block: the range lies in one or two blocks */
        return bcache_write(c, NULL, count, offset, flags & (BCACHE_FUA | BCACHE_WRITE_THROUGH));
    if (err == 0 && offset < first * c->block_size)
        err = bcache_write(c, NULL, first * c->block_size - offset, offset, ends);
    if (err == 0 && stop > end * c->block_size)
        err = bcache_write(c, NULL, stop - end * c->block_size, end * c->block_size, ends);
    if (err == 0 && (flags & BCACHE_FUA)) {
        bcache_lock(c);
        err = bcache_flush_backend(c);
        bcache_unlock(c);
    }
    return err;
}

void bcache_set_size(bcache *c, uint64_t bytes)
{
    bcache_lock(c);
    c->num_blocks = bytes / c->block_size + (bytes % c->block_size != 0);
    bcache_unlock(c);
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
