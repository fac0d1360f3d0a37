/* SPDX-License-Identifier: MIT */
/*
 * internal.h - what the engine's units share: the buffer record, the cache
 * record and the rules that guard them, stated once here.
 *
 * The units, each using only those above it in this list (no two take
 * names from each other):
 *   buffer.c     the mutex and its checks, the buffer states and every
 *                transition between them, staging slots, range walks
 *   backend.c    every call into the backing store, each counted there
 *   stream.c     the scan policy: streams, the route of each request
 *                (through the cache, past it, or reading ahead), which
 *                blocks are transient and which buffer makes way
 *   writeback.c  writing dirty blocks back: runs, the pool of write-back
 *                threads, flush, write-back of a request's range, the
 *                background thread
 *   blockcache.c the requests: read, write, zero, discard, pin
 *   create.c     the index's callbacks, configuration, creation and
 *                destruction, statistics
 */
#ifndef BLOCKCACHE_INTERNAL_H
#define BLOCKCACHE_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "blockcache.h"
#include "tovrick.h"

/*
 * Locking rules (they hold in every unit; a BLOCKCACHE_CHECKS build checks
 * each one named "checked"):
 *   - `mutex` guards the index (every tovrick_* call), every field of every
 *     struct buffer but `data`'s bytes, and the fields of struct bcache
 *     marked "mutex".  It is never held across a backend callback (checked
 *     in backend.c), a copy of block data or a sleep other than a wait on
 *     one of the cache's conditions.
 *   - `flush_mutex` lets one flush sweep, background round, zero or large
 *     discard run at a time and guards the fields marked "flush_mutex".
 *     It is held across their backend calls, taken before `mutex` and
 *     never while holding it (checked).  Reads and writes never take it.
 *   - A lock reference (tovrick_lock_tag) keeps a buffer's block in it: the
 *     index never takes a locked tag over or removes it.  A buffer's
 *     refcount is exactly pins + (busy != IDLE) + listed + flight (checked
 *     at every transition).
 *   - `busy` gives one thread the buffer's bytes: only the busy owner reads
 *     or writes `data`, outside the mutex, until it makes it IDLE again
 *     (checked where the bytes are reached: bcache_data).  A run handed to
 *     the write-back pool changes owner: the worker that takes it.
 *   - Sleeping: a thread sleeps on `idle` (releasing the mutex) only while
 *     it holds no busy buffer, so every sleep ends when threads that never
 *     sleep finish their I/O.  Runs in the pool belong to its workers,
 *     which never sleep holding them.  One exception: a zero holds busy
 *     every cached buffer of its claimed range while it waits for the next
 *     one; claims never overlap and no one else sleeps holding a busy
 *     buffer, so no cycle forms.  A request holding a run never sleeps: a
 *     block it cannot take at once ends the run.
 *   - Claims (`claims`): while a range is claimed (a bypassing write, a
 *     zero) no block of it is newly cached (checked where a block is
 *     given a buffer); a request that would cache one sleeps until the
 *     claim ends.  Claims never overlap (checked).
 *   - `idle` is broadcast whenever a buffer becomes IDLE, loses a lock
 *     reference, or a claim ends.  A sleep for pins, which only their host
 *     can drop, is bounded in time (BCACHE_PIN_WAIT_MS).
 *
 * States of a buffer in use (a free tag holds nothing; the columns are
 * checked at every transition):
 *
 *   | state        | dirty | busy    | listed | flight | transient | data                   |
 *   |--------------|-------|---------|--------|--------|-----------|------------------------|
 *   | clean        | 0     | IDLE    | 0      | 0      | 0/1       | equals the store's     |
 *   | dirty        | 1     | IDLE    | 0      | 0      | 0         | newer than the store's |
 *   | pinned       | 0/1   | any     | any    | any    | as above  | as clean or dirty;     |
 *   |              |       |         |        |        |           | pins > 0               |
 *   | listed       | 0/1   | any     | >= 1   | any    | as above  | waiting its turn in a  |
 *   |              |       |         |        |        |           | write-back; clean once |
 *   |              |       |         |        |        |           | another wrote it back  |
 *   | filling      | 0     | FILLING | 0      | 0      | 0         | being read in;         |
 *   |              |       |         |        |        |           | meaningless            |
 *   | copying      | 0/1   | COPYING | any    | any    | 0/1       | read or written by one |
 *   |              |       |         |        |        |           | request                |
 *   | writing back | 1     | WRITING | any    | 0      | 0         | being written back, or |
 *   |              |       |         |        |        |           | copied for that        |
 *   | in flight    | 1     | any     | any    | 1      | 0         | a copy taken before is |
 *   |              |       |         |        |        |           | being written back;    |
 *   |              |       |         |        |        |           | `rewritten` once a     |
 *   |              |       |         |        |        |           | write changed it since |
 *
 * Transient (a clean block filled ahead or for a stream) is what its set
 * gives up first; a buffer is transient only while clean, so making it
 * dirty clears it.  `transients[s]` counts set s's transient buffers
 * (checked against the flags at every change).
 *
 * A write marks the buffer dirty before it becomes IDLE.  A write-back
 * either holds the buffer WRITING until the store accepted it, or (with a
 * staging area) holds it WRITING only while it copies the bytes and then
 * leaves it in flight: writers may change it meanwhile, which marks it
 * rewritten.  Either way it is marked clean only after the store accepted
 * bytes no write has changed since, so clean never hides unwritten bytes.
 * No write-back starts on a buffer in flight, so a block rewritten while
 * its write-back is in flight is written again after that write-back
 * ends, never during it, and older bytes never land after newer ones.  A
 * zero waits for flights too: none lands over the zeroed store.  Marking
 * clean keeps the buffer's place in its set's recency order
 * (TOVRICK_KEEP_PLACE): writing back is not a use.  A failed fill removes
 * the tag; a failed write-back leaves it dirty.
 */

/* Staging slots, and the longest run a request moves with one call. */
#define SLOTS 4
#define FILL_RUN_MAX 256
#define STREAMS 16 /* sequential streams followed at once */
#define SCAN_CUTOFF_FLOOR (1u << 20) /* the stream cutoff is never cut below this */
#define STREAM_LARGE (64u << 10) /* requests this large may arrive out of order */
#define CLAIMS 8   /* ranges claimed at once */
#define POOL_MAX 64 /* write-back threads at most */

/* What a busy buffer is being used for. */
enum busy {
    IDLE,    /* nobody owns the bytes */
    FILLING, /* being read in from the backing store */
    COPYING, /* a request reads or writes the bytes */
    WRITING, /* being written back */
};

/* The tag record: one per buffer. */
struct buffer {
    tovrick_tag hdr;
    uint64_t number;      /* the block held; the tag's id under the caller mapping */
    unsigned char *data;  /* block_size bytes, fixed at creation */
    uint32_t pins;        /* lock references held by bcache_pin */
    uint32_t own_pins;    /* of those, the ones `pinner` took */
    pthread_t pinner;     /* the thread of the first pin; meaningful while own_pins > 0 */
    uint16_t listed;      /* write-backs that listed it, each holding one lock reference */
    unsigned char busy;   /* enum busy */
    unsigned char transient; /* see the state table; 0 while free */
    unsigned char flight; /* a copy of its bytes is being written back; holds one lock
                           * reference */
    unsigned char rewritten; /* written since that copy was taken: it stays dirty */
#ifdef BLOCKCACHE_CHECKS
    pthread_t busy_owner; /* the thread that may touch `data`, while busy */
#endif
};

/* A sequential stream of requests, as the cache saw it. */
struct stream {
    uint64_t next;   /* the byte after its last request */
    uint64_t length; /* bytes it has moved forward: what its requests added past next */
    uint32_t window; /* bytes it reads ahead now; 0: none */
    uint32_t age;    /* requests since it was last met; the oldest is replaced */
};

/* A range of whole blocks a request moves past the cache (a bypassing
 * write, a zero): no block of it may be newly cached meanwhile. */
struct claim {
    uint64_t first, end; /* blocks first .. end - 1 */
    int used;
};

/* Runs handed to the pool by one write-back (a flush sweep, a round, a
 * request's range), on the stack of its thread, which waits for in_flight
 * to reach 0 before it returns.  mutex. */
struct batch {
    uint32_t in_flight; /* runs queued or being written */
    uint64_t written;   /* blocks its runs wrote */
    int err;            /* the first failure */
};

/* A run queued for the pool: consecutive blocks held WRITING. */
struct job {
    struct buffer **run;
    uint32_t len;
    unsigned flags; /* BCACHE_FUA: write with the store's native FUA */
    struct batch *batch;
};

struct bcache {
    /* Fixed at creation. */
    tovrick_cache *index;
    bcache_backend backend;
    uint32_t block_size;
    uint32_t total;       /* num_sets * num_ways buffers */
    uint32_t max_run;     /* blocks a write-back's backend call moves at most:
                           * BCACHE_FLUSH_RUN_BYTES */
    uint32_t max_fill;    /* blocks a request's backend call moves at most: max_run, at
                           * most FILL_RUN_MAX (a request keeps its run on its stack) */
    unsigned char *slots; /* SLOTS staging areas of max_fill blocks (NULL when max_fill is
                           * 1) for requests' runs that cannot use the client's buffer */
    unsigned take_flags;  /* TOVRICK_TAKE_LRU or 0, from the policy */
    unsigned char *memory;/* the buffers' bytes */
    unsigned char *zeroes;/* max_run zeroed blocks, never written: zeroing without
                           * the backing store's zero */
    uint64_t cutoff;      /* bytes a stream moves before it bypasses the cache; 0: never */
    uint32_t readahead_max; /* bytes a stream of small reads reads ahead at most; 0: never */
    uint32_t high_water;  /* dirty buffers above which the background thread works; 0: never */
    uint32_t low_water;   /* it works down to this many */
    uint32_t pool_size;   /* write-back threads; 0: runs are written by their caller */
    unsigned char *pool_staging; /* pool_size areas of max_run blocks, one per thread */

    pthread_mutex_t mutex;
    pthread_cond_t idle;  /* a buffer became IDLE or lost a lock reference; a claim ended */
    bcache_stats stats;   /* mutex, but for the call counters, which backend.c adds to
                           * atomically where each call is made */
    unsigned slots_used;  /* mutex: bit k set while a request uses staging slot k */
    uint32_t region_bits; /* log2 of the regions: a byte offset's region is its top
                           * region_bits bits; 0: one region */
    uint64_t *region_end; /* mutex: per region, the block after the last of its store
                           * (its first block: size untold); none read ahead past it */
    int native_fua;       /* mutex: write_blocks_fua is the store's own FUA */
    uint32_t *transients;           /* mutex: per set, its buffers in use marked transient */
    struct stream streams[STREAMS]; /* mutex */
    struct claim claims[CLAIMS];    /* mutex */

    /* The write-back pool (writeback.c).  Its threads start with the first
     * run handed to it, so a host that forks after creating the cache
     * (nbdkit daemonizing, before any client) gets them in the process
     * that serves.  Runs in flight are at most pool_started. */
    pthread_t pool[POOL_MAX];   /* mutex: meaningful for the first pool_started */
    uint32_t pool_started;      /* mutex: threads created (pool_size, unless creating
                                 * some failed) */
    uint32_t pool_joined;       /* mutex: threads that took their staging area */
    enum { POOL_NONE, POOL_RUNNING, POOL_STOPPED } pool_state; /* mutex */
    struct job queue[POOL_MAX]; /* mutex: a ring of runs waiting for a thread */
    uint32_t queue_head, queued;/* mutex: the oldest waiting run, and how many wait */
    uint32_t in_flight;         /* mutex: runs reserved, queued or being written; at most
                                 * pool_started, so the ring never overflows */
    pthread_cond_t work;        /* a run was queued, or the pool stops */
    pthread_cond_t done;        /* a run of the pool ended */

    /* Flush sweeps: a flush needs a sweep that began after it did; flushes
     * that arrive while one runs share the next one (one of them leads it). */
    uint64_t sweeps_begun;      /* mutex */
    uint64_t sweeps_ended;      /* mutex */
    int sweep_running;          /* mutex */
    int sweep_err;              /* mutex: the result of the last sweep that ended */
    pthread_cond_t swept;       /* a sweep ended */
    uint32_t flushes_waiting;   /* mutex: flushes waiting for a sweep; a round yields */

    /* The background write-back thread.  It starts with the first write
     * that leaves more than high_water buffers dirty (after a fork, as the
     * pool) and stops in bcache_stop_writeback. */
    pthread_cond_t wake;     /* the thread sleeps here; signalled above high water, when
                              * the last waiting flush ends, and to stop */
    pthread_t writer;        /* mutex: meaningful in WRITER_RUNNING */
    enum { WRITER_NONE, WRITER_RUNNING, WRITER_STOPPED } writer_state; /* mutex */
    int writer_error;        /* mutex: first failure since a flush took it; 0 when none */

    pthread_mutex_t flush_mutex;
    struct buffer **dirty;  /* flush_mutex: num_sets * num_ways; a sweep's or a round's
                             * listed buffers, a zero's or a large discard's range */
    unsigned char *staging; /* flush_mutex: max_run blocks, for runs written without the
                             * pool; NULL when max_run is 1 */
    uint64_t cursor;        /* flush_mutex: the block the thread's next round starts at */
};

/* ---- Checks: compiled in by BLOCKCACHE_CHECKS, else nothing. ---- */
#ifdef BLOCKCACHE_CHECKS
void bcache_check_failed(const char *file, int line, const char *what);
/* The cache whose mutex, and whose flush_mutex, the calling thread holds
 * (a thread holds at most one cache's: the engine never calls out holding
 * either). */
extern __thread const bcache *bcache_mutex_held, *bcache_flush_mutex_held;
#define BCACHE_CHECK(cond) ((cond) ? (void)0 : bcache_check_failed(__FILE__, __LINE__, #cond))
#define BCACHE_HELD(c) BCACHE_CHECK(bcache_mutex_held == (c))
#define BCACHE_NOT_HELD(c) BCACHE_CHECK(bcache_mutex_held != (c))
#define BCACHE_FLUSH_HELD(c) BCACHE_CHECK(bcache_flush_mutex_held == (c))
#else
#define BCACHE_CHECK(cond) ((void)0)
#define BCACHE_HELD(c) ((void)(c))
#define BCACHE_NOT_HELD(c) ((void)(c))
#define BCACHE_FLUSH_HELD(c) ((void)(c))
#endif

/* ---- buffer.c ---- */

void bcache_lock(bcache *c);
void bcache_unlock(bcache *c);
/* flush_mutex, taken before the mutex and never while holding it. */
void bcache_flush_lock(bcache *c);
void bcache_flush_unlock(bcache *c);
/* Sleeps on `idle`, releasing the mutex; the caller holds no busy buffer. */
void bcache_wait_idle(bcache *c);
/* Sleeps on `idle` until woken or the pin deadline, set on the first call
 * (deadline->tv_sec == 0); 0, or ETIMEDOUT. */
int bcache_wait_idle_until(bcache *c, struct timespec *deadline);
/* Sleeps on cond, releasing the mutex. */
void bcache_wait(bcache *c, pthread_cond_t *cond);
/* Sleeps on cond until woken or `until`, releasing the mutex; 0 or ETIMEDOUT. */
int bcache_wait_until(bcache *c, pthread_cond_t *cond, const struct timespec *until);
/* Sets *t to ms milliseconds from now, on the clock the waits use. */
void bcache_deadline(struct timespec *t, long ms);
int bcache_init_mutex(pthread_mutex_t *m);

struct buffer *bcache_as_buffer(tovrick_tag *tag);
struct buffer *bcache_buffer_at(const bcache *c, uint32_t k);
/* The cached buffer of `block`, or NULL. */
struct buffer *bcache_cached(bcache *c, uint64_t block);
/* The set the index puts `block` in. */
uint32_t bcache_set_of(const bcache *c, uint64_t block);
/* The bytes of a buffer, for its busy owner only. */
unsigned char *bcache_data(const struct buffer *b);

/* Transitions, each checked against the state table before and after. */
/* IDLE -> why, with one lock reference (why WRITING: the buffer is dirty). */
void bcache_take(bcache *c, struct buffer *b, enum busy why);
/* A request's FILLING or COPYING buffer to another use (COPYING, WRITING). */
void bcache_switch(bcache *c, struct buffer *b, enum busy why);
/* busy -> IDLE, dropping busy's lock reference. */
void bcache_release(bcache *c, struct buffer *b);
/* WRITING -> IDLE at the end of its write-back: clean when `written` (the
 * store accepted it), keeping its place in recency, else still dirty. */
void bcache_end_write(bcache *c, struct buffer *b, int written);
/* WRITING -> IDLE and in flight, once its bytes are copied for the
 * write-back: busy's lock reference becomes the flight's. */
void bcache_start_flight(bcache *c, struct buffer *b);
/* In flight -> not: clean when `written` and not rewritten meanwhile. */
void bcache_end_flight(bcache *c, struct buffer *b, int written);
/* A busy buffer handed to the calling thread (a pool thread taking a run). */
void bcache_adopt(bcache *c, struct buffer *b);
/* Listed by a write-back, with one lock reference. */
void bcache_list(bcache *c, struct buffer *b);
/* Its listing's lock reference given back. */
void bcache_unlist(bcache *c, struct buffer *b);
/* Listed, dirty and IDLE -> WRITING: the listing's lock reference becomes busy's. */
void bcache_write_listed(bcache *c, struct buffer *b);
/* A request's busy buffer pinned: busy's lock reference becomes the pin's. */
void bcache_pin_held(bcache *c, struct buffer *b);
/* One pin given back. */
void bcache_unpin_buffer(bcache *c, struct buffer *b);
/* Marks a buffer the caller holds busy dirty (no longer transient). */
void bcache_mark_dirty(bcache *c, struct buffer *b);
/* Marks a buffer the caller holds COPYING clean (the store was zeroed
 * under it), keeping its place in recency. */
void bcache_mark_clean(bcache *c, struct buffer *b);
void bcache_set_transient(bcache *c, struct buffer *b, int on);
/* Removes an unlocked buffer from the index (its set's free list), dirty
 * or not: a failed fill, a discard. */
void bcache_drop(bcache *c, struct buffer *b);

/* A free staging slot of max_fill blocks, now the caller's, or NULL. */
unsigned char *bcache_take_slot(bcache *c);
void bcache_give_slot(bcache *c, unsigned char *slot);

/* Lists in out[] the buffers holding blocks first .. end - 1 now (by
 * lookups for a range up to the cache's size, else one walk of the index);
 * returns how many.  out has room for min(end - first, total). */
uint32_t bcache_cached_in(bcache *c, uint64_t first, uint64_t end, struct buffer **out);

/* ---- backend.c: called without the mutex; each counts its call ---- */

int bcache_read_store(bcache *c, uint64_t first, uint32_t count, void *buf);
int bcache_write_store(bcache *c, uint64_t first, uint32_t count, const void *buf,
                       unsigned flags);
/* count blocks of zeroes: the store's zero (ENOTSUP when it has none), or,
 * with write_instead, zeroed blocks written when the store's zero is
 * missing or answers ENOTSUP.  In calls of at most 2^31 bytes. */
int bcache_zero_store(bcache *c, uint64_t first, uint64_t count, unsigned flags,
                      int write_instead);
int bcache_flush_store(bcache *c);

/* ---- stream.c ---- */

/* How a request moves. */
enum route {
    THROUGH, /* through the cache */
    PAST,    /* a stream past the cutoff: whole blocks bypass the cache */
    AHEAD,   /* a stream of small reads: misses fill ahead of it */
};

struct flow {
    enum route route;
    int in_stream;      /* part of a sequential stream: what it fills stays transient */
    uint64_t ahead_end; /* AHEAD: a miss fills up to this block (exclusive) */
};

/* The stream cutoff a configuration gets. */
uint64_t bcache_scan_cutoff(const bcache_config *config);
/* The first block of a region (config.regions); 0 with one region. */
uint64_t bcache_region_start(const bcache *c, uint32_t region);
/* The route of a request; under the mutex. */
struct flow bcache_route(bcache *c, uint64_t offset, uint64_t count, int is_read);
/* A block a request filled: transient when it was read ahead (not read
 * now) or for a stream. */
void bcache_after_fill(bcache *c, const struct flow *f, struct buffer *b, int read_now);
/* A cached block a request read: a request outside any stream makes it
 * an ordinary block. */
void bcache_after_read(bcache *c, const struct flow *f, struct buffer *b);
/* Before `block`, not cached, takes a buffer of a full set: drops a
 * transient, clean, unused buffer of that set, if any. */
void bcache_make_way(bcache *c, uint64_t block);

/* ---- writeback.c ---- */

/* Writes a run of buffers the caller holds WRITING (consecutive blocks)
 * with one backend call, from `staging` when there are several; marks
 * them clean on success and releases them either way. */
int bcache_write_run(bcache *c, struct buffer **run, uint32_t len, unsigned char *staging,
                     unsigned flags);
/* Writes back the dirty blocks of first .. end - 1, in runs through the
 * pool (flags: BCACHE_FUA for the store's native FUA), after any
 * write-back of them in flight.  Returns 0 or the first error; *written:
 * the blocks its own runs wrote. */
int bcache_write_back_range(bcache *c, uint64_t first, uint64_t end, unsigned flags,
                            uint64_t *written);
/* Called after a write left buffers dirty: wakes (or starts) the
 * background write-back thread when they pass the high-water mark. */
void bcache_note_dirty(bcache *c);
/* Stops the pool's threads; none starts after.  Without the mutex. */
void bcache_stop_pool(bcache *c);

#endif /* BLOCKCACHE_INTERNAL_H */
