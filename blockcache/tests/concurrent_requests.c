/* SPDX-License-Identifier: MIT */
/*
 * The block cache engine under many threads at the same blocks, over an
 * in-memory backing store that can fail on demand.
 *
 * Each thread owns one lane (a slice of bytes) of every block and keeps a
 * shadow of it; threads write their lanes with partial-block writes, read
 * whole blocks back, flush and pin, all at once in a cache far smaller
 * than the store.  A lane read must equal the shadow; after the last
 * flush the store must equal the shadows.  With faults switched on, a
 * request may fail, but a failed write never lands, a successful one is
 * never lost, and once the faults stop one flush makes the store exact.
 * Flushes run while other threads flush and write: each one that succeeds
 * must leave its caller's lanes in the store.
 *
 * The store has no lock of its own: the engine must never run two
 * transfers of one block at once, and ThreadSanitizer checks that it does
 * not.  The one exception is a read that bypasses the cache, which may run
 * beside a write of the same block (it answers a request that overlaps
 * that write in time, so either bytes will do): the test that makes such
 * reads gives its store a lock.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "blockcache.h"
#include "check.h"

/* Under AddressSanitizer a canary after a buffer is also poisoned, so that
 * a write into it stops the test where it happens. */
#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#define BLOCK 64
#define BLOCKS 96
#define THREADS 8
#define LANE (BLOCK / THREADS)

/* The fake backing store. */
struct store {
    unsigned char bytes[BLOCKS][BLOCK];
    atomic_int fail_reads, fail_writes; /* per mille of transfers that fail */
    atomic_uint seed;
    atomic_ulong writes;
    atomic_ulong write_attempts; /* writes, failed or not */
    atomic_ulong last_written; /* the block written last: a flush writes in block order */
    atomic_uchar landed[BLOCKS][BLOCK]; /* bytes as written, for reading while transfers run */
    int has_zero;                /* the cache gets store_zero (set before creating it) */
    int has_fua;                 /* the cache gets store_write_fua (likewise) */
    atomic_ulong fua_writes;     /* store_write_fua calls that succeeded */
    atomic_int fail_zeroes;      /* per mille of zero calls that fail */
    int torn_zeroes;             /* a zero that fails has zeroed its range first */
    atomic_ulong zeroes;         /* zero calls that succeeded */
    atomic_ulong read_end;       /* one past the highest block read */
    atomic_ulong flushes;        /* flush calls */
    atomic_int stall;            /* writes wait while set (only those starting below
                                  * stall_end, when it is not 0)... */
    atomic_int stalled;          /* ...and set this once one waits */
    uint64_t stall_end;
    atomic_int fail_flushes;     /* flush calls fail while set */
    atomic_int stall_flushes;    /* flush calls wait while set... */
    atomic_int flushes_stalled;  /* ...and count themselves here first */
    atomic_uchar durable[BLOCKS][BLOCK]; /* what a flush or an FUA write made durable */
    int read_error;              /* what a failed read returns; 0: EIO */
    uint64_t gate_end;           /* reads starting below this block wait while `gate`... */
    atomic_int gate;
    atomic_int gated;            /* ...and count themselves here first */
    int locked;                  /* transfers take `lock` (set before creating the cache) */
    pthread_mutex_t lock;
};

static void store_enter(struct store *s)
{
    if (s->locked)
        pthread_mutex_lock(&s->lock);
}

static void store_leave(struct store *s)
{
    if (s->locked)
        pthread_mutex_unlock(&s->lock);
}

static int roll(struct store *s, atomic_int *rate)
{
    unsigned r = atomic_fetch_add(&s->seed, 2654435761u) * 2246822519u;
    return (int)((r >> 16) % 1000) < atomic_load(rate);
}

static void pause_briefly(void)
{
    struct timespec tick = {0, 1000000L};
    nanosleep(&tick, NULL);
}

static int store_read(void *ctx, uint64_t first, uint32_t count, void *buf)
{
    struct store *s = ctx;
    if (roll(s, &s->fail_reads))
        return s->read_error ? s->read_error : EIO;
    if (first < s->gate_end) {
        atomic_fetch_add(&s->gated, 1);
        while (atomic_load(&s->gate))
            pause_briefly();
    }
    store_enter(s);
    memcpy(buf, s->bytes[first], (size_t)count * BLOCK);
    store_leave(s);
    if (first + count > atomic_load(&s->read_end))
        atomic_store(&s->read_end, first + count);
    sched_yield();
    return 0;
}

static int store_write(void *ctx, uint64_t first, uint32_t count, const void *buf)
{
    struct store *s = ctx;
    size_t k;
    atomic_fetch_add(&s->write_attempts, 1);
    if (roll(s, &s->fail_writes))
        return EIO;
    while (atomic_load(&s->stall) && (s->stall_end == 0 || first < s->stall_end)) {
        atomic_store(&s->stalled, 1);
        pause_briefly();
    }
    sched_yield();
    store_enter(s);
    memcpy(s->bytes[first], buf, (size_t)count * BLOCK);
    store_leave(s);
    for (k = 0; k < (size_t)count * BLOCK; k++)
        atomic_store_explicit(&s->landed[first + k / BLOCK][k % BLOCK],
                              ((const unsigned char *)buf)[k], memory_order_relaxed);
    atomic_fetch_add(&s->writes, 1);
    atomic_store(&s->last_written, first + count - 1);
    return 0;
}

static int store_zero(void *ctx, uint64_t first, uint32_t count, unsigned flags)
{
    struct store *s = ctx;
    uint32_t k;
    int fail = roll(s, &s->fail_zeroes);
    (void)flags;
    if (fail && !s->torn_zeroes)
        return EIO;
    sched_yield();
    store_enter(s);
    memset(s->bytes[first], 0, (size_t)count * BLOCK);
    store_leave(s);
    for (k = 0; k < count * BLOCK; k++)
        atomic_store_explicit(&s->landed[first + k / BLOCK][k % BLOCK], 0, memory_order_relaxed);
    if (fail)
        return EIO;
    atomic_fetch_add(&s->zeroes, 1);
    return 0;
}

/* The store's native FUA: a write durable when it returns (counted apart). */
static int store_write_fua(void *ctx, uint64_t first, uint32_t count, const void *buf)
{
    struct store *s = ctx;
    int err = store_write(ctx, first, count, buf);
    size_t k;
    if (err != 0)
        return err;
    for (k = 0; k < (size_t)count * BLOCK; k++)
        atomic_store_explicit(&s->durable[first + k / BLOCK][k % BLOCK],
                              ((const unsigned char *)buf)[k], memory_order_relaxed);
    atomic_fetch_add(&s->fua_writes, 1);
    return 0;
}

/* Makes every write that landed before it durable. */
static int store_flush(void *ctx)
{
    struct store *s = ctx;
    size_t b, k;
    atomic_fetch_add(&s->flushes, 1);
    if (atomic_load(&s->stall_flushes)) {
        atomic_fetch_add(&s->flushes_stalled, 1);
        while (atomic_load(&s->stall_flushes))
            pause_briefly();
    }
    if (atomic_load(&s->fail_flushes))
        return EIO;
    for (b = 0; b < BLOCKS; b++)
        for (k = 0; k < BLOCK; k++)
            atomic_store_explicit(&s->durable[b][k],
                                  atomic_load_explicit(&s->landed[b][k], memory_order_relaxed),
                                  memory_order_relaxed);
    return 0;
}

static bcache *create_cache(struct store *s, bcache_config config)
{
    bcache_backend backend = {s, store_read, store_write, s->has_zero ? store_zero : NULL,
                              store_flush, s->has_fua ? store_write_fua : NULL};
    int err;
    bcache *c = bcache_create(&config, &backend, &err);
    if (!c) {
        fprintf(stderr, "cannot create the cache: %s\n", strerror(err));
        exit(1);
    }
    return c;
}

static bcache *new_mapped_cache(struct store *s, uint32_t sets, uint32_t ways,
                                enum bcache_policy policy, enum bcache_mapping mapping)
{
    return create_cache(s, (bcache_config){.block_size = BLOCK, .num_sets = sets,
                                           .num_ways = ways, .policy = policy,
                                           .mapping = mapping});
}

static bcache *new_cache(struct store *s, uint32_t sets, uint32_t ways, enum bcache_policy policy)
{
    return new_mapped_cache(s, sets, ways, policy, BCACHE_CALLER_MAPPING);
}

/* ---- Many threads, one lane each ---- */

struct worker {
    pthread_t thread;
    int lane;
    bcache *cache;
    struct store *store;
    int faulty; /* faults are on: requests may fail */
    unsigned char shadow[BLOCKS][LANE];
    unsigned rng;
};

static unsigned next_rand(unsigned *state)
{
    *state = *state * 1103515245u + 12345u;
    return *state >> 8;
}

static void write_lane(struct worker *w, uint64_t block)
{
    unsigned char bytes[LANE];
    unsigned flags = !w->faulty && next_rand(&w->rng) % 16 == 0 ? BCACHE_FUA : 0;
    int k, err;
    for (k = 0; k < LANE; k++)
        bytes[k] = (unsigned char)next_rand(&w->rng);
    err = bcache_write(w->cache, bytes, LANE, block * BLOCK + (uint64_t)w->lane * LANE,
                       flags);
    CHECK(err == 0 || (w->faulty && err == EIO));
    if (err == 0) /* a failed one-block write never reached the buffer */
        memcpy(w->shadow[block], bytes, LANE);
}

/* Reads `span` blocks from `block` on, less `skip` bytes at each end (so
 * that a read may start and end inside a block and fill several missing
 * blocks with one call), and checks every lane of w's wholly inside it. */
static void read_lanes(struct worker *w, uint64_t block, uint32_t span, uint32_t skip)
{
    unsigned char bytes[8 * BLOCK];
    uint64_t start = block * BLOCK + skip, end = (block + span) * BLOCK - skip, b;
    int err = bcache_read(w->cache, bytes, end - start, start);
    CHECK(err == 0 || (w->faulty && err == EIO));
    for (b = block; err == 0 && b < block + span; b++) {
        uint64_t lane = b * BLOCK + (uint64_t)w->lane * LANE;
        if (lane >= start && lane + LANE <= end)
            CHECK(memcmp(bytes + (lane - start), w->shadow[b], LANE) == 0);
    }
}

static void read_lane(struct worker *w, uint64_t block)
{
    unsigned r = next_rand(&w->rng);
    if (r % 4 == 0 && block + 8 <= BLOCKS)
        read_lanes(w, block, 1 + (r >> 4) % 8, (r >> 8) % 2 ? (r >> 12) % (BLOCK / 2) : 0);
    else
        read_lanes(w, block, 1, 0);
}

/* Flush calls in progress, and calls that began while another was in progress. */
static atomic_int flushes_running;
static atomic_ulong flushes_overlapped;

/* Each of w's lanes in the store equals its shadow. */
static int store_holds_lanes(struct store *s, const struct worker *w)
{
    int b, k;
    for (b = 0; b < BLOCKS; b++)
        for (k = 0; k < LANE; k++)
            if (atomic_load_explicit(&s->landed[b][w->lane * LANE + k], memory_order_relaxed) !=
                w->shadow[b][k])
                return 0;
    return 1;
}

/* A flush that succeeds wrote back every lane the caller wrote before it,
 * whatever other flushes ran meanwhile. */
static void flush_lanes(struct worker *w)
{
    int err;
    if (atomic_fetch_add(&flushes_running, 1) > 0)
        atomic_fetch_add(&flushes_overlapped, 1);
    err = bcache_flush(w->cache);
    atomic_fetch_sub(&flushes_running, 1);
    CHECK(err == 0 || w->faulty);
    if (err == 0)
        CHECK(store_holds_lanes(w->store, w));
}

static void *work(void *arg)
{
    struct worker *w = arg;
    int i;
    for (i = 0; i < 3000; i++) {
        unsigned r = next_rand(&w->rng);
        uint64_t block = (r >> 4) % 4 ? (r >> 8) % 12 : (r >> 8) % BLOCKS; /* a few hot blocks */
        switch (r % 16) {
        case 0:
            flush_lanes(w);
            break;
        case 1:
            if (bcache_pin(w->cache, block) == 0)
                bcache_unpin(w->cache, block);
            break;
        case 2: case 3: case 4: case 5: case 6: case 7:
            read_lane(w, block);
            break;
        default:
            write_lane(w, block);
        }
    }
    return NULL;
}

static void run_workers(struct worker *workers, bcache *c, struct store *s, int faulty)
{
    int t;
    for (t = 0; t < THREADS; t++) {
        workers[t].cache = c;
        workers[t].store = s;
        workers[t].faulty = faulty;
        pthread_create(&workers[t].thread, NULL, work, &workers[t]);
    }
    for (t = 0; t < THREADS; t++)
        pthread_join(workers[t].thread, NULL);
}

/* One run of the threaded test; dirty_high turns the write-back thread on,
 * jobs the write-back pool. */
struct threaded_case {
    enum bcache_policy policy;
    enum bcache_mapping mapping;
    int faulty;
    uint32_t dirty_high;
    uint32_t jobs;
};

static void test_threads_share_blocks(struct threaded_case tc)
{
    static struct store s;
    static struct worker workers[THREADS];
    const enum bcache_policy policy = tc.policy;
    const enum bcache_mapping mapping = tc.mapping;
    const int faulty = tc.faulty;
    bcache *c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 4,
                                                 .num_ways = 2, .policy = policy,
                                                 .mapping = mapping,
                                                 .dirty_high = tc.dirty_high,
                                                 .writeback_jobs = tc.jobs});
    bcache_stats st;
    int t, err;
    memset(&s, 0, sizeof s);
    memset(workers, 0, sizeof workers);
    for (t = 0; t < THREADS; t++) {
        workers[t].lane = t;
        workers[t].rng = (unsigned)t * 7919u + 1;
    }
    atomic_store(&flushes_overlapped, 0);
    atomic_store(&s.fail_reads, faulty ? 100 : 0);
    atomic_store(&s.fail_writes, faulty ? 150 : 0);
    run_workers(workers, c, &s, faulty);
    atomic_store(&s.fail_reads, 0);
    atomic_store(&s.fail_writes, 0);
    /* A background write-back that failed is reported by this flush. */
    err = bcache_flush(c);
    CHECK(err == 0 || (faulty && tc.dirty_high && err == EIO));
    CHECK(bcache_flush(c) == 0);
    CHECK(bcache_num_dirty(c) == 0);
    for (t = 0; t < THREADS; t++)
        CHECK(store_holds_lanes(&s, &workers[t]));
    bcache_get_stats(c, &st);
    CHECK(st.hits > 0 && st.misses > 0 && st.writebacks > 0 &&
          atomic_load(&flushes_overlapped) > 0);
    printf("threads %s%s%s%s, %u write-back jobs: %llu hits, %llu misses, %llu write-backs, %llu waits, "
           "%lu flushes overlapped\n",
           policy == BCACHE_LRU ? "lru" : "mru",
           mapping == BCACHE_DEFAULT_MAPPING ? ", default mapping" : "", faulty ? " with faults" : "",
           tc.dirty_high ? ", background write-back" : "", tc.jobs,
           (unsigned long long)st.hits, (unsigned long long)st.misses,
           (unsigned long long)st.writebacks, (unsigned long long)st.waits,
           atomic_load(&flushes_overlapped));
    bcache_destroy(c);
}

/* ---- One thread, one behaviour each ---- */

static void fill_block(unsigned char *p, unsigned char v)
{
    memset(p, v, BLOCK);
}

/* Empties the store, then fills each block b with the byte b + base. */
static void number_blocks(struct store *s, unsigned base)
{
    uint64_t b;
    memset(s, 0, sizeof *s);
    for (b = 0; b < BLOCKS; b++)
        fill_block(s->bytes[b], (unsigned char)(b + base));
}

/* Each byte of buf, read from byte offset of a store numbered from 1, is right. */
static int holds_store_bytes(const unsigned char *buf, uint64_t count, uint64_t offset)
{
    uint64_t k;
    for (k = 0; k < count; k++)
        if (buf[k] != (unsigned char)((offset + k) / BLOCK + 1))
            return 0;
    return 1;
}

/* A write-back that fails keeps the block dirty and readable; a later flush writes it. */
static void test_failed_writeback_keeps_block(void)
{
    static struct store s;
    bcache *c = new_cache(&s, 1, 1, BCACHE_LRU);
    unsigned char in[BLOCK], out[BLOCK];
    bcache_stats st;
    memset(&s, 0, sizeof s);
    fill_block(in, 0xA1);
    CHECK(bcache_write(c, in, BLOCK, 0, 0) == 0);
    atomic_store(&s.fail_writes, 1000);
    CHECK(bcache_read(c, out, BLOCK, BLOCK) == EIO); /* block 1 needs block 0's buffer */
    CHECK(bcache_num_dirty(c) == 1);
    CHECK(bcache_flush(c) == EIO);
    CHECK(bcache_read(c, out, BLOCK, 0) == 0 && memcmp(out, in, BLOCK) == 0);
    CHECK(s.bytes[0][0] == 0);
    atomic_store(&s.fail_writes, 0);
    CHECK(bcache_flush(c) == 0);
    CHECK(memcmp(s.bytes[0], in, BLOCK) == 0 && bcache_num_dirty(c) == 0);
    bcache_get_stats(c, &st);
    CHECK(st.writeback_errors == 2 && st.write_calls == 3); /* making room, flush; flush */
    bcache_destroy(c);
}

/* A fill that fails leaves nothing behind: the next read fills again.  A
 * request that reads the store fails with the store's own error, whichever
 * way the bytes were to go. */
static void test_failed_fill_drops_block(void)
{
    static struct store s;
    static const int errors[] = {EIO, ENOMEM, EPERM};
    enum how { READ, WRITE, PIN };
    static const struct { uint64_t offset, count; enum how how; } requests[] = {
        {3 * BLOCK, BLOCK, READ},          /* into the block's own buffer */
        {8 * BLOCK, 3 * BLOCK, READ},      /* a run into the client's buffer */
        {12 * BLOCK + 5, 2 * BLOCK, READ}, /* a run through a staging slot */
        {3 * BLOCK, BLOCK / 2, WRITE},     /* partial: the block is filled first */
        {5 * BLOCK, BLOCK, PIN},
        {16 * BLOCK, 4 * BLOCK, READ},     /* past the cutoff: straight to the client */
    };
    unsigned char out[4 * BLOCK], half[BLOCK / 2];
    size_t e, k;
    memset(half, 0x44, sizeof half);
    for (e = 0; e < sizeof errors / sizeof errors[0]; e++) {
        bcache *c;
        memset(&s, 0, sizeof s);
        fill_block(s.bytes[3], 0x33);
        c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 2, .num_ways = 2,
                                             .policy = BCACHE_LRU,
                                             .mapping = BCACHE_CALLER_MAPPING,
                                             .sequential_cutoff = 4 * BLOCK});
        s.read_error = errors[e];
        atomic_store(&s.fail_reads, 1000);
        for (k = 0; k < sizeof requests / sizeof requests[0]; k++) {
            uint64_t offset = requests[k].offset, count = requests[k].count;
            int err = requests[k].how == READ    ? bcache_read(c, out, count, offset)
                      : requests[k].how == WRITE ? bcache_write(c, half, count, offset, 0)
                                                 : bcache_pin(c, offset / BLOCK);
            if (err != errors[e])
                fprintf(stderr, "request %zu: %s, not %s\n", k, strerror(err),
                        strerror(errors[e]));
            CHECK(err == errors[e]);
        }
        atomic_store(&s.fail_reads, 0);
        CHECK(bcache_read(c, out, BLOCK, 3 * BLOCK) == 0 && out[0] == 0x33 &&
              out[BLOCK - 1] == 0x33);
        CHECK(bcache_num_dirty(c) == 0);
        bcache_destroy(c);
    }
}

struct pin_holder {
    bcache *cache;
    struct store *store;
    atomic_int pinned;
};

static void *pin_briefly(void *arg)
{
    struct pin_holder *h = arg;
    struct timespec pause = {0, 100 * 1000000L};
    CHECK(bcache_pin(h->cache, 7) == 0);
    atomic_store(&h->pinned, 1);
    nanosleep(&pause, NULL);
    bcache_unpin(h->cache, 7);
    return NULL;
}

/* A set pinned full by another thread makes a request wait for the unpin,
 * also when the caller pinned that block first and has since unpinned. */
static void test_request_waits_for_other_threads_pin(void)
{
    static struct store s;
    int caller_first;
    for (caller_first = 0; caller_first < 2; caller_first++) {
        struct pin_holder h = {new_cache(&s, 1, 1, BCACHE_LRU), &s, 0};
        unsigned char out[BLOCK];
        bcache_stats st;
        pthread_t thread;
        memset(&s, 0, sizeof s);
        if (caller_first)
            CHECK(bcache_pin(h.cache, 7) == 0);
        pthread_create(&thread, NULL, pin_briefly, &h);
        while (!atomic_load(&h.pinned))
            sched_yield();
        if (caller_first)
            bcache_unpin(h.cache, 7);
        CHECK(bcache_read(h.cache, out, BLOCK, 8 * BLOCK) == 0);
        pthread_join(thread, NULL);
        bcache_get_stats(h.cache, &st);
        CHECK(st.waits > 0 && st.pinned_full == 0); /* it waited, and was not refused */
        bcache_destroy(h.cache);
    }
}

/* A set whose every buffer the caller pinned refuses new blocks until one is unpinned. */
static void test_pinned_set_refuses(void)
{
    static struct store s;
    bcache *c = new_cache(&s, 1, 1, BCACHE_MRU);
    unsigned char out[BLOCK];
    bcache_stats st;
    memset(&s, 0, sizeof s);
    CHECK(bcache_pin(c, 5) == 0);
    CHECK(bcache_read(c, out, BLOCK, 6 * BLOCK) == EDEADLK);
    CHECK(bcache_read(c, out, BLOCK, 5 * BLOCK) == 0); /* the pinned block itself is served */
    bcache_unpin(c, 5);
    CHECK(bcache_read(c, out, BLOCK, 6 * BLOCK) == 0);
    bcache_get_stats(c, &st);
    CHECK(st.pinned_full == 1);
    bcache_destroy(c);
}

static void *pin_and_unpin(void *arg)
{
    struct pin_holder *h = arg;
    CHECK(bcache_pin(h->cache, 5) == 0);
    bcache_unpin(h->cache, 5);
    return NULL;
}

/* Once another thread's pin of a block is gone, the caller's own pins are
 * all that fill the set: refused at once, without waiting for an unpin. */
static void test_pins_of_others_gone_refuse_at_once(void)
{
    static struct store s;
    struct pin_holder h = {new_cache(&s, 1, 1, BCACHE_LRU), &s, 0};
    unsigned char out[BLOCK];
    bcache_stats st;
    pthread_t thread;
    memset(&s, 0, sizeof s);
    CHECK(bcache_pin(h.cache, 5) == 0);
    pthread_create(&thread, NULL, pin_and_unpin, &h);
    pthread_join(thread, NULL);
    CHECK(bcache_read(h.cache, out, BLOCK, 6 * BLOCK) == EDEADLK);
    bcache_get_stats(h.cache, &st);
    CHECK(st.waits == 0 && st.pinned_full == 1);
    bcache_unpin(h.cache, 5);
    CHECK(bcache_read(h.cache, out, BLOCK, 6 * BLOCK) == 0);
    bcache_destroy(h.cache);
}

/* Flush writes each dirty block once, in block order, consecutive ones
 * with one call, and nothing clean. */
static void test_flush_writes_each_dirty_block_once(void)
{
    static struct store s;
    static const uint64_t dirty[] = {40, 2, 17, 9, 33, 42, 41};
    bcache *c = new_cache(&s, 8, 4, BCACHE_LRU);
    unsigned char in[BLOCK], out[BLOCK];
    size_t k;
    memset(&s, 0, sizeof s);
    for (k = 0; k < 10; k++)
        CHECK(bcache_read(c, out, BLOCK, (50 + k) * BLOCK) == 0);
    for (k = 0; k < sizeof dirty / sizeof dirty[0]; k++) {
        fill_block(in, (unsigned char)(k + 1));
        CHECK(bcache_write(c, in, BLOCK, dirty[k] * BLOCK, 0) == 0);
    }
    CHECK(bcache_num_dirty(c) == 7);
    CHECK(bcache_flush(c) == 0);
    CHECK(atomic_load(&s.writes) == 5 && atomic_load(&s.last_written) == 42);
    CHECK(s.bytes[17][0] == 3 && s.bytes[41][0] == 7 && s.bytes[42][BLOCK - 1] == 6);
    CHECK(bcache_num_dirty(c) == 0);
    CHECK(bcache_flush(c) == 0 && atomic_load(&s.writes) == 5);
    bcache_destroy(c);
}

/* Ranges that reach the last block of the 64-bit byte space are refused
 * with EINVAL before any block is touched (past that block, a block's end
 * would wrap to 0 and a request would never end); an empty range right
 * before it is fine. */
static void test_ranges_at_the_end_of_the_byte_space(void)
{
    static struct store s;
    static unsigned char buf[2 * BLOCK];
    static const struct { uint64_t back, count; int err; } cases[] = {
        {BLOCK, BLOCK - 1, EINVAL}, /* the last block, all but its last byte */
        {BLOCK, 1, EINVAL},
        {1, 1, EINVAL},             /* the last byte */
        {BLOCK + 5, 6, EINVAL},     /* across into the last block */
        {BLOCK, 0, 0},              /* empty, where the last block starts */
    };
    bcache *c = new_cache(&s, 2, 2, BCACHE_LRU);
    size_t k;
    memset(&s, 0, sizeof s);
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        uint64_t offset = UINT64_MAX - cases[k].back + 1;
        CHECK(bcache_read(c, buf, cases[k].count, offset) == cases[k].err);
        CHECK(bcache_write(c, buf, cases[k].count, offset, BCACHE_FUA) == cases[k].err);
        CHECK(bcache_zero(c, cases[k].count, offset, 0) == cases[k].err);
    }
    CHECK(atomic_load(&s.write_attempts) == 0 && atomic_load(&s.read_end) == 0 &&
          bcache_num_dirty(c) == 0);
    bcache_destroy(c);
}

/* A range spanning blocks, unaligned at both ends, reads back as written,
 * and zeroes (no buffer) land too; a discarded block reads as the store,
 * whether the range discarded is smaller or larger than the cache. */
static void test_unaligned_ranges_and_discard(void)
{
    static struct store s;
    static unsigned char in[5 * BLOCK], out[5 * BLOCK];
    bcache *c = new_cache(&s, 2, 1, BCACHE_LRU);
    size_t k;
    memset(&s, 0, sizeof s);
    for (k = 0; k < sizeof in; k++)
        in[k] = (unsigned char)(k * 7 + 1);
    CHECK(bcache_write(c, in, 4 * BLOCK + 10, 3, 0) == 0);
    CHECK(bcache_write(c, NULL, 20, BLOCK + 5, BCACHE_FUA) == 0);
    memset(in + BLOCK + 2, 0, 20);
    CHECK(bcache_read(c, out, 4 * BLOCK + 10, 3) == 0);
    CHECK(memcmp(out, in, 4 * BLOCK + 10) == 0);
    CHECK(bcache_flush(c) == 0);
    CHECK(memcmp(s.bytes[1] + 5, in + BLOCK + 2, 20) == 0);
    CHECK(bcache_write(c, in, BLOCK, 0, 0) == 0);
    fill_block(s.bytes[0], 0x5A);
    bcache_discard(c, 0, 1);
    CHECK(bcache_num_dirty(c) == 0);
    CHECK(bcache_read(c, out, BLOCK, 0) == 0 && out[0] == 0x5A);
    /* A range larger than the whole cache (2 buffers) is found by one walk:
     * block 0 inside it is dropped, block 7 beyond it stays dirty. */
    fill_block(in, 0x11);
    CHECK(bcache_write(c, in, BLOCK, 0, 0) == 0);
    CHECK(bcache_write(c, in, BLOCK, 7 * BLOCK, 0) == 0);
    fill_block(s.bytes[0], 0x5B);
    bcache_discard(c, 0, 5);
    CHECK(bcache_num_dirty(c) == 1);
    CHECK(bcache_read(c, out, BLOCK, 0) == 0 && out[0] == 0x5B);
    CHECK(bcache_read(c, out, BLOCK, 7 * BLOCK) == 0 && out[0] == 0x11);
    bcache_destroy(c);
}

/* A read that misses consecutive blocks reads each run of them with one
 * call, aligned or not; a read of cached blocks reads nothing.  Making room
 * writes the victim with its dirty neighbours in one call. */
static void test_runs_of_fills_and_write_backs(void)
{
    static struct store s;
    static const struct { uint64_t offset, count, calls; } reads[] = {
        {0, 8 * BLOCK, 1},                 /* whole blocks: into the client's buffer */
        {8 * BLOCK + 5, 6 * BLOCK, 1},     /* both ends partial: through a staging slot */
        {3 * BLOCK, 2 * BLOCK + 1, 0},     /* all cached */
        {15 * BLOCK - 1, 3 * BLOCK + 2, 1},/* 14 cached, 15 .. 18 missing */
    };
    bcache *c = new_cache(&s, 8, 4, BCACHE_LRU);
    unsigned char out[8 * BLOCK], in[8 * BLOCK];
    bcache_stats st;
    uint64_t k, calls = 0, b;
    number_blocks(&s, 1);
    for (k = 0; k < sizeof reads / sizeof reads[0]; k++) {
        CHECK(bcache_read(c, out, reads[k].count, reads[k].offset) == 0);
        for (b = 0; b < reads[k].count; b++)
            CHECK(out[b] == (unsigned char)((reads[k].offset + b) / BLOCK + 1));
        bcache_get_stats(c, &st);
        CHECK(st.read_calls == calls + reads[k].calls);
        calls = st.read_calls;
    }
    bcache_destroy(c);

    c = new_cache(&s, 8, 1, BCACHE_LRU); /* 8 consecutive blocks fill all 8 sets */
    memset(in, 0x77, sizeof in);
    CHECK(bcache_write(c, in, 8 * BLOCK, 0, 0) == 0 && bcache_num_dirty(c) == 8);
    CHECK(bcache_read(c, out, BLOCK, 8 * BLOCK) == 0);
    bcache_get_stats(c, &st);
    CHECK(st.write_calls == 1 && st.writebacks == 8 && bcache_num_dirty(c) == 0);
    CHECK(s.bytes[0][0] == 0x77 && s.bytes[7][BLOCK - 1] == 0x77);
    bcache_destroy(c);
}

/* The set index spreads runs: a contiguous, aligned write of the cache's
 * size fits with no write-back; and strided blocks, one per window of
 * num_sets blocks, spread over the sets instead of crowding one. */
static void test_index_spreads_runs_and_strides(void)
{
    static struct store s;
    static unsigned char in[BLOCK];
    static const struct { uint64_t first, stride, count, max_writebacks; } cases[] = {
        {0, 1, 32, 0},  /* the cache's size, from block 0 */
        {56, 1, 32, 0}, /* the same, further on */
        {3, 8, 11, 3},  /* one block per window, all with the same low bits */
    };
    size_t k;
    memset(&s, 0, sizeof s);
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        bcache *c = new_cache(&s, 8, 4, BCACHE_LRU);
        bcache_stats st;
        uint64_t i;
        for (i = 0; i < cases[k].count; i++)
            CHECK(bcache_write(c, in, BLOCK, (cases[k].first + i * cases[k].stride) * BLOCK, 0) ==
                  0);
        bcache_get_stats(c, &st);
        CHECK(st.writebacks <= cases[k].max_writebacks);
        bcache_destroy(c);
    }
}

/* Waits, at most 10 s, until cond holds. */
#define WAIT_FOR(cond)                                                                 \
    do {                                                                               \
        struct timespec tick = {0, 1000000L};                                          \
        int ticks = 0;                                                                 \
        while (!(cond) && ticks++ < 10000)                                             \
            nanosleep(&tick, NULL);                                                    \
    } while (0)

/* Above the high-water mark a thread of the cache writes back, in runs,
 * down to an eighth of the cache below it.  When its write-back fails the
 * blocks stay dirty and the next flush reports the failure even though it
 * wrote them itself; the flush after that succeeds. */
static void test_background_write_back(void)
{
    static struct store s;
    static unsigned char in[24 * BLOCK];
    bcache_config config = {.block_size = BLOCK, .num_sets = 8, .num_ways = 4,
                            .policy = BCACHE_LRU, .mapping = BCACHE_CALLER_MAPPING,
                            .dirty_high = 50}; /* 16 of 32 buffers; down to 12 */
    bcache *c = create_cache(&s, config);
    bcache_stats st;
    memset(&s, 0, sizeof s);
    memset(in, 0x3C, sizeof in);
    CHECK(bcache_write(c, in, 16 * BLOCK, 0, 0) == 0);
    CHECK(bcache_num_dirty(c) == 16 && atomic_load(&s.write_attempts) == 0);
    CHECK(bcache_write(c, in, 8 * BLOCK, 16 * BLOCK, 0) == 0);
    WAIT_FOR(bcache_num_dirty(c) <= 12);
    bcache_get_stats(c, &st);
    CHECK(bcache_num_dirty(c) == 12 && st.write_calls == 1 && s.bytes[11][0] == 0x3C);
    bcache_destroy(c);

    memset(&s, 0, sizeof s);
    c = create_cache(&s, config);
    atomic_store(&s.fail_writes, 1000);
    CHECK(bcache_write(c, in, 24 * BLOCK, 0, 0) == 0);
    WAIT_FOR(atomic_load(&s.write_attempts) > 0);
    atomic_store(&s.fail_writes, 0);
    CHECK(bcache_num_dirty(c) == 24);
    CHECK(bcache_flush(c) == EIO);
    CHECK(bcache_num_dirty(c) == 0 && s.bytes[23][BLOCK - 1] == 0x3C);
    CHECK(bcache_flush(c) == 0);
    bcache_destroy(c);
}

struct discard_job {
    bcache *cache;
    uint64_t block;
    atomic_int done;
};

static void *discard_in_thread(void *arg)
{
    struct discard_job *j = arg;
    bcache_discard(j->cache, j->block, 1);
    atomic_store(&j->done, 1);
    return NULL;
}

static void *flush_in_thread(void *arg)
{
    CHECK(bcache_flush(arg) == 0);
    return NULL;
}

/* A request run in a thread of its own. */
struct request_job {
    pthread_t thread;
    bcache *cache;
    int is_write;
    unsigned flags; /* of a write */
    unsigned char *buf;
    uint64_t count, offset;
    atomic_int done;
};

static void *run_request(void *arg)
{
    struct request_job *j = arg;
    CHECK((j->is_write ? bcache_write(j->cache, j->buf, j->count, j->offset, j->flags)
                       : bcache_read(j->cache, j->buf, j->count, j->offset)) == 0);
    atomic_store(&j->done, 1);
    return NULL;
}

static uint64_t waits_of(bcache *c)
{
    bcache_stats st;
    bcache_get_stats(c, &st);
    return st.waits;
}

/* Starts the request in its own thread and returns once it has ended or
 * sleeps in the cache, waiting for a buffer. */
static void start_request(struct request_job *j)
{
    uint64_t waits = waits_of(j->cache);
    pthread_create(&j->thread, NULL, run_request, j);
    WAIT_FOR(atomic_load(&j->done) || waits_of(j->cache) > waits);
}

/* ---- The write-back pool ---- */

/* A flush hands scattered dirty blocks to the pool; runs that fail stay
 * dirty and fail the flush while the others are written; once the store
 * recovers the next flush writes what is left. */
static void test_pool_flush_failures_stay_dirty(void)
{
    static struct store s;
    static unsigned char in[BLOCK];
    bcache *c;
    uint64_t b;
    memset(&s, 0, sizeof s);
    c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 16, .num_ways = 4,
                                         .writeback_jobs = 4});
    for (b = 0; b < 32; b++) { /* every other block: 32 runs of one */
        fill_block(in, (unsigned char)(b + 1));
        CHECK(bcache_write(c, in, BLOCK, 2 * b * BLOCK, 0) == 0);
    }
    atomic_store(&s.fail_writes, 500);
    CHECK(bcache_flush(c) == EIO);
    CHECK(bcache_num_dirty(c) > 0 && bcache_num_dirty(c) < 32);
    atomic_store(&s.fail_writes, 0);
    CHECK(bcache_flush(c) == 0 && bcache_num_dirty(c) == 0);
    for (b = 0; b < 32; b++)
        CHECK(s.bytes[2 * b][0] == b + 1);
    bcache_destroy(c);
}

/* A write-back writes a copy of its blocks: a block rewritten while that
 * copy is in flight does not wait for it and stays dirty (the copy landing
 * does not mark it clean); its next write-back, here a FUA write's, starts
 * only after the first one ended, never beside it, so older bytes cannot
 * land after newer. */
static void test_rewrite_during_write_back(void)
{
    static struct store s;
    static unsigned char old_bytes[BLOCK], new_bytes[BLOCK], newest[BLOCK];
    struct request_job writer, fua_writer;
    pthread_t flusher;
    bcache *c;
    memset(&s, 0, sizeof s);
    c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 4, .num_ways = 2,
                                         .writeback_jobs = 2});
    fill_block(old_bytes, 0x51);
    fill_block(new_bytes, 0x52);
    fill_block(newest, 0x53);
    CHECK(bcache_write(c, old_bytes, BLOCK, 3 * BLOCK, 0) == 0);
    atomic_store(&s.stall, 1);
    pthread_create(&flusher, NULL, flush_in_thread, c);
    WAIT_FOR(atomic_load(&s.stalled));
    writer = (struct request_job){.cache = c, .is_write = 1, .buf = new_bytes, .count = BLOCK,
                                  .offset = 3 * BLOCK};
    start_request(&writer);
    WAIT_FOR(atomic_load(&writer.done)); /* no wait for the store */
    pthread_join(writer.thread, NULL);
    fua_writer = (struct request_job){.cache = c, .is_write = 1, .flags = BCACHE_FUA,
                                      .buf = newest, .count = BLOCK, .offset = 3 * BLOCK};
    start_request(&fua_writer);
    CHECK(!atomic_load(&fua_writer.done) && atomic_load(&s.write_attempts) == 1);
    atomic_store(&s.stall, 0);
    pthread_join(flusher, NULL);
    pthread_join(fua_writer.thread, NULL);
    CHECK(atomic_load(&s.writes) == 2 && s.bytes[3][0] == 0x53 && bcache_num_dirty(c) == 0);
    bcache_destroy(c);
}

/* An FUA write, in a thread of its own, that notes whether every byte it
 * wrote was durable in the store when it returned. */
struct fua_job {
    pthread_t thread;
    bcache *cache;
    struct store *store;
    const unsigned char *buf;
    uint64_t count, offset;
    atomic_int done;
    int durable;
};

static void *write_fua(void *arg)
{
    struct fua_job *j = arg;
    uint64_t k;
    CHECK(bcache_write(j->cache, j->buf, j->count, j->offset, BCACHE_FUA) == 0);
    j->durable = 1;
    for (k = 0; k < j->count; k++)
        j->durable &= atomic_load(&j->store->durable[(j->offset + k) / BLOCK]
                                                    [(j->offset + k) % BLOCK]) == j->buf[k];
    atomic_store(&j->done, 1);
    return NULL;
}

/* An FUA write is durable when it returns even where a flush wrote back
 * one of its blocks meanwhile: while the write fills its partial last
 * block (the read waits at the gate), a flush takes its first.  The write
 * waits for the flush's write of that block to end, and then, since the
 * store's FUA covered only the block it wrote itself, flushes the store.
 * The store holds the flush's write of the first block, or its store
 * flush, until the FUA write has had its chance to return too early. */
static void test_fua_write_durable_beside_a_flush(void)
{
    static struct store s;
    static unsigned char in[BLOCK + BLOCK / 2];
    static const struct { const char *held; int hold_flush; uint32_t jobs; } cases[] = {
        {"the flush's write of the block", 0, 0},
        {"the flush's store flush", 1, 2},
    };
    size_t k;
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        struct fua_job writer;
        pthread_t flusher;
        uint64_t waits;
        bcache *c;
        memset(&s, 0, sizeof s);
        s.has_fua = 1;
        s.gate_end = 22; /* the fill of block 21 */
        atomic_store(&s.gate, 1);
        c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 8, .num_ways = 4,
                                             .writeback_jobs = cases[k].jobs});
        memset(in, (int)(0x71 + k), sizeof in);
        writer = (struct fua_job){.cache = c, .store = &s, .buf = in, .count = sizeof in,
                                  .offset = 20 * BLOCK};
        pthread_create(&writer.thread, NULL, write_fua, &writer);
        WAIT_FOR(atomic_load(&s.gated) == 1); /* block 20 written and dirty, 21 filling */
        if (cases[k].hold_flush) {
            atomic_store(&s.stall_flushes, 1);
        } else {
            s.stall_end = 21;
            atomic_store(&s.stall, 1);
        }
        pthread_create(&flusher, NULL, flush_in_thread, c);
        WAIT_FOR(cases[k].hold_flush ? atomic_load(&s.flushes_stalled) == 1
                                     : atomic_load(&s.stalled) == 1);
        waits = waits_of(c);
        atomic_store(&s.gate, 0);
        /* It waits for the flush's write, or in its own store flush. */
        WAIT_FOR(atomic_load(&writer.done) ||
                 (cases[k].hold_flush ? atomic_load(&s.flushes_stalled) == 2
                                      : waits_of(c) > waits));
        atomic_store(&s.stall, 0);
        atomic_store(&s.stall_flushes, 0);
        pthread_join(writer.thread, NULL);
        pthread_join(flusher, NULL);
        if (!writer.durable)
            fprintf(stderr, "an FUA write returned before its bytes were durable, while the "
                            "store held %s\n", cases[k].held);
        CHECK(writer.durable && bcache_num_dirty(c) == 0);
        bcache_destroy(c);
    }
}

/* A write-back's run ends before a block a request holds: the blocks
 * before it are written meanwhile, not held while it waits (nobody sleeps
 * holding a busy buffer).  A bypassing read holds dirty block 11 while its
 * store read waits at the gate; a flush writes block 10 meanwhile, and
 * block 11 once the read has ended. */
static void test_write_back_run_ends_before_a_held_block(void)
{
    static struct store s;
    static unsigned char in[2 * BLOCK], out[4 * BLOCK];
    struct request_job reader;
    pthread_t flusher;
    bcache *c;
    number_blocks(&s, 1);
    s.gate_end = 12;
    c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 8, .num_ways = 4,
                                         .sequential_cutoff = 4 * BLOCK});
    memset(in, 0xC1, sizeof in);
    CHECK(bcache_write(c, in, 2 * BLOCK, 10 * BLOCK, 0) == 0);
    atomic_store(&s.gate, 1);
    reader = (struct request_job){.cache = c, .buf = out, .count = 4 * BLOCK,
                                  .offset = 11 * BLOCK}; /* past the cutoff: bypasses */
    pthread_create(&reader.thread, NULL, run_request, &reader);
    WAIT_FOR(atomic_load(&s.gated) == 1);
    pthread_create(&flusher, NULL, flush_in_thread, c);
    WAIT_FOR(atomic_load(&s.writes) == 1);
    CHECK(atomic_load(&s.writes) == 1 && s.bytes[10][0] == 0xC1 && s.bytes[11][0] == 12);
    atomic_store(&s.gate, 0);
    pthread_join(reader.thread, NULL);
    pthread_join(flusher, NULL);
    CHECK(out[0] == 0xC1 && holds_store_bytes(out + BLOCK, 3 * BLOCK, 12 * BLOCK));
    CHECK(atomic_load(&s.writes) == 2 && s.bytes[11][BLOCK - 1] == 0xC1);
    CHECK(bcache_num_dirty(c) == 0);
    bcache_destroy(c);
}

/* A FUA or writethrough write of consecutive blocks reaches the store in
 * one call per run, with or without the pool: FUA through the store's own
 * FUA when it has one (and no flush), else, or when the host says that FUA
 * is not the store's own, followed by one flush.  Past the sequential
 * cutoff its whole blocks go straight to the store in one call, with the
 * store's own FUA too, and its partial ends are written back in runs of
 * their own. */
static void test_fua_and_write_through_in_runs(void)
{
    static struct store s;
    static unsigned char in[6 * BLOCK];
    static const struct {
        unsigned flags;
        int has_fua, native;
        uint32_t jobs;
        uint64_t cutoff; /* 0: the write goes through the cache */
        unsigned long writes, fua_writes, flushes;
    } cases[] = {
        {BCACHE_FUA, 0, 0, 0, 0, 1, 0, 1},
        {BCACHE_FUA, 0, 0, 4, 0, 1, 0, 1},
        {BCACHE_FUA, 1, 1, 0, 0, 1, 1, 0},
        {BCACHE_FUA, 1, 1, 4, 0, 1, 1, 0},
        {BCACHE_FUA, 1, 0, 4, 0, 1, 0, 1},
        {BCACHE_WRITE_THROUGH, 1, 1, 4, 0, 1, 0, 0},
        {BCACHE_WRITE_THROUGH, 0, 0, 0, 0, 1, 0, 0},
        {BCACHE_FUA, 1, 1, 0, 4 * BLOCK, 3, 3, 0},
        {BCACHE_FUA, 1, 1, 4, 4 * BLOCK, 3, 3, 0},
        {BCACHE_FUA, 1, 0, 0, 4 * BLOCK, 3, 0, 1},
        {BCACHE_FUA, 0, 0, 0, 4 * BLOCK, 3, 0, 1},
    };
    size_t k;
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        bcache *c;
        memset(&s, 0, sizeof s);
        s.has_fua = cases[k].has_fua;
        c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 16,
                                             .num_ways = 2, .sequential_cutoff = cases[k].cutoff,
                                             .writeback_jobs = cases[k].jobs});
        if (!cases[k].native)
            bcache_set_fua(c, 0);
        memset(in, (int)(0x60 + k), sizeof in);
        /* Blocks 2 .. 7, the first and last in part: 6 blocks, one run. */
        CHECK(bcache_write(c, in, 5 * BLOCK, 2 * BLOCK + 7, cases[k].flags) == 0);
        CHECK(atomic_load(&s.writes) == cases[k].writes && bcache_num_dirty(c) == 0);
        CHECK(s.bytes[2][7] == 0x60 + k && s.bytes[7][6] == 0x60 + k);
        CHECK(atomic_load(&s.fua_writes) == cases[k].fua_writes);
        CHECK(atomic_load(&s.flushes) == cases[k].flushes);
        bcache_destroy(c);
    }
}

/* A discard passes over a pinned block, which stays as it was, without
 * waiting for its pin.  A block a flush has listed but not yet written is
 * dropped only once the flush wrote it: afterwards it reads as the store. */
static void test_discard_beside_pins_and_flushes(void)
{
    static struct store s;
    bcache *c = new_cache(&s, 8, 4, BCACHE_LRU);
    unsigned char in[BLOCK], out[BLOCK];
    struct discard_job pinned = {c, 5, 0}, listed = {c, 9, 0};
    pthread_t discarder, flusher;
    memset(&s, 0, sizeof s);
    fill_block(in, 0x61);
    CHECK(bcache_write(c, in, BLOCK, 5 * BLOCK, 0) == 0 && bcache_pin(c, 5) == 0);
    pthread_create(&discarder, NULL, discard_in_thread, &pinned);
    WAIT_FOR(atomic_load(&pinned.done));
    CHECK(atomic_load(&pinned.done) && bcache_num_dirty(c) == 1);
    bcache_unpin(c, 5); /* a discard still waiting for the pin ends now */
    pthread_join(discarder, NULL);

    fill_block(in, 0x62);
    CHECK(bcache_write(c, in, BLOCK, 9 * BLOCK, 0) == 0);
    atomic_store(&s.stall, 1);
    pthread_create(&flusher, NULL, flush_in_thread, c); /* block 5, then 9 */
    WAIT_FOR(atomic_load(&s.stalled));
    pthread_create(&discarder, NULL, discard_in_thread, &listed);
    nanosleep(&(struct timespec){0, 20000000L}, NULL);
    atomic_store(&s.stall, 0);
    pthread_join(flusher, NULL);
    pthread_join(discarder, NULL);
    CHECK(bcache_read(c, out, BLOCK, 9 * BLOCK) == 0 && out[0] == s.bytes[9][0]);
    bcache_destroy(c);
}

/* Every staging slot held: STALLED reads, each a run of fills from inside
 * block 8j through a slot, wait at the store's gate (blocks below 32) until
 * release_slots opens it. */
enum { STALLED = 4 };

struct slot_holders {
    struct request_job reads[STALLED];
    unsigned char out[STALLED][2 * BLOCK];
};

static void hold_every_slot(struct slot_holders *h, bcache *c, struct store *s)
{
    int j;
    s->gate_end = 32;
    atomic_store(&s->gate, 1);
    for (j = 0; j < STALLED; j++) {
        h->reads[j] = (struct request_job){.cache = c, .buf = h->out[j], .count = 2 * BLOCK - 1,
                                           .offset = (uint64_t)j * 8 * BLOCK + 1};
        pthread_create(&h->reads[j].thread, NULL, run_request, &h->reads[j]);
    }
    WAIT_FOR(atomic_load(&s->gated) == STALLED);
    CHECK(atomic_load(&s->gated) == STALLED);
}

/* Opens the gate; each held read ends with the store's bytes. */
static void release_slots(struct slot_holders *h, struct store *s)
{
    int j;
    atomic_store(&s->gate, 0);
    for (j = 0; j < STALLED; j++) {
        pthread_join(h->reads[j].thread, NULL);
        CHECK(holds_store_bytes(h->out[j], h->reads[j].count, h->reads[j].offset));
    }
}

/* With every staging slot held by a read stalled in the store, a run of
 * fills lands in the client's buffer only over blocks the request covers
 * whole: not over a last block the request ends inside, nor over blocks
 * it would read ahead.  Nothing lands past the client's buffer (a canary
 * after it stays intact) and every byte is right. */
static void test_fill_run_without_slots_stays_in_client_buffer(void)
{
    enum { CANARY = 8 * BLOCK };
    static struct store s;
    static struct slot_holders holders;
    static const struct { uint64_t count; int after_stream; uint64_t calls; } cases[] = {
        {4 * BLOCK + 7, 0, 2},         /* 7 bytes into block 44: filled in its own buffer */
        {5 * BLOCK - 1, 0, 2},         /* a byte short of block 44's end */
        {4 * BLOCK, 1, 1},             /* whole blocks of a stream, a window ahead of them */
    };
    size_t k;
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const uint64_t count = cases[k].count, offset = 40 * BLOCK;
        unsigned char *out = malloc(count + CANARY);
        bcache_stats before, after;
        bcache *c;
        uint64_t b;
        int canary_intact = 1;
        if (!out)
            abort();
        number_blocks(&s, 1);
        c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 16, .num_ways = 4,
                                             .policy = BCACHE_LRU,
                                             .mapping = BCACHE_CALLER_MAPPING,
                                             .readahead_max = 8 * BLOCK});
        bcache_set_size(c, BLOCKS * BLOCK);
        hold_every_slot(&holders, c, &s);
        if (cases[k].after_stream)
            CHECK(bcache_read(c, out, BLOCK, offset - BLOCK) == 0);
        memset(out + count, 0xEE, CANARY);
        ASAN_POISON_MEMORY_REGION(out + count, CANARY);
        bcache_get_stats(c, &before);
        CHECK(bcache_read(c, out, count, offset) == 0);
        bcache_get_stats(c, &after);
        ASAN_UNPOISON_MEMORY_REGION(out + count, CANARY);
        for (b = 0; b < CANARY; b++)
            canary_intact &= out[count + b] == 0xEE;
        CHECK(canary_intact);
        CHECK(holds_store_bytes(out, count, offset));
        CHECK(after.read_calls - before.read_calls == cases[k].calls); /* no slot was free */
        release_slots(&holders, &s);
        bcache_destroy(c);
        free(out);
    }
}

/* With every staging slot held and no pool, a writethrough or FUA write
 * of several blocks writes each back from its own buffer, one call a
 * block, with the store's FUA on each when asked. */
static void test_write_back_without_slots_goes_block_by_block(void)
{
    static struct store s;
    static struct slot_holders holders;
    static const struct { unsigned flags; unsigned long fua_writes; } cases[] = {
        {BCACHE_WRITE_THROUGH, 0},
        {BCACHE_FUA, 4},
    };
    unsigned char in[4 * BLOCK];
    size_t k;
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        bcache *c;
        number_blocks(&s, 1);
        s.has_fua = 1;
        c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 16, .num_ways = 4});
        hold_every_slot(&holders, c, &s);
        memset(in, (int)(0x81 + k), sizeof in);
        CHECK(bcache_write(c, in, sizeof in, 40 * BLOCK, cases[k].flags) == 0);
        CHECK(atomic_load(&s.writes) == 4 && atomic_load(&s.fua_writes) == cases[k].fua_writes);
        CHECK(bcache_num_dirty(c) == 0 && memcmp(s.bytes[40], in, sizeof in) == 0);
        release_slots(&holders, &s);
        bcache_destroy(c);
    }
}

/* A bypassing read that meets blocks being written back reads them only
 * once the write-back ended, never taking their buffers from it: a write
 * of such a block after the read reaches the store at the next flush,
 * instead of being marked clean by the write-back in flight, which sends
 * the bytes it copied before.  (A run of two blocks: a flush copies it to
 * its staging area before the store's call.) */
static void test_bypassing_read_beside_write_back(void)
{
    static struct store s;
    static unsigned char first[2 * BLOCK], second[BLOCK], out[8 * BLOCK];
    struct request_job reader, writer;
    bcache_stats st;
    pthread_t flusher;
    bcache *c;
    number_blocks(&s, 1);
    c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 8, .num_ways = 4,
                                         .policy = BCACHE_LRU, .mapping = BCACHE_CALLER_MAPPING,
                                         .sequential_cutoff = 4 * BLOCK});
    memset(first, 0xB1, sizeof first);
    fill_block(second, 0xB2);
    CHECK(bcache_write(c, first, 2 * BLOCK, 10 * BLOCK, 0) == 0);
    atomic_store(&s.stall, 1);
    pthread_create(&flusher, NULL, flush_in_thread, c);
    WAIT_FOR(atomic_load(&s.stalled)); /* blocks 10 and 11 are being written back */
    reader = (struct request_job){.cache = c, .buf = out, .count = 8 * BLOCK,
                                  .offset = 6 * BLOCK}; /* past the cutoff: bypasses */
    start_request(&reader);
    writer = (struct request_job){.cache = c, .is_write = 1, .buf = second, .count = BLOCK,
                                  .offset = 10 * BLOCK};
    start_request(&writer);
    atomic_store(&s.stall, 0);
    pthread_join(flusher, NULL);
    pthread_join(reader.thread, NULL);
    pthread_join(writer.thread, NULL);
    CHECK(holds_store_bytes(out, 4 * BLOCK, 6 * BLOCK) &&
          holds_store_bytes(out + 6 * BLOCK, 2 * BLOCK, 12 * BLOCK));
    CHECK(out[4 * BLOCK] == 0xB1 || out[4 * BLOCK] == 0xB2);
    CHECK(out[5 * BLOCK] == 0xB1);
    bcache_get_stats(c, &st);
    CHECK(st.bypassed > 0);
    CHECK(bcache_flush(c) == 0);
    CHECK(memcmp(s.bytes[10], second, BLOCK) == 0 && s.bytes[11][0] == 0xB1);
    bcache_destroy(c);
}

/* bcache_dirty_in answers 1 exactly while a block of the range is dirty:
 * written and not yet in the store, also while its write-back runs and
 * after one failed; never for a clean cached block, an uncached one, or
 * one whose zero reached the store.  Ranges longer than the cache's 32
 * buffers are answered by a walk, shorter ones by lookups. */
static void test_dirty_in_until_written_back(void)
{
    static struct store s;
    static const struct { uint64_t first, count; int dirty; } ranges[] = {
        {5, 1, 1}, {6, 1, 1}, {4, 1, 0}, {7, 1, 0}, {0, 5, 0}, {0, 6, 1}, {6, 30, 1},
        {7, 30, 0},                          /* block 20 cached clean, the rest not */
        {0, 33, 1}, {7, 1000, 0}, {0, UINT64_MAX, 1}, /* walks */
    };
    bcache *c;
    unsigned char in[2 * BLOCK], out[BLOCK];
    pthread_t flusher;
    size_t k;
    memset(&s, 0, sizeof s);
    s.has_zero = 1;
    c = new_cache(&s, 8, 4, BCACHE_LRU);
    memset(in, 0x5D, sizeof in);
    CHECK(bcache_dirty_in(c, 0, UINT64_MAX) == 0);
    CHECK(bcache_write(c, in, 2 * BLOCK, 5 * BLOCK, 0) == 0 &&
          bcache_read(c, out, BLOCK, 20 * BLOCK) == 0);
    for (k = 0; k < sizeof ranges / sizeof ranges[0]; k++)
        if (bcache_dirty_in(c, ranges[k].first, ranges[k].count) != ranges[k].dirty) {
            fprintf(stderr, "blocks %llu + %llu\n", (unsigned long long)ranges[k].first,
                    (unsigned long long)ranges[k].count);
            CHECK(!"bcache_dirty_in answers as the range is");
        }
    atomic_store(&s.stall, 1);
    pthread_create(&flusher, NULL, flush_in_thread, c);
    WAIT_FOR(atomic_load(&s.stalled));
    CHECK(bcache_dirty_in(c, 6, 1) == 1); /* being written back */
    atomic_store(&s.stall, 0);
    pthread_join(flusher, NULL);
    CHECK(bcache_dirty_in(c, 0, UINT64_MAX) == 0 && bcache_dirty_in(c, 5, 2) == 0);

    CHECK(bcache_write(c, in, BLOCK, 9 * BLOCK, 0) == 0);
    atomic_store(&s.fail_writes, 1000);
    CHECK(bcache_flush(c) == EIO && bcache_dirty_in(c, 9, 1) == 1);
    atomic_store(&s.fail_writes, 0);
    CHECK(bcache_zero(c, BLOCK, 9 * BLOCK, 0) == 0 && bcache_dirty_in(c, 0, 40) == 0);
    bcache_destroy(c);
}

/* Writethrough and FUA writes reach the store before they return and leave
 * nothing dirty, FUA flushing the store after; a plain write stays in the
 * cache until a flush, which writes it and flushes the store.  When the
 * write-back fails, a writethrough or FUA write fails, flushes nothing, and
 * its block stays dirty for the next flush. */
static void test_write_through_and_fua_reach_the_store(void)
{
    static struct store s;
    static const unsigned flags[] = {0, BCACHE_WRITE_THROUGH, BCACHE_FUA};
    bcache *c = new_cache(&s, 4, 2, BCACHE_LRU);
    unsigned char in[BLOCK];
    size_t k;
    memset(&s, 0, sizeof s);
    for (k = 0; k < 3; k++) {
        fill_block(in, (unsigned char)(0x21 + k));
        CHECK(bcache_write(c, in, BLOCK, k * BLOCK, flags[k]) == 0);
        CHECK(s.bytes[k][0] == (flags[k] ? 0x21 + k : 0));
        CHECK(bcache_num_dirty(c) == 1); /* the plain write's block alone */
        CHECK(atomic_load(&s.flushes) == (flags[k] == BCACHE_FUA));
    }
    CHECK(bcache_flush(c) == 0 && s.bytes[0][0] == 0x21 && atomic_load(&s.flushes) == 2);
    atomic_store(&s.fail_writes, 1000);
    for (k = 1; k < 3; k++) {
        fill_block(in, (unsigned char)(0x31 + k));
        CHECK(bcache_write(c, in, BLOCK, k * BLOCK, flags[k]) == EIO);
        CHECK(bcache_num_dirty(c) == k && atomic_load(&s.flushes) == 2);
    }
    atomic_store(&s.fail_writes, 0);
    CHECK(bcache_flush(c) == 0 && s.bytes[1][0] == 0x32 && s.bytes[2][0] == 0x33);
    bcache_destroy(c);
}

/* A store flush that fails fails the call that needed it, after its blocks
 * were written back (none stays dirty): a flush, an FUA write to a store
 * without FUA, an FUA zero.  Once the store recovers, a flush succeeds. */
static void test_failed_store_flush_is_reported(void)
{
    static struct store s;
    enum how { FLUSH, FUA_WRITE, FUA_ZERO };
    static const struct { const char *what; enum how how; } cases[] = {
        {"flush", FLUSH},
        {"FUA write", FUA_WRITE},
        {"FUA zero", FUA_ZERO},
    };
    unsigned char in[2 * BLOCK];
    size_t k;
    memset(in, 0x4D, sizeof in);
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        bcache *c;
        int err;
        memset(&s, 0, sizeof s);
        s.has_zero = 1;
        c = new_cache(&s, 4, 2, BCACHE_LRU);
        CHECK(bcache_write(c, in, 2 * BLOCK, 3 * BLOCK, 0) == 0);
        atomic_store(&s.fail_flushes, 1);
        err = cases[k].how == FLUSH ? bcache_flush(c)
              : cases[k].how == FUA_WRITE ? bcache_write(c, in, BLOCK + 5, 3 * BLOCK, BCACHE_FUA)
                                          : bcache_zero(c, 2 * BLOCK, 3 * BLOCK, BCACHE_FUA);
        if (err != EIO)
            fprintf(stderr, "%s while the store's flush fails: %s, not EIO\n", cases[k].what,
                    strerror(err));
        CHECK(err == EIO && atomic_load(&s.flushes) == 1 && bcache_num_dirty(c) == 0);
        atomic_store(&s.fail_flushes, 0);
        CHECK(bcache_flush(c) == 0);
        bcache_destroy(c);
    }
}

/* ---- Zero, streams and readahead ---- */

/* The whole blocks of a zero go to the store's zero in one call (or to
 * writes of zeroes without one) and their cached copies, dirty or not,
 * read as zeroes; the partial ends go through the cache.  A failed zero
 * leaves the cached copies' bytes as they were, and dirty, so a flush puts
 * them back over a store the zero tore (zeroed, then failed); a fast zero
 * the store cannot do changes nothing. */
static void test_zero(void)
{
    static struct store s;
    static unsigned char in[8 * BLOCK], out[10 * BLOCK];
    static const struct { int has_zero; int fail; unsigned flags; int err; } cases[] = {
        {1, 0, 0, 0},
        {0, 0, 0, 0},              /* writes of zeroes */
        {1, 1, 0, EIO},            /* the zero fails: nothing lost */
        {1, 2, 0, EIO},            /* it fails having zeroed: the clean copy is rewritten */
        {0, 0, BCACHE_ZERO_FAST, ENOTSUP},
        {1, 0, BCACHE_FUA, 0},
    };
    size_t k, b;
    memset(in, 0xAA, sizeof in);
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        bcache *c;
        int zeroed = cases[k].err == 0;
        memset(&s, 0, sizeof s);
        for (b = 0; b < 10; b++)
            fill_block(s.bytes[b], 0x33);
        s.has_zero = cases[k].has_zero;
        atomic_store(&s.fail_zeroes, cases[k].fail ? 1000 : 0);
        s.torn_zeroes = cases[k].fail == 2;
        c = new_cache(&s, 8, 4, BCACHE_LRU);
        CHECK(bcache_write(c, in, 4 * BLOCK, 2 * BLOCK, 0) == 0); /* blocks 2 .. 5 dirty */
        CHECK(bcache_read(c, out, BLOCK, 6 * BLOCK) == 0);         /* block 6 cached clean */
        CHECK(bcache_zero(c, 7 * BLOCK - 13, BLOCK + 10, cases[k].flags) == cases[k].err);
        CHECK(bcache_read(c, out, 10 * BLOCK, 0) == 0);
        for (b = 0; b < 10 * BLOCK; b++) {
            unsigned char before = b >= 2 * BLOCK && b < 6 * BLOCK ? 0xAA : 0x33;
            CHECK(out[b] == (zeroed && b >= BLOCK + 10 && b < 8 * BLOCK - 3 ? 0 : before));
        }
        CHECK(atomic_load(&s.zeroes) == (unsigned long)(cases[k].has_zero && zeroed));
        CHECK(bcache_num_dirty(c) == (zeroed ? (cases[k].flags & BCACHE_FUA ? 0 : 2)
                                      : cases[k].err == ENOTSUP ? 4 : 5));
        if (cases[k].flags & BCACHE_FUA)
            CHECK(s.bytes[1][10] == 0 && s.bytes[4][0] == 0 && s.bytes[7][BLOCK - 4] == 0);
        CHECK(bcache_flush(c) == 0);
        CHECK(memcmp(s.bytes, out, 10 * BLOCK) == 0);
        bcache_destroy(c);
    }
}

/* Without the store's zero, zeroes are written from the cache's zeroed
 * area, in calls no longer than it: 40 blocks in a cache of 32 (a run's
 * length) take two calls.  Every byte of the range reads as zero, in the
 * store and in the cache, where the dirty copies in it are now clean. */
static void test_long_zero_without_store_zero(void)
{
    static struct store s;
    static unsigned char in[4 * BLOCK], out[40 * BLOCK], zeroes[40 * BLOCK];
    bcache *c;
    number_blocks(&s, 1);
    c = new_cache(&s, 8, 4, BCACHE_LRU);
    memset(in, 0xE7, sizeof in);
    CHECK(bcache_write(c, in, sizeof in, 20 * BLOCK, 0) == 0);
    CHECK(bcache_zero(c, sizeof out, 10 * BLOCK, 0) == 0);
    CHECK(atomic_load(&s.writes) == 2 && bcache_num_dirty(c) == 0);
    CHECK(memcmp(s.bytes[10], zeroes, sizeof zeroes) == 0);
    CHECK(s.bytes[9][BLOCK - 1] == 10 && s.bytes[50][0] == 51);
    CHECK(bcache_read(c, out, sizeof out, 10 * BLOCK) == 0 && memcmp(out, zeroes, sizeof out) == 0);
    bcache_destroy(c);
}

/* A store of 64K blocks whose zero does its first call and refuses every
 * later one: what it zeroed, and which blocks after it were written with
 * zeroes (any other write into the range is counted as wrong). */
#define BIG_BLOCK 65536u
#define PER_CALL ((1u << 31) / BIG_BLOCK) /* the blocks of one zero call */
#define TAIL 8u                           /* the blocks after the first call */
struct refusing_store {
    int zero_calls;
    uint64_t zeroed_first, zeroed_end;
    unsigned char tail_written[TAIL];
    int wrong_writes;
};

static int refusing_read(void *ctx, uint64_t first, uint32_t count, void *buf)
{
    (void)ctx, (void)first;
    memset(buf, 0x5C, (size_t)count * BIG_BLOCK);
    return 0;
}

static int refusing_write(void *ctx, uint64_t first, uint32_t count, const void *buf)
{
    struct refusing_store *s = ctx;
    const unsigned char *p = buf;
    size_t k;
    for (k = 0; k < (size_t)count * BIG_BLOCK; k++)
        s->wrong_writes += p[k] != 0;
    for (k = 0; k < count; k++) {
        if (first + k >= PER_CALL && first + k < PER_CALL + TAIL)
            s->tail_written[first + k - PER_CALL] = 1;
        else
            s->wrong_writes++;
    }
    return 0;
}

static int refusing_zero(void *ctx, uint64_t first, uint32_t count, unsigned flags)
{
    struct refusing_store *s = ctx;
    (void)flags;
    if (s->zero_calls++ > 0)
        return ENOTSUP;
    s->zeroed_first = first;
    s->zeroed_end = first + count;
    return 0;
}

static int refusing_flush(void *ctx)
{
    (void)ctx;
    return 0;
}

/* A zero longer than one store call (2^31 bytes), refused by the store
 * after its first call, which zeroed: ENOTSUP would tell the caller of a
 * fast zero that nothing changed.  The zero is finished with written
 * zeroes instead, and the dirty copies cached in either part read as
 * zeroes, clean. */
static void test_zero_refused_after_its_first_call(void)
{
    static const unsigned flags[] = {0, BCACHE_ZERO_FAST};
    static unsigned char in[BIG_BLOCK], out[BIG_BLOCK], zeroes[BIG_BLOCK];
    size_t k, b;
    memset(in, 0xAA, sizeof in);
    for (k = 0; k < sizeof flags / sizeof flags[0]; k++) {
        struct refusing_store s = {0};
        bcache_backend backend = {&s, refusing_read, refusing_write, refusing_zero,
                                  refusing_flush, NULL};
        bcache_config config = {.block_size = BIG_BLOCK, .num_sets = 8, .num_ways = 4,
                                .policy = BCACHE_LRU, .mapping = BCACHE_CALLER_MAPPING};
        int err;
        bcache *c = bcache_create(&config, &backend, &err);
        CHECK(c != NULL);
        CHECK(bcache_write(c, in, BIG_BLOCK, 5ull * BIG_BLOCK, 0) == 0);
        CHECK(bcache_write(c, in, BIG_BLOCK, (PER_CALL + 3ull) * BIG_BLOCK, 0) == 0);
        CHECK(bcache_zero(c, (PER_CALL + TAIL) * (uint64_t)BIG_BLOCK, 0, flags[k]) == 0);
        CHECK(s.zero_calls == 2 && s.zeroed_first == 0 && s.zeroed_end == PER_CALL);
        for (b = 0; b < TAIL; b++)
            CHECK(s.tail_written[b]);
        CHECK(s.wrong_writes == 0 && bcache_num_dirty(c) == 0);
        CHECK(bcache_read(c, out, BIG_BLOCK, 5ull * BIG_BLOCK) == 0 &&
              memcmp(out, zeroes, sizeof out) == 0);
        CHECK(bcache_read(c, out, BIG_BLOCK, (PER_CALL + 3ull) * BIG_BLOCK) == 0 &&
              memcmp(out, zeroes, sizeof out) == 0);
        bcache_destroy(c);
    }
}

/* One writer zeroes and writes the same blocks (writes of 4 blocks or more
 * bypass the cache) while a reader fills them, and a flusher and the
 * write-back thread write them back: no older write-back may land after a
 * zero or a bypassing write, and no fill may cache bytes from before one,
 * so each range reads back as just written and, after the last flush, the
 * store holds the writer's last bytes. */
struct zero_race {
    bcache *cache;
    atomic_int done;
};

static void *flush_until_done(void *arg)
{
    struct zero_race *z = arg;
    while (!atomic_load(&z->done))
        CHECK(bcache_flush(z->cache) == 0);
    return NULL;
}

static void *read_until_done(void *arg)
{
    struct zero_race *z = arg;
    unsigned char out[4 * BLOCK];
    unsigned rng = 7;
    while (!atomic_load(&z->done)) {
        unsigned r = next_rand(&rng);
        CHECK(bcache_read(z->cache, out, 1 + (r >> 12) % sizeof out, (r >> 4) % (24 * BLOCK)) == 0);
    }
    return NULL;
}

static void test_zero_races_fills_and_write_backs(void)
{
    static struct store s;
    static unsigned char model[32 * BLOCK], back[32 * BLOCK], in[8 * BLOCK];
    struct zero_race z;
    pthread_t flusher, reader;
    unsigned rng = 99;
    int i;
    memset(&s, 0, sizeof s);
    memset(model, 0, sizeof model);
    s.has_zero = 1;
    s.locked = 1; /* the reader's bypassing reads run beside writes */
    pthread_mutex_init(&s.lock, NULL);
    z.cache = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 2, .num_ways = 2,
                                               .policy = BCACHE_LRU,
                                               .mapping = BCACHE_CALLER_MAPPING,
                                               .dirty_high = 25,
                                               .sequential_cutoff = 4 * BLOCK});
    atomic_store(&z.done, 0);
    pthread_create(&flusher, NULL, flush_until_done, &z);
    pthread_create(&reader, NULL, read_until_done, &z);
    for (i = 0; i < 3000; i++) {
        unsigned r = next_rand(&rng);
        uint64_t offset = (r >> 4) % (24 * BLOCK), count = 1 + (r >> 12) % (8 * BLOCK);
        if (r % 3 == 0) {
            CHECK(bcache_zero(z.cache, count, offset, (r >> 2) % 2 ? BCACHE_ZERO_MAY_TRIM : 0) == 0);
            memset(model + offset, 0, count);
        } else {
            memset(in, (int)(r >> 20) | 1, count);
            CHECK(bcache_write(z.cache, in, count, offset, 0) == 0);
            memcpy(model + offset, in, count);
        }
        CHECK(bcache_read(z.cache, back, count, offset) == 0 &&
              memcmp(back, model + offset, count) == 0); /* no fill kept older bytes */
    }
    atomic_store(&z.done, 1);
    pthread_join(flusher, NULL);
    pthread_join(reader, NULL);
    CHECK(bcache_read(z.cache, back, sizeof back, 0) == 0 && memcmp(back, model, sizeof model) == 0);
    CHECK(bcache_flush(z.cache) == 0);
    bcache_destroy(z.cache);
    CHECK(memcmp(s.bytes, model, sizeof model) == 0);
    pthread_mutex_destroy(&s.lock);
}

/* Two writers stream large writes over one range, which bypass the cache
 * under claims, beside zeroes of part of it: claims of overlapping ranges
 * take turns, so every block (in the cache and in the store) ends as one
 * whole write or zero put it, never a mix of two.  The store has no lock:
 * two transfers of one block at once are races ThreadSanitizer reports. */
struct bypass_writer {
    bcache *cache;
    unsigned char id;
};

static void *write_past_cache(void *arg)
{
    struct bypass_writer *w = arg;
    static unsigned char in[2][16 * BLOCK];
    int i;
    for (i = 0; i < 2000; i++) {
        memset(in[w->id], (int)(w->id * 100 + i % 100 + 1), sizeof in[w->id]);
        CHECK(bcache_write(w->cache, in[w->id], sizeof in[w->id], 0, 0) == 0);
        if (i % 7 == 0)
            CHECK(bcache_zero(w->cache, 6 * BLOCK, 4 * BLOCK, 0) == 0);
    }
    return NULL;
}

static int blocks_whole(const unsigned char *bytes, uint32_t n)
{
    uint32_t b, k;
    for (b = 0; b < n; b++)
        for (k = 1; k < BLOCK; k++)
            if (bytes[b * BLOCK + k] != bytes[b * BLOCK])
                return 0;
    return 1;
}

static void test_overlapping_bypasses_take_turns(void)
{
    static struct store s;
    static unsigned char back[16 * BLOCK];
    struct bypass_writer writers[2];
    pthread_t threads[2];
    bcache *c;
    int t;
    memset(&s, 0, sizeof s);
    s.has_zero = 1;
    c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 4, .num_ways = 2,
                                         .sequential_cutoff = 8 * BLOCK});
    for (t = 0; t < 2; t++) {
        writers[t] = (struct bypass_writer){c, (unsigned char)t};
        pthread_create(&threads[t], NULL, write_past_cache, &writers[t]);
    }
    for (t = 0; t < 2; t++)
        pthread_join(threads[t], NULL);
    CHECK(bcache_read(c, back, sizeof back, 0) == 0 && blocks_whole(back, 16));
    CHECK(bcache_flush(c) == 0);
    CHECK(blocks_whole(&s.bytes[0][0], 16));
    bcache_destroy(c);
}

/* A scan reads through the cache without flushing the hot set: a
 * sequential stream past the cutoff reads uncached blocks straight into
 * the client's buffer (large reads) or into transient buffers that later
 * fills take first (small ones, read ahead), and serves cached ones, dirty
 * included, from the cache; a bypassing write updates cached copies in
 * place and leaves none stale. */
static void test_scan_keeps_hot_set(void)
{
    static struct store s;
    static unsigned char out[8 * BLOCK], in[4 * BLOCK];
    static const struct { uint64_t span; uint32_t readahead; uint64_t min_hits; } scans[] = {
        {8, 8 * BLOCK, 16}, /* large reads: uncached blocks straight to the client */
        {1, 8 * BLOCK, 8},  /* small ones: read ahead, transient; a set may give one hot block way */
        {1, 0, 12},         /* small ones, no readahead, never past the cache: transient */
    };
    size_t k;
    for (k = 0; k < sizeof scans / sizeof scans[0]; k++) {
        const uint64_t span = scans[k].span;
        bcache_stats before, after;
        bcache *c;
        uint64_t b, j;
        number_blocks(&s, 0);
        c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 8, .num_ways = 4,
                                             .policy = BCACHE_LRU,
                                             .mapping = BCACHE_CALLER_MAPPING,
                                             .sequential_cutoff = scans[k].readahead
                                                                      ? 8 * BLOCK : UINT64_MAX,
                                             .readahead_max = scans[k].readahead});
        bcache_set_size(c, BLOCKS * BLOCK);
        for (b = 0; b < 16; b++) /* the hot set: even blocks, so that none continues another */
            CHECK(bcache_read(c, out, BLOCK, ((b * 7) % 16) * 2 * BLOCK) == 0);
        fill_block(in, 0xD1);
        CHECK(bcache_write(c, in, BLOCK, 50 * BLOCK, 0) == 0); /* dirty, in the scan's way */
        for (b = 32; b < BLOCKS; b += span) {
            CHECK(bcache_read(c, out, span * BLOCK, b * BLOCK) == 0);
            for (j = 0; j < span; j++)
                CHECK(out[j * BLOCK] == (b + j == 50 ? 0xD1 : (unsigned char)(b + j)));
        }
        bcache_get_stats(c, &before);
        for (b = 0; b < 16; b++)
            CHECK(bcache_read(c, out, BLOCK, ((b * 7) % 16) * 2 * BLOCK) == 0);
        bcache_get_stats(c, &after);
        CHECK(after.hits - before.hits >= scans[k].min_hits);
        CHECK(span == 1 ? (before.readahead > 0) == (scans[k].readahead > 0) : before.bypassed > 0);
        printf("scan of %llu-block reads, readahead %u: %llu of 16 hot blocks still cached\n",
               (unsigned long long)span, scans[k].readahead,
               (unsigned long long)(after.hits - before.hits));
        /* A stream of writes over cached blocks: in place, nothing stale. */
        for (b = 16; b < BLOCKS; b += 4) {
            memset(in, (int)b + 1, sizeof in);
            CHECK(bcache_write(c, in, 4 * BLOCK, b * BLOCK, 0) == 0);
        }
        for (b = 16; b < BLOCKS; b++)
            CHECK(bcache_read(c, out, BLOCK, b * BLOCK) == 0 &&
                  out[0] == (unsigned char)(b - b % 4 + 1));
        CHECK(bcache_flush(c) == 0 && s.bytes[50][0] == 49 && s.bytes[95][BLOCK - 1] == 93);
        bcache_destroy(c);
    }
}

/* A block a stream left transient becomes an ordinary one when a read
 * outside any stream uses it: a later scan then passes it by.  A stream of
 * small reads caches blocks 0 .. 7 (all but the first transient, one in
 * each set); blocks 2, 4 and 6 are read again out of order; a scan through
 * blocks 40 on, transient too, makes way in every set and leaves them. */
static void test_read_outside_streams_keeps_blocks(void)
{
    static struct store s;
    static const uint64_t reused[] = {6, 2, 4};
    unsigned char out[BLOCK];
    bcache_stats before, after;
    bcache *c;
    uint64_t b;
    size_t k;
    number_blocks(&s, 0);
    c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 8, .num_ways = 4,
                                         .policy = BCACHE_LRU, .mapping = BCACHE_CALLER_MAPPING,
                                         .sequential_cutoff = UINT64_MAX});
    for (b = 0; b < 8; b++)
        CHECK(bcache_read(c, out, BLOCK, b * BLOCK) == 0);
    for (k = 0; k < sizeof reused / sizeof reused[0]; k++)
        CHECK(bcache_read(c, out, BLOCK, reused[k] * BLOCK) == 0);
    for (b = 40; b < BLOCKS; b++)
        CHECK(bcache_read(c, out, BLOCK, b * BLOCK) == 0 && out[0] == (unsigned char)b);
    bcache_get_stats(c, &before);
    for (k = 0; k < sizeof reused / sizeof reused[0]; k++)
        CHECK(bcache_read(c, out, BLOCK, reused[k] * BLOCK) == 0 && out[0] == reused[k]);
    bcache_get_stats(c, &after);
    CHECK(after.fills == before.fills && after.hits - before.hits == 3);
    bcache_destroy(c);
}

/* Small sequential reads have the next blocks filled ahead, a window that
 * grows, in runs, and never past the end of the store, up to its partial
 * last block: the last read finds it filled ahead.  Reads that follow
 * no stream, whole blocks or parts of them, read no block ahead: one call
 * a miss, filling the missed block alone. */
static void test_readahead(void)
{
    static struct store s;
    static const struct { const char *reads; uint64_t step, spacing, in, len; int ahead; } cases[] = {
        {"sequential reads", 1, 1, 0, BLOCK, 1},
        {"random reads of whole blocks", 7, 2, 0, BLOCK, 0}, /* even blocks: none ends where
                                                               * another starts */
        {"random reads of parts of blocks", 7, 2, 10, 20, 0},
    };
    unsigned char out[BLOCK];
    size_t k;
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const uint64_t n = 38 / cases[k].spacing; /* reads; the step is prime to it */
        bcache_stats st, before_last = {0};
        bcache *c;
        uint64_t b, i;
        number_blocks(&s, 0);
        c = create_cache(&s, (bcache_config){.block_size = BLOCK, .num_sets = 8, .num_ways = 4,
                                             .policy = BCACHE_LRU,
                                             .mapping = BCACHE_CALLER_MAPPING,
                                             .readahead_max = 8 * BLOCK});
        bcache_set_size(c, 38 * BLOCK - 5);
        for (i = 0; i < n; i++) {
            uint64_t len = cases[k].len;
            b = i * cases[k].step % n * cases[k].spacing;
            if (b == 37 && len == BLOCK)
                len -= 5;
            if (i == n - 1)
                bcache_get_stats(c, &before_last);
            CHECK(bcache_read(c, out, len, b * BLOCK + cases[k].in) == 0 &&
                  out[0] == (unsigned char)b && out[len - 1] == (unsigned char)b);
        }
        bcache_get_stats(c, &st);
        if (cases[k].ahead)
            CHECK(st.read_calls <= 8 && st.readahead > 0 && atomic_load(&s.read_end) == 38 &&
                  st.read_calls == before_last.read_calls);
        else
            CHECK(st.readahead == 0 && st.read_calls == n && st.fills == n && st.misses == n);
        printf("readahead, %s: %llu reads, %llu read calls, %llu blocks read ahead\n",
               cases[k].reads, (unsigned long long)n, (unsigned long long)st.read_calls,
               (unsigned long long)st.readahead);
        bcache_destroy(c);
    }
}

/* A store per region of four: block b of region r reads as byte b + 16 r;
 * region_read_end[r] is one past the highest block of r read. */
#define REGION_BLOCKS ((UINT64_C(1) << 62) / BLOCK)
static atomic_ullong region_read_end[4]; /* 64-bit on 32-bit machines too */

static int region_read(void *ctx, uint64_t first, uint32_t count, void *buf)
{
    uint64_t r = first / REGION_BLOCKS, b = first % REGION_BLOCKS, k;
    (void)ctx;
    for (k = 0; k < count; k++)
        memset((unsigned char *)buf + k * BLOCK, (int)(b + k + 16 * r), BLOCK);
    if (b + count > atomic_load(&region_read_end[r]))
        atomic_store(&region_read_end[r], b + count);
    return 0;
}

static int region_write(void *ctx, uint64_t first, uint32_t count, const void *buf)
{
    (void)ctx, (void)first, (void)count, (void)buf;
    return 0;
}

/* Each region's readahead stops at the end of its own store, wherever the
 * others end, and never passes into the next region; a region whose size
 * is untold reads nothing ahead.  Sequential reads of a quarter block. */
static void test_readahead_per_region(void)
{
    static const struct { uint64_t size, start, end, read_end; } regions[] = {
        {38 * BLOCK - 5, 0, 38, 38}, /* as bcache_set_size tells */
        {10 * BLOCK, 0, 10, 10},
        {UINT64_MAX, REGION_BLOCKS - 3, REGION_BLOCKS, REGION_BLOCKS}, /* cut at its end */
        {0, 0, 6, 6},                /* untold: no readahead */
    };
    const bcache_backend backend = {NULL, region_read, region_write, NULL, NULL, NULL};
    const bcache_config config = {.block_size = BLOCK, .num_sets = 8, .num_ways = 4,
                                  .policy = BCACHE_LRU, .mapping = BCACHE_CALLER_MAPPING,
                                  .readahead_max = 8 * BLOCK, .regions = 4};
    unsigned char out[BLOCK / 4];
    bcache_stats before, after;
    uint32_t r;
    uint64_t at;
    int err;
    bcache *c = bcache_create(&config, &backend, &err);
    CHECK(c != NULL);
    if (!c)
        return;
    bcache_set_size(c, regions[0].size);
    for (r = 1; r < 4; r++)
        if (regions[r].size)
            bcache_set_region_size(c, r, regions[r].size);
    bcache_set_region_size(c, 4, BLOCK); /* no such region: ignored */
    for (r = 0; r < 4; r++) {
        uint64_t base = r * REGION_BLOCKS * BLOCK, end = regions[r].end * BLOCK;
        bcache_get_stats(c, &before);
        for (at = regions[r].start * BLOCK; at < end; at += sizeof out) {
            uint64_t len = end - at < sizeof out ? end - at : sizeof out;
            CHECK(bcache_read(c, out, len, base + at) == 0 &&
                  out[0] == (unsigned char)(at / BLOCK + 16 * r) && out[len - 1] == out[0]);
        }
        bcache_get_stats(c, &after);
        CHECK(atomic_load(&region_read_end[r]) == regions[r].read_end);
        CHECK(regions[r].size == 0 ? after.readahead == before.readahead
                                   : after.readahead > before.readahead);
        printf("readahead in region %u, a store of %llu bytes: read up to block %llu, "
               "%llu blocks ahead\n", r, (unsigned long long)regions[r].size,
               (unsigned long long)atomic_load(&region_read_end[r]),
               (unsigned long long)(after.readahead - before.readahead));
    }
    bcache_destroy(c);
}

/* Writing a block back is no use of it.  Per set: two blocks written, then
 * two hot blocks read again and again, then a flush, then two cold blocks
 * read: the written blocks are the least recently used, so the cold ones
 * take their buffers and the hot set still hits.  Had the flush been a
 * use, the hot blocks would have gone instead; reading the written blocks
 * after the flush shows that, as the second case. */
static void test_write_back_is_no_use(void)
{
    static struct store s;
    static const struct { const char *after_flush; int read_written; uint64_t refills; } cases[] = {
        {"nothing", 0, 0},
        {"the written blocks read", 1, 16},
    };
    static unsigned char in[16 * BLOCK], out[16 * BLOCK];
    size_t k;
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        /* 8 sets: each aligned window of 8 blocks has one block in every set */
        bcache *c = new_cache(&s, 8, 4, BCACHE_LRU);
        bcache_stats before, after;
        uint64_t b;
        int pass;
        memset(&s, 0, sizeof s);
        CHECK(bcache_write(c, in, 16 * BLOCK, 0, 0) == 0); /* blocks 0 .. 15, dirty */
        for (pass = 0; pass < 3; pass++)
            for (b = 16; b < 32; b++) /* the hot set */
                CHECK(bcache_read(c, out, BLOCK, b * BLOCK) == 0);
        CHECK(bcache_flush(c) == 0 && bcache_num_dirty(c) == 0);
        if (cases[k].read_written)
            CHECK(bcache_read(c, out, 16 * BLOCK, 0) == 0);
        for (b = 32; b < 48; b++) /* cold blocks */
            CHECK(bcache_read(c, out, BLOCK, b * BLOCK) == 0);
        bcache_get_stats(c, &before);
        for (b = 16; b < 32; b++)
            CHECK(bcache_read(c, out, BLOCK, b * BLOCK) == 0);
        bcache_get_stats(c, &after);
        if (after.fills - before.fills != cases[k].refills)
            fprintf(stderr, "after a flush and %s: %llu of 16 hot blocks filled again, not %llu\n",
                    cases[k].after_flush, (unsigned long long)(after.fills - before.fills),
                    (unsigned long long)cases[k].refills);
        CHECK(after.fills - before.fills == cases[k].refills);
        bcache_destroy(c);
    }
}

int main(void)
{
    static const struct threaded_case threaded[] = {
        {BCACHE_LRU, BCACHE_CALLER_MAPPING, 0, 0, 0},
        {BCACHE_MRU, BCACHE_CALLER_MAPPING, 0, 0, 0},
        {BCACHE_LRU, BCACHE_CALLER_MAPPING, 1, 0, 0},
        {BCACHE_MRU, BCACHE_DEFAULT_MAPPING, 1, 0, 0},
        {BCACHE_LRU, BCACHE_CALLER_MAPPING, 0, 25, 0},
        {BCACHE_MRU, BCACHE_DEFAULT_MAPPING, 1, 25, 0},
        {BCACHE_LRU, BCACHE_CALLER_MAPPING, 0, 0, 4},
        {BCACHE_LRU, BCACHE_CALLER_MAPPING, 1, 0, 3},
        {BCACHE_MRU, BCACHE_DEFAULT_MAPPING, 1, 25, 4},
    };
    size_t k;
    test_failed_writeback_keeps_block();
    test_failed_fill_drops_block();
    test_pinned_set_refuses();
    test_request_waits_for_other_threads_pin();
    test_pins_of_others_gone_refuse_at_once();
    test_flush_writes_each_dirty_block_once();
    test_unaligned_ranges_and_discard();
    test_ranges_at_the_end_of_the_byte_space();
    test_write_through_and_fua_reach_the_store();
    test_failed_store_flush_is_reported();
    test_discard_beside_pins_and_flushes();
    test_fill_run_without_slots_stays_in_client_buffer();
    test_write_back_without_slots_goes_block_by_block();
    test_bypassing_read_beside_write_back();
    test_dirty_in_until_written_back();
    test_runs_of_fills_and_write_backs();
    test_index_spreads_runs_and_strides();
    test_background_write_back();
    test_pool_flush_failures_stay_dirty();
    test_rewrite_during_write_back();
    test_fua_write_durable_beside_a_flush();
    test_write_back_run_ends_before_a_held_block();
    test_fua_and_write_through_in_runs();
    test_zero();
    test_long_zero_without_store_zero();
    test_zero_refused_after_its_first_call();
    test_zero_races_fills_and_write_backs();
    test_overlapping_bypasses_take_turns();
    test_scan_keeps_hot_set();
    test_readahead();
    test_readahead_per_region();
    test_read_outside_streams_keeps_blocks();
    test_write_back_is_no_use();
    for (k = 0; k < sizeof threaded / sizeof threaded[0]; k++)
        test_threads_share_blocks(threaded[k]);
    if (failures) {
        fprintf(stderr, "%d checks failed\n", atomic_load(&failures));
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
