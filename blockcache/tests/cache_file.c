/* SPDX-License-Identifier: MIT */
/*
 * The block cache engine with its blocks in a cache file: crashes cut at
 * thousands of moments, restarts, and files it must refuse.
 *
 * The cache file and the backing store live in RAM behind callbacks that
 * record every write and every sync in one log, in the order they took
 * effect, with each request of the client (begun, answered) among them.
 * A crash at log position p is rebuilt as a disk would leave it: every
 * write that a sync completed before p covered is there; each later one
 * is there whole, missing, or torn (any of its 8-byte pieces), at random;
 * the backing store is rebuilt the same way from its own flushes.  The
 * cache is reopened on that file over that store, which must succeed, and
 * every byte is read through it.  Each must hold the value the client's
 * model gives it at the last flush (or FUA request) answered before p, or
 * a value a later request wrote to it: never a value no request wrote
 * there, and never an older one.
 *
 *   blockcache_cache_file           a modest run: seconds
 *   blockcache_cache_file --large   more blocks, requests and crashes
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blockcache.h"
#include "check.h"
#include "checksum.h"

static uint64_t next_rand(uint64_t *state)
{
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

/* ---- The log: every write and sync of both disks, and the requests ---- */

enum event_kind { EV_WRITE, EV_SYNC_BEGIN, EV_SYNC_END, EV_OP_BEGIN, EV_OP_END };
enum { FILE_DISK, STORE_DISK };

struct event {
    unsigned char kind, disk;
    uint32_t len;
    uint64_t offset;
    size_t data;  /* EV_WRITE: where its bytes are in the log's data */
    size_t begin; /* EV_SYNC_END: its EV_SYNC_BEGIN's position; EV_OP_*: the request */
};

struct log {
    pthread_mutex_t lock;
    struct event *events;
    size_t n, cap;
    unsigned char *data;
    size_t used, data_cap;
};

static void *grow(void *p, size_t *cap, size_t need, size_t size)
{
    if (need <= *cap)
        return p;
    while (*cap < need)
        *cap = *cap ? *cap * 2 : 4096;
    p = realloc(p, *cap * size);
    if (!p) {
        fprintf(stderr, "out of memory for the log\n");
        exit(1);
    }
    return p;
}

/* Appends an event (the caller holds the lock); returns its position. */
static size_t log_event(struct log *log, struct event e, const void *bytes)
{
    log->events = grow(log->events, &log->cap, log->n + 1, sizeof *log->events);
    if (bytes) {
        log->data = grow(log->data, &log->data_cap, log->used + e.len, 1);
        memcpy(log->data + log->used, bytes, e.len);
        e.data = log->used;
        log->used += e.len;
    }
    log->events[log->n] = e;
    return log->n++;
}

static void log_request(struct log *log, enum event_kind kind, size_t op)
{
    pthread_mutex_lock(&log->lock);
    log_event(log, (struct event){(unsigned char)kind, 0, 0, 0, 0, op}, NULL);
    pthread_mutex_unlock(&log->lock);
}

/* ---- A disk in RAM: the cache file's bytes, or the backing store's ---- */

struct disk {
    unsigned char *bytes;
    uint64_t size;
    int which;           /* FILE_DISK or STORE_DISK */
    struct log *log;     /* NULL: not recorded */
    uint64_t full_from;  /* writes reaching this offset fail with ENOSPC (0: none) */
    int fail_syncs;      /* syncs fail with EIO, after ok_syncs more succeed */
    int ok_syncs;
    uint32_t block_size; /* STORE_DISK */
    pthread_mutex_t lock;
    void (*on_block_write)(struct disk *d); /* called before the next write of block_size
                                             * bytes, once, outside any lock */
    void *hook_ctx;
};

static int disk_read(void *ctx, void *buf, size_t n, uint64_t offset)
{
    struct disk *d = ctx;
    if (offset > d->size || n > d->size - offset)
        return EIO;
    pthread_mutex_lock(d->log ? &d->log->lock : &d->lock);
    memcpy(buf, d->bytes + offset, n);
    pthread_mutex_unlock(d->log ? &d->log->lock : &d->lock);
    return 0;
}

static int disk_write(void *ctx, const void *buf, size_t n, uint64_t offset)
{
    struct disk *d = ctx;
    if (offset > d->size || n > d->size - offset)
        return EIO;
    if (d->full_from && offset + n > d->full_from)
        return ENOSPC;
    if (d->on_block_write && n == d->block_size) {
        void (*hook)(struct disk *) = d->on_block_write;
        d->on_block_write = NULL;
        hook(d);
    }
    pthread_mutex_lock(d->log ? &d->log->lock : &d->lock);
    memcpy(d->bytes + offset, buf, n);
    if (d->log)
        log_event(d->log, (struct event){EV_WRITE, (unsigned char)d->which, (uint32_t)n, offset, 0, 0},
                  buf);
    pthread_mutex_unlock(d->log ? &d->log->lock : &d->lock);
    sched_yield();
    return 0;
}

static int disk_sync(void *ctx)
{
    struct disk *d = ctx;
    size_t begin;
    if (d->fail_syncs && d->ok_syncs-- <= 0)
        return EIO;
    if (!d->log)
        return 0;
    pthread_mutex_lock(&d->log->lock);
    begin = log_event(d->log, (struct event){EV_SYNC_BEGIN, (unsigned char)d->which, 0, 0, 0, 0}, NULL);
    pthread_mutex_unlock(&d->log->lock);
    sched_yield();
    pthread_mutex_lock(&d->log->lock);
    log_event(d->log, (struct event){EV_SYNC_END, (unsigned char)d->which, 0, 0, 0, begin}, NULL);
    pthread_mutex_unlock(&d->log->lock);
    return 0;
}

static int store_read(void *ctx, uint64_t first, uint32_t count, void *buf)
{
    struct disk *d = ctx;
    return disk_read(d, buf, (size_t)count * d->block_size, first * d->block_size);
}

static int store_write(void *ctx, uint64_t first, uint32_t count, const void *buf)
{
    struct disk *d = ctx;
    return disk_write(d, buf, (size_t)count * d->block_size, first * d->block_size);
}

static void disk_init(struct disk *d, uint64_t size, int which, struct log *log, uint32_t bs)
{
    memset(d, 0, sizeof *d);
    d->bytes = calloc(1, size);
    d->size = size;
    d->which = which;
    d->log = log;
    d->block_size = bs;
    pthread_mutex_init(&d->lock, NULL);
    if (!d->bytes) {
        fprintf(stderr, "out of memory for a disk\n");
        exit(1);
    }
}

static void disk_free(struct disk *d)
{
    free(d->bytes);
    pthread_mutex_destroy(&d->lock);
}

static bcache *open_cache(const bcache_config *config, struct disk *file, struct disk *store,
                          const char *identity, int reset, bcache_file_report *report, int *err)
{
    static bcache_file_io io;
    bcache_backend backend = {store, store_read, store_write, NULL, disk_sync, NULL};
    bcache_file f = {"cache.img", &io, identity, reset};
    io = (bcache_file_io){file, disk_read, disk_write, disk_sync, file->size};
    return bcache_create_on_file(config, &backend, &f, report, err);
}

/* ---- The client's requests, and what each byte may hold ---- */

enum op_kind { OP_WRITE, OP_WRITE_FUA, OP_ZERO, OP_READ, OP_FLUSH, OP_DISCARD };

struct op {
    enum op_kind kind;
    uint64_t offset, len;
    int fua; /* a durable point: answered once every earlier request is durable */
};

/* The byte a write request `op` puts at byte `at`: distinct per request. */
static unsigned char value_of(size_t op, uint64_t at)
{
    uint64_t z = (uint64_t)op * 0x9E3779B97F4A7C15ULL + at * 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 31;
    return (unsigned char)(z * 0x94D049BB133111EBULL >> 56);
}

static int writes_bytes(enum op_kind kind)
{
    return kind == OP_WRITE || kind == OP_WRITE_FUA || kind == OP_ZERO;
}

static int is_durable_point(const struct op *op)
{
    return op->kind == OP_FLUSH || op->fua;
}

/* What a run of requests leaves: the model after each durable point is
 * built as the crashes need it. */
struct run {
    bcache_config config;
    uint64_t size;        /* the backing store's bytes */
    struct op *ops;
    size_t n_ops;
    size_t *op_end;       /* per request: the log position of its answer (SIZE_MAX: none) */
    size_t *op_begin;
    unsigned char *initial_store;
    struct log log;
};

/* Applies request i to a model (bytes, and `wild` where a discard left any value). */
static void apply_op(const struct run *r, size_t i, unsigned char *model, unsigned char *wild)
{
    const struct op *op = &r->ops[i];
    uint64_t b;
    if (writes_bytes(op->kind)) {
        for (b = op->offset; b < op->offset + op->len; b++) {
            model[b] = op->kind == OP_ZERO ? 0 : value_of(i, b);
            wild[b] = 0;
        }
    } else if (op->kind == OP_DISCARD) {
        memset(wild + op->offset, 1, op->len);
    }
}

/* A request of the random workload: mostly writes and reads of 1 byte to
 * 4 blocks, anywhere, some aligned; flushes, FUA writes, zeroes and
 * discards among them; longer writes and reads now and then, to bypass. */
static struct op random_op(uint64_t *rng, uint64_t size, uint32_t bs)
{
    struct op op;
    uint64_t r = next_rand(rng), pick = r % 100;
    op.kind = pick < 40 ? OP_WRITE : pick < 45 ? OP_WRITE_FUA : pick < 50 ? OP_ZERO
            : pick < 80 ? OP_READ : pick < 93 ? OP_FLUSH : OP_DISCARD;
    r = next_rand(rng);
    op.len = r % 8 == 0 ? 8 * bs + r % (8 * bs) : 1 + r % (4 * bs);
    if ((r >> 8) % 2)
        op.len = (op.len + bs - 1) / bs * bs;
    if (op.len > size)
        op.len = size;
    op.offset = next_rand(rng) % (size - op.len + 1);
    if ((r >> 9) % 2)
        op.offset -= op.offset % bs;
    op.fua = op.kind == OP_WRITE_FUA || (op.kind == OP_ZERO && (r >> 10) % 3 == 0);
    return op;
}

/* Runs request i through the cache, checking what a read returns against
 * the model (no crash yet: exact, but for discarded bytes). */
static void run_op(struct run *r, bcache *c, size_t i, unsigned char *model, unsigned char *wild,
                   unsigned char *buf)
{
    const struct op *op = &r->ops[i];
    uint32_t bs = r->config.block_size;
    uint64_t b;
    int err = 0;
    log_request(&r->log, EV_OP_BEGIN, i);
    switch (op->kind) {
    case OP_WRITE:
    case OP_WRITE_FUA:
        for (b = 0; b < op->len; b++)
            buf[b] = value_of(i, op->offset + b);
        err = bcache_write(c, buf, op->len, op->offset, op->kind == OP_WRITE_FUA ? BCACHE_FUA : 0);
        break;
    case OP_ZERO:
        err = bcache_zero(c, op->len, op->offset, op->fua ? BCACHE_FUA : 0);
        break;
    case OP_READ:
        err = bcache_read(c, buf, op->len, op->offset);
        for (b = 0; err == 0 && b < op->len; b++)
            if (!wild[op->offset + b] && buf[b] != model[op->offset + b]) {
                fprintf(stderr, "request %zu: byte %llu reads %u, not %u\n", i,
                        (unsigned long long)(op->offset + b), buf[b], model[op->offset + b]);
                failures++;
                break;
            }
        break;
    case OP_FLUSH:
        err = bcache_flush(c);
        break;
    case OP_DISCARD:
        bcache_discard(c, (op->offset + bs - 1) / bs,
                       (op->offset + op->len) / bs > (op->offset + bs - 1) / bs
                           ? (op->offset + op->len) / bs - (op->offset + bs - 1) / bs : 0);
        break;
    }
    CHECK(err == 0);
    log_request(&r->log, EV_OP_END, i);
    if (op->kind == OP_DISCARD) /* only whole blocks are discarded */
        r->ops[i] = (struct op){OP_DISCARD, (op->offset + bs - 1) / bs * bs,
                                (op->offset + op->len) / bs * bs > (op->offset + bs - 1) / bs * bs
                                    ? (op->offset + op->len) / bs * bs - (op->offset + bs - 1) / bs * bs
                                    : 0, 0};
    apply_op(r, i, model, wild);
}

/* ---- Crashes ---- */

/* Writes of one disk up to log position p, as a crash leaves them. */
static void rebuild(const struct log *log, size_t p, int which, const unsigned char *initial,
                    unsigned char *out, uint64_t size, uint64_t *rng)
{
    size_t k, durable = 0;
    memcpy(out, initial, size);
    for (k = 0; k < p; k++) {
        const struct event *e = &log->events[k];
        if (e->kind == EV_SYNC_END && e->disk == which && e->begin > durable)
            durable = e->begin; /* writes before its beginning are durable */
    }
    for (k = 0; k < p; k++) {
        const struct event *e = &log->events[k];
        const unsigned char *bytes = log->data + e->data;
        uint64_t r, piece;
        if (e->kind != EV_WRITE || e->disk != which)
            continue;
        r = k < durable ? 0 : next_rand(rng) % 3;
        if (r == 0) {
            memcpy(out + e->offset, bytes, e->len);
        } else if (r == 2) { /* torn: some 8-byte pieces */
            uint64_t mask = next_rand(rng);
            for (piece = 0; piece * 8 < e->len; piece++)
                if (mask >> (piece % 64) & 1 || next_rand(rng) % 2)
                    memcpy(out + e->offset + piece * 8, bytes + piece * 8,
                           e->len - piece * 8 < 8 ? e->len - piece * 8 : 8);
        }
    }
}

static int cmp_size(const void *a, const void *b)
{
    size_t x = *(const size_t *)a, y = *(const size_t *)b;
    return x < y ? -1 : x > y;
}

/* The model at a crash: the requests up to the last durable point answered
 * before p are in `model`; *later is the first request after it. */
struct crash_model {
    unsigned char *model, *wild;
    size_t applied; /* requests applied to model */
};

/* The requests that changed byte b, begun before log position p. */
static void print_history(const struct run *r, uint64_t b, size_t p)
{
    static const char *names[] = {"write", "write+FUA", "zero", "read", "flush", "discard"};
    size_t i;
    for (i = 0; i < r->n_ops && r->op_begin[i] < p; i++) {
        const struct op *op = &r->ops[i];
        if (op->kind == OP_FLUSH || (b >= op->offset && b < op->offset + op->len && op->kind != OP_READ))
            fprintf(stderr, "  request %zu %s%s [%llu, %llu) log %zu..%zu value %u\n", i,
                    names[op->kind], op->fua ? " (FUA)" : "", (unsigned long long)op->offset,
                    (unsigned long long)(op->offset + op->len), r->op_begin[i], r->op_end[i],
                    op->kind == OP_ZERO ? 0 : value_of(i, b));
    }
}

/* Checks what the reopened cache reads against the model at position p. */
static int check_crash_reads(const struct run *r, size_t p, const struct crash_model *m,
                             size_t later, const unsigned char *got)
{
    uint64_t b;
    size_t i;
    for (b = 0; b < r->size; b++) {
        int ok = m->wild[b] || got[b] == m->model[b];
        for (i = later; !ok && i < r->n_ops && r->op_begin[i] < p; i++) {
            const struct op *op = &r->ops[i];
            if (b < op->offset || b >= op->offset + op->len)
                continue;
            ok = op->kind == OP_DISCARD ||
                 (writes_bytes(op->kind) &&
                  got[b] == (op->kind == OP_ZERO ? 0 : value_of(i, b)));
        }
        if (!ok) {
            fprintf(stderr, "crash at %zu (durable up to request %zu): byte %llu reads %u, "
                    "model %u (initially %u); its requests:\n", p, later, (unsigned long long)b,
                    got[b], m->model[b], r->initial_store[b]);
            print_history(r, b, p);
            return 0;
        }
    }
    return 1;
}

/* Crashes rebuilt at each position, each with its own drops and tears. */
#define REBUILDS 3

/* n_cuts crash positions, sorted: half anywhere, half just before a sync
 * of the cache file ends, when the most of its writes are in doubt. */
static size_t *crash_positions(const struct log *log, size_t n_cuts, uint64_t *rng)
{
    size_t *cuts = malloc(n_cuts * sizeof *cuts), *sync_ends = malloc(log->n * sizeof *sync_ends);
    size_t k, n_ends = 0;
    for (k = 0; k < log->n; k++)
        if (log->events[k].kind == EV_SYNC_END && log->events[k].disk == FILE_DISK)
            sync_ends[n_ends++] = k;
    for (k = 0; k < n_cuts; k++)
        cuts[k] = k % 2 && n_ends ? sync_ends[next_rand(rng) % n_ends]
                                  : (size_t)(next_rand(rng) % (log->n + 1));
    qsort(cuts, n_cuts, sizeof *cuts, cmp_size);
    free(sync_ends);
    return cuts;
}

/* Reopens the cache at n_cuts positions of the run's log, each rebuilt
 * REBUILDS times, and checks every byte; returns how many reopened cleanly.  The
 * checks read one block at a time through a cache with no stream cutoff,
 * so that restored blocks, clean ones too, are read from the file. */
static size_t crash_everywhere(struct run *r, size_t n_cuts, uint64_t seed)
{
    uint64_t file_size = bcache_file_bytes(&r->config), rng = seed | 1, b;
    size_t *cuts = crash_positions(&r->log, n_cuts, &rng), k, durable_op = 0, fine = 0;
    bcache_config config = r->config;
    unsigned char *zero_file = calloc(1, file_size), *got = malloc(r->size);
    struct crash_model m = {malloc(r->size), calloc(1, r->size), 0};
    struct disk file, store;
    disk_init(&file, file_size, FILE_DISK, NULL, 0);
    disk_init(&store, r->size, STORE_DISK, NULL, r->config.block_size);
    memcpy(m.model, r->initial_store, r->size);
    config.sequential_cutoff = 0;
    config.readahead_max = 0;
    for (k = 0; k < REBUILDS * n_cuts && fine == k; k++) {
        size_t p = cuts[k / REBUILDS], i;
        bcache_file_report report;
        bcache *c;
        int err;
        /* The last durable point answered before p, and the model up to it. */
        for (i = 0; i < r->n_ops && r->op_end[i] < p; i++)
            if (is_durable_point(&r->ops[i]))
                durable_op = i + 1;
        for (; m.applied < durable_op; m.applied++)
            apply_op(r, m.applied, m.model, m.wild);
        rebuild(&r->log, p, FILE_DISK, zero_file, file.bytes, file_size, &rng);
        rebuild(&r->log, p, STORE_DISK, r->initial_store, store.bytes, r->size, &rng);
        c = open_cache(&config, &file, &store, "crash", 0, &report, &err);
        if (!c) {
            fprintf(stderr, "crash at %zu of %zu: reopening failed: %s (%s)\n", p, r->log.n,
                    strerror(err), report.refused);
            break;
        }
        for (b = 0; b < r->size; b += config.block_size)
            CHECK(bcache_read(c, got + b, config.block_size, b) == 0);
        if (check_crash_reads(r, p, &m, durable_op, got))
            fine++;
        bcache_destroy(c);
    }
    disk_free(&file);
    disk_free(&store);
    free(cuts);
    free(zero_file);
    free(got);
    free(m.model);
    free(m.wild);
    return fine;
}

/* One recorded run of n_ops random requests, then n_cuts crashes. */
static void test_crashes(bcache_config config, uint64_t blocks, size_t n_ops, size_t n_cuts,
                         uint64_t seed)
{
    struct run r;
    struct disk file, store;
    bcache_file_report report;
    unsigned char *model, *wild, *buf;
    uint64_t rng = seed * 2 + 1, b;
    size_t i, fine;
    bcache *c;
    int err;
    memset(&r, 0, sizeof r);
    r.config = config;
    r.size = blocks * config.block_size;
    r.n_ops = n_ops;
    r.ops = malloc(n_ops * sizeof *r.ops);
    r.op_end = malloc(n_ops * sizeof *r.op_end);
    r.op_begin = malloc(n_ops * sizeof *r.op_begin);
    r.initial_store = malloc(r.size);
    model = malloc(r.size);
    wild = calloc(1, r.size);
    buf = malloc(16 * (size_t)config.block_size);
    pthread_mutex_init(&r.log.lock, NULL);
    for (b = 0; b < r.size; b++)
        r.initial_store[b] = (unsigned char)next_rand(&rng);
    memcpy(model, r.initial_store, r.size);
    disk_init(&file, bcache_file_bytes(&config), FILE_DISK, &r.log, 0);
    disk_init(&store, r.size, STORE_DISK, &r.log, config.block_size);
    memcpy(store.bytes, r.initial_store, r.size);
    c = open_cache(&config, &file, &store, "crash", 0, &report, &err);
    CHECK(c != NULL && report.created);
    bcache_set_size(c, r.size);
    for (i = 0; c && i < n_ops; i++) {
        r.ops[i] = random_op(&rng, r.size, config.block_size);
        run_op(&r, c, i, model, wild, buf);
    }
    /* Answer positions, for the crashes. */
    for (i = 0; i < n_ops; i++)
        r.op_end[i] = r.op_begin[i] = SIZE_MAX;
    for (i = 0; i < r.log.n; i++) {
        const struct event *e = &r.log.events[i];
        if (e->kind == EV_OP_END)
            r.op_end[e->begin] = i;
        else if (e->kind == EV_OP_BEGIN)
            r.op_begin[e->begin] = i;
    }
    {
        bcache_stats st;
        bcache_get_stats(c, &st);
        printf("crashes, %u sets x %u ways of %u bytes over %llu blocks: %zu requests, "
               "%zu writes and syncs logged, %llu file syncs, %llu entries, %llu write-backs\n",
               config.num_sets, config.num_ways, config.block_size, (unsigned long long)blocks,
               n_ops, r.log.n, (unsigned long long)st.file_syncs,
               (unsigned long long)st.entries_written, (unsigned long long)st.writebacks);
    }
    bcache_destroy(c);
    fine = crash_everywhere(&r, n_cuts, seed);
    printf("  %zu of %zu crashes (%zu positions) reopened, every byte acknowledged as durable "
           "read back\n", fine, REBUILDS * n_cuts, n_cuts);
    CHECK(fine == REBUILDS * n_cuts);
    disk_free(&file);
    disk_free(&store);
    free(r.ops);
    free(r.op_end);
    free(r.op_begin);
    free(r.initial_store);
    free(r.log.events);
    free(r.log.data);
    free(model);
    free(wild);
    free(buf);
    pthread_mutex_destroy(&r.log.lock);
}

/* ---- Scenarios ---- */

static const bcache_config one_way = {.block_size = 512, .num_sets = 1, .num_ways = 1,
                                      .policy = BCACHE_LRU, .mapping = BCACHE_CALLER_MAPPING};

/* Two disks of 8 blocks, the store's bytes at random, the file blank. */
static void new_disks(struct disk *file, struct disk *store, const bcache_config *config,
                      struct log *log)
{
    uint64_t rng = 77, b;
    disk_init(file, bcache_file_bytes(config), FILE_DISK, log, config->block_size);
    disk_init(store, 8 * (uint64_t)config->block_size, STORE_DISK, log, config->block_size);
    for (b = 0; b < store->size; b++)
        store->bytes[b] = (unsigned char)next_rand(&rng);
}

struct flush_hook {
    bcache *cache;
    size_t at; /* the log position of the write the hook ran before */
};

static void *flush_in_thread(void *arg)
{
    CHECK(bcache_flush(arg) == 0);
    return NULL;
}

/* Runs a whole flush on another thread before the write goes on. */
static void flush_now(struct disk *d)
{
    struct flush_hook *h = d->hook_ctx;
    pthread_t t;
    pthread_create(&t, NULL, flush_in_thread, h->cache);
    pthread_join(t, NULL);
    h->at = d->log->n;
}

/*
 * A flush runs on another thread while a request writes a whole block of
 * 0xB2 into block 1, before the bytes land, and the cache crashes (each
 * crash rebuilt REBUILDS times, unsynced writes dropped, kept or torn):
 *   - the buffer held another block (block 0, checksummed clean), and the
 *     crash comes before the new bytes land: the slot still holds block
 *     0's bytes, which must not be restored as block 1's;
 *   - block 1's entry says DIRTY already, and the crash comes after one
 *     more flush, which must make the new bytes durable (the flush beside
 *     the write could not).
 */
static void test_flush_while_a_block_is_written(void)
{
    static const int rewrites[] = {0, 1};
    size_t k, r;
    for (k = 0; k < sizeof rewrites / sizeof rewrites[0]; k++) {
        struct log log;
        struct disk file, store, crashed;
        struct flush_hook hook;
        bcache_file_report report;
        unsigned char block[512], expected[512], got[512];
        uint64_t rng = 5;
        size_t crash_at;
        bcache *c;
        int err;
        memset(&log, 0, sizeof log);
        pthread_mutex_init(&log.lock, NULL);
        new_disks(&file, &store, &one_way, &log);
        memcpy(expected, store.bytes + 512, 512);
        c = open_cache(&one_way, &file, &store, "scenario", 0, &report, &err);
        memset(block, 0xB1, sizeof block);
        if (rewrites[k]) /* block 1: DIRTY in the file */
            CHECK(bcache_write(c, block, 512, 512, 0) == 0 && bcache_flush(c) == 0);
        else /* block 0: CLEAN */
            CHECK(bcache_read(c, block, 512, 0) == 0 && bcache_flush(c) == 0);
        hook.cache = c;
        file.hook_ctx = &hook;
        file.on_block_write = flush_now;
        memset(block, 0xB2, sizeof block);
        CHECK(bcache_write(c, block, 512, 512, 0) == 0);
        crash_at = hook.at;
        if (rewrites[k]) {
            CHECK(bcache_flush(c) == 0);
            pthread_mutex_lock(&log.lock);
            crash_at = log.n;
            pthread_mutex_unlock(&log.lock);
            memcpy(expected, block, 512);
        }
        bcache_destroy(c);
        for (r = 0; r < REBUILDS; r++) {
            disk_init(&crashed, file.size, FILE_DISK, NULL, 512);
            rebuild(&log, crash_at, FILE_DISK, crashed.bytes, crashed.bytes, file.size, &rng);
            c = open_cache(&one_way, &crashed, &store, "scenario", 0, &report, &err);
            CHECK(c != NULL && bcache_read(c, got, 512, 512) == 0);
            CHECK(memcmp(got, expected, 512) == 0);
            bcache_destroy(c);
            disk_free(&crashed);
        }
        disk_free(&file);
        disk_free(&store);
        free(log.events);
        free(log.data);
        pthread_mutex_destroy(&log.lock);
    }
}

/*
 * A clean close and a restart: every block comes back, clean and dirty,
 * and is read without the store; a flush made the writes durable in the
 * file and wrote nothing to the store; bcache_write_back then does, and a
 * file left open (a crash) is checked on the next start.  The store's
 * size, recorded once, must be the same on every start.
 */
static void test_restart(void)
{
    bcache_config config = {.block_size = 512, .num_sets = 4, .num_ways = 2,
                            .policy = BCACHE_LRU, .mapping = BCACHE_CALLER_MAPPING};
    struct disk file, store;
    bcache_file_report report;
    bcache_stats st;
    unsigned char in[512], out[1024]; /* out: a read of two blocks */
    char why[200];
    bcache *c;
    int err, k;
    new_disks(&file, &store, &config, NULL);
    c = open_cache(&config, &file, &store, "restart", 0, &report, &err);
    CHECK(c && report.created && !report.recovered);
    CHECK(bcache_file_check_size(c, store.size, why, sizeof why) == 0);
    for (k = 0; k < 3; k++) { /* blocks 0 .. 2 dirty, 4 and 5 clean */
        memset(in, 0x40 + k, sizeof in);
        CHECK(bcache_write(c, in, 512, (uint64_t)k * 512, 0) == 0);
    }
    CHECK(bcache_read(c, out, 1024, 4 * 512) == 0 && bcache_flush(c) == 0);
    bcache_get_stats(c, &st);
    CHECK(st.write_calls == 0 && st.file_syncs > 0);
    bcache_destroy(c);
    c = open_cache(&config, &file, &store, "restart", 0, &report, &err);
    CHECK(c && !report.created && !report.recovered && report.dirty == 3 && report.clean == 2);
    CHECK(bcache_file_check_size(c, store.size + 512, why, sizeof why) == EINVAL &&
          strstr(why, "store of 4096 bytes; this one has 4608"));
    CHECK(bcache_file_check_size(c, store.size, why, sizeof why) == 0);
    for (k = 0; k < 6; k++)
        CHECK(k == 3 || bcache_read(c, out, 512, (uint64_t)k * 512) == 0);
    CHECK(out[0] == store.bytes[5 * 512]);
    bcache_get_stats(c, &st);
    CHECK(st.read_calls == 0 && st.hits == 5 && bcache_num_dirty(c) == 3);
    CHECK(bcache_write_back(c) == 0 && bcache_num_dirty(c) == 0);
    CHECK(store.bytes[0] == 0x40 && store.bytes[2 * 512 + 511] == 0x42);
    memset(in, 0x77, sizeof in);
    CHECK(bcache_write(c, in, 512, 6 * 512, BCACHE_FUA) == 0); /* durable in the file alone */
    CHECK(store.bytes[6 * 512] != 0x77);
    /* A crash: the file is not closed; the next start checks it. */
    {
        struct disk copy;
        disk_init(&copy, file.size, FILE_DISK, NULL, 512);
        memcpy(copy.bytes, file.bytes, file.size);
        bcache_destroy(c);
        c = open_cache(&config, &copy, &store, "restart", 0, &report, &err);
        CHECK(c && report.recovered && report.dirty == 1 && bcache_read(c, out, 512, 6 * 512) == 0 &&
              out[0] == 0x77);
        bcache_destroy(c);
        disk_free(&copy);
    }
    disk_free(&file);
    disk_free(&store);
}

/* Ways to spoil a cache file. */
static void spoil_nothing(struct disk *d) { (void)d; }

static void spoil_garbage(struct disk *d)
{
    uint64_t rng = 3, b;
    for (b = 0; b < d->size; b++)
        d->bytes[b] = (unsigned char)next_rand(&rng);
}
static void spoil_truncate(struct disk *d) { d->size -= 512; }

static void spoil_version(struct disk *d) /* version 2, each header copy whole */
{
    unsigned k, i;
    for (k = 0; k < 2; k++) {
        unsigned char *p = d->bytes + k * 4096;
        uint32_t bytes = (uint32_t)p[20] | (uint32_t)p[21] << 8, crc;
        p[16] = 2;
        crc = bcache_crc32c(0, p, bytes - 4);
        for (i = 0; i < 4; i++)
            p[bytes - 4 + i] = (unsigned char)(crc >> (8 * i));
    }
}

static void spoil_entry(struct disk *d) /* both copies of an unused slot's entry */
{
    unsigned char *slot = d->bytes + 8192, zero[64] = {0};
    while (memcmp(slot, zero, 64) != 0)
        slot += 64;
    slot[3] ^= 0x55;
    slot[32 + 3] ^= 0x55;
}

/*
 * A file holding one dirty block, spoilt, opened with another geometry or
 * identity: refused with a message naming the difference, nothing written
 * to it; with reset, formatted, and the dirty block counted when the file
 * could still be read as a cache of this geometry.
 */
static void test_bad_files(void)
{
    static const struct {
        const char *name;
        void (*spoil)(struct disk *);
        uint32_t block_size, ways;
        const char *identity;
        const char *says;
        uint64_t thrown_away;
    } cases[] = {
        {"another block size", spoil_nothing, 1024, 2, "same", "blocks of 512 bytes, not 1024", 1},
        {"another geometry", spoil_nothing, 512, 4, "same", "(4 sets x 2 ways), not 16", 1},
        {"another backing store", spoil_nothing, 512, 2, "other",
         "identity is 'same', this one's 'other'", 1},
        {"garbage", spoil_garbage, 512, 2, "same", "is not a tovrick cache file", 0},
        {"truncated", spoil_truncate, 512, 2, "same", "is truncated: 15872 bytes, its layout "
         "needs 16384", 1},
        {"another format version", spoil_version, 512, 2, "same",
         "has format version 2; this cache reads 1", 0},
        {"a damaged entry", spoil_entry, 512, 2, "same", "entry are damaged", 1},
    };
    size_t k;
    for (k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        bcache_config config = {.block_size = 512, .num_sets = 4, .num_ways = 2,
                                .policy = BCACHE_LRU, .mapping = BCACHE_CALLER_MAPPING};
        struct disk file, store;
        bcache_file_report report;
        unsigned char in[512], *kept;
        bcache *c;
        int err = 0;
        new_disks(&file, &store, &config, NULL);
        c = open_cache(&config, &file, &store, "same", 0, &report, &err);
        memset(in, 0x5A, sizeof in);
        CHECK(c && bcache_write(c, in, 512, 0, BCACHE_FUA) == 0);
        bcache_destroy(c);
        cases[k].spoil(&file);
        kept = malloc(file.size);
        memcpy(kept, file.bytes, file.size);
        config.block_size = cases[k].block_size;
        config.num_ways = cases[k].ways;
        c = open_cache(&config, &file, &store, cases[k].identity, 0, &report, &err);
        if (c || err != EINVAL || !strstr(report.refused, cases[k].says)) {
            fprintf(stderr, "%s: %s, error %d, '%s'\n", cases[k].name, c ? "accepted" : "refused",
                    err, report.refused);
            failures++;
        }
        printf("refused, %s: %s\n", cases[k].name, report.refused);
        CHECK(memcmp(kept, file.bytes, file.size) == 0); /* nothing written to it */
        bcache_destroy(c);
        c = open_cache(&config, &file, &store, cases[k].identity, 1, &report, &err);
        if (!c || !report.created || report.thrown_away != cases[k].thrown_away) {
            fprintf(stderr, "%s: reset threw away %llu dirty blocks, not %llu\n", cases[k].name,
                    (unsigned long long)report.thrown_away,
                    (unsigned long long)cases[k].thrown_away);
            failures++;
        }
        bcache_destroy(c);
        free(kept);
        disk_free(&file);
        disk_free(&store);
    }
}

/*
 * The disk fills up: a write the file cannot take fails with ENOSPC and
 * is not acknowledged; what was flushed before reads back, a read of a
 * block the file cannot cache is still served, and once there is room the
 * cache goes on.  A failed sync fails that flush and every later one.
 */
static void test_full_disk_and_failed_sync(void)
{
    bcache_config config = {.block_size = 512, .num_sets = 4, .num_ways = 2,
                            .policy = BCACHE_LRU, .mapping = BCACHE_CALLER_MAPPING};
    struct disk file, store;
    bcache_file_report report;
    unsigned char in[512], out[512];
    bcache *c;
    int err;
    new_disks(&file, &store, &config, NULL);
    c = open_cache(&config, &file, &store, "full", 0, &report, &err);
    memset(in, 0x31, sizeof in);
    CHECK(bcache_write(c, in, 512, 0, 0) == 0 && bcache_flush(c) == 0);
    file.full_from = 8192 + 1; /* past the header: entries and blocks find no room */
    memset(in, 0x32, sizeof in);
    CHECK(bcache_write(c, in, 512, 3 * 512, 0) == ENOSPC);
    CHECK(bcache_read(c, out, 512, 5 * 512) == 0 && out[7] == store.bytes[5 * 512 + 7]);
    file.full_from = 0;
    CHECK(bcache_read(c, out, 512, 0) == 0 && out[0] == 0x31);
    CHECK(bcache_read(c, out, 512, 3 * 512) == 0 && out[0] == store.bytes[3 * 512]);
    CHECK(bcache_write(c, in, 512, 3 * 512, 0) == 0 && bcache_flush(c) == 0);
    file.fail_syncs = 1;
    CHECK(bcache_write(c, in, 512, 4 * 512, 0) == 0 && bcache_flush(c) == EIO);
    file.fail_syncs = 0;
    CHECK(bcache_flush(c) == EIO); /* what reached the file is unknown since */
    bcache_destroy(c);
    disk_free(&file);
    disk_free(&store);
}

/*
 * A commit writes block 1's DIRTY entry and its sync fails, so the entry
 * may be on the disk: the buffer must keep block 1 even once written
 * back, or block 2 would take its slot and a crash then restore block 1
 * from block 2's bytes.  The crash here keeps every write.
 */
static void test_failed_sync_keeps_the_dirty_block(void)
{
    struct disk file, store, crashed;
    bcache_file_report report;
    unsigned char in[512], out[512];
    bcache *c;
    int err;
    new_disks(&file, &store, &one_way, NULL);
    c = open_cache(&one_way, &file, &store, "scenario", 0, &report, &err);
    memset(in, 0xB1, sizeof in);
    CHECK(bcache_write(c, in, 512, 512, 0) == 0);
    file.fail_syncs = 1;
    file.ok_syncs = 1; /* the data's sync; the entries' fails */
    CHECK(bcache_flush(c) == EIO);
    bcache_read(c, out, 512, 2 * 512); /* block 2 wants block 1's buffer */
    disk_init(&crashed, file.size, FILE_DISK, NULL, 512);
    memcpy(crashed.bytes, file.bytes, file.size);
    bcache_destroy(c);
    c = open_cache(&one_way, &crashed, &store, "scenario", 0, &report, &err);
    CHECK(c != NULL && bcache_read(c, out, 512, 512) == 0 && memcmp(out, in, 512) == 0);
    bcache_destroy(c);
    disk_free(&crashed);
    disk_free(&file);
    disk_free(&store);
}

/* The file's checksum is CRC-32C, whichever way the processor computes
 * it: a file made on one machine must open on another.  Its check value,
 * and a sum continued piece by piece. */
static void test_checksum_is_crc32c(void)
{
    CHECK(bcache_crc32c(0, "123456789", 9) == 0xE3069283u);
    CHECK(bcache_crc32c(bcache_crc32c(0, "1234", 4), "56789", 5) == 0xE3069283u);
}

int main(int argc, char **argv)
{
    int large = argc > 1 && strcmp(argv[1], "--large") == 0;
    bcache_config small = {.block_size = 512, .num_sets = 4, .num_ways = 4, .policy = BCACHE_LRU,
                           .mapping = BCACHE_CALLER_MAPPING, .dirty_high = 50,
                           .sequential_cutoff = 8 * 512, .readahead_max = 4 * 512,
                           .writeback_jobs = 2};
    bcache_config big = small;
    big.num_sets = 32;
    big.num_ways = 8;
    big.writeback_jobs = 4;
    test_checksum_is_crc32c();
    test_flush_while_a_block_is_written();
    test_restart();
    test_bad_files();
    test_full_disk_and_failed_sync();
    test_failed_sync_keeps_the_dirty_block();
    if (large) {
        test_crashes(small, 96, 20000, 10000, 11);
        test_crashes(big, 1024, 50000, 5000, 12);
    } else {
        test_crashes(small, 96, 2000, 2000, 1);
        test_crashes(big, 512, 3000, 800, 2);
    }
    if (failures) {
        fprintf(stderr, "%d checks failed\n", atomic_load(&failures));
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
