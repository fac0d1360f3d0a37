/* SPDX-License-Identifier: MIT */
/*
 * internal.h - what the engine's units (blockcache.c: creation, holding
 * buffers, requests; flush.c: flush, discard, write-back) share: the buffer
 * record, the cache record and the rules that guard them, stated once here.
 */
#ifndef BLOCKCACHE_INTERNAL_H
#define BLOCKCACHE_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "blockcache.h"
#include "tovrick.h"

/*
 * Locking rules (they hold in every unit of the engine):
 *   - `mutex` guards the index (every tovrick_* call), every field of every
 *     struct buffer but `data`'s bytes, and the fields of struct bcache
 *     marked "mutex".  It is never held across a backend callback, a copy
 *     of block data or a sleep other than a wait on `idle` (or, for the write-back thread,
 *     on `wake`).
 *   - A lock reference (tovrick_lock_tag) keeps a buffer's block in it: the
 *     index never takes a locked tag over or removes it.  A buffer's
 *     refcount is exactly pins + (busy != IDLE) + listed (checked at every
 *     take and release in a BLOCKCACHE_CHECKS build).
 *   - `busy` gives one thread the buffer's bytes: only the thread that made
 *     it busy reads or writes `data`, outside the mutex, until it makes it
 *     IDLE again.  Nobody touches the bytes of an IDLE buffer.
 *   - Sleeping: a thread sleeps on `idle` (releasing the mutex) only while
 *     it holds no busy buffer, so every sleep ends when threads that never
 *     sleep finish their I/O.  One exception: a zero holds busy every
 *     cached buffer of its claimed range while it waits for the next one;
 *     claims never overlap and no one else sleeps holding a busy buffer,
 *     so no cycle forms.  A request holding a run never sleeps: a block it
 *     cannot take at once ends the run.
 *   - Claims (`claims`): while a range is claimed (a bypassing write, a
 *     zero) no block of it is newly cached by anyone but the claimer; a
 *     request that would cache one sleeps until the claim ends.  Whoever
 *     makes a buffer IDLE or drops a lock reference broadcasts `idle`.  A sleep for pins, which only their host
 *     can drop, is bounded in time (BCACHE_PIN_WAIT_MS).
 *   - `flush_mutex` lets one flush, background round, zero or large
 *     discard run at a time and guards the fields marked "flush_mutex".
 *     It is held across backend writes, zeroes and the backend flush,
 *     taken before `mutex` and never while holding it.  Reads and writes
 *     never take it.
 *
 * States of a buffer in use (a free tag holds nothing):
 *
 *   | state            | dirty | busy    | listed | data                                |
 *   |------------------|-------|---------|--------|-------------------------------------|
 *   | clean            | 0     | IDLE    | 0      | equals the backing store's block    |
 *   | dirty            | 1     | IDLE    | 0      | newer than the backing store's      |
 *   | pinned           | 0/1   | IDLE    | 0/1    | as clean or dirty; pins > 0         |
 *   | listed           | 0/1   | IDLE    | 1      | waiting its turn in a flush or a    |
 *   |                  |       |         |        | round; clean once a request wrote   |
 *   |                  |       |         |        | it back meanwhile (then skipped)    |
 *   | filling          | 0     | FILLING | 0      | being read in; meaningless          |
 *   | copying          | 0/1   | COPYING | 0/1    | being read or written by a request  |
 *   | writing back     | 1     | WRITING | 0/1    | being written back (a request       |
 *   |                  |       |         |        | making room, a flush, the thread)   |
 *   | transient        | 0     | any     | 0/1    | clean, filled ahead or for a stream:|
 *   |                  |       |         |        | the first its set gives up (when    |
 *   |                  |       |         |        | IDLE, unpinned and unlisted)        |
 *
 * A write marks the buffer dirty before it becomes IDLE; a write-back marks
 * it clean only after the backing store accepted it, and writers cannot
 * change the bytes meanwhile (the buffer is busy), so clean never hides
 * unwritten bytes.  Marking clean keeps the buffer's place in its set's
 * recency order (TOVRICK_KEEP_PLACE): writing back is not a use.  A failed
 * fill removes the tag; a failed write-back leaves it dirty.
 */

/* Staging slots, and the longest run a request moves with one call. */
#define SLOTS 4
#define FILL_RUN_MAX 256
#define STREAMS 16 /* sequential streams followed at once */
#define SCAN_CUTOFF_FLOOR (1u << 20) /* the stream cutoff is never cut below this */
#define STREAM_LARGE (64u << 10) /* requests this large may arrive out of order */
#define CLAIMS 8   /* ranges claimed at once */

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
    unsigned char busy;   /* enum busy */
    unsigned char listed; /* a flush listed it and holds one lock reference for it */
    unsigned char transient; /* filled for a stream or ahead of one: the first buffer its
                              * set gives up for a new block; a request that is not part
                              * of a stream clears it by using the block.  0 while free */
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

struct bcache {
    /* Fixed at creation. */
    tovrick_cache *index;
    bcache_backend backend;
    uint32_t block_size;
    uint32_t total;       /* num_sets * num_ways buffers */
    uint32_t max_run;     /* blocks a flush's backend call moves at most: BCACHE_FLUSH_RUN_BYTES */
    uint32_t max_fill;    /* blocks a request's backend call moves at most: max_run, at
                           * most FILL_RUN_MAX (a request keeps its run on its stack) */
    unsigned char *slots; /* SLOTS staging areas of max_fill blocks (NULL when max_fill is
                           * 1) for requests' runs that cannot use the client's buffer */
    unsigned take_flags;  /* TOVRICK_TAKE_LRU or 0, from the policy */
    unsigned char *memory;

    pthread_mutex_t mutex;
    pthread_cond_t idle;  /* a buffer became IDLE or lost a lock reference */
#ifdef BLOCKCACHE_CHECKS
    pthread_t owner;      /* mutex: the thread holding it, while `owned` */
    int owned;
#endif
    bcache_stats stats;   /* mutex */
    unsigned slots_used;  /* mutex: bit k set while a request uses staging slot k */
    uint64_t cutoff;      /* bytes a stream moves before it bypasses the cache; 0: never */
    uint32_t readahead_max; /* bytes a stream of small reads reads ahead at most; 0: never */
    uint64_t num_blocks;  /* mutex: blocks of the backing store; none read ahead past it */
    uint32_t *transients;           /* mutex: per set, its buffers in use marked transient */
    struct stream streams[STREAMS]; /* mutex */
    struct claim claims[CLAIMS];    /* mutex */
    unsigned char *zeroes;          /* max_run zeroed blocks, never written: zeroing without
                                     * the backing store's zero */

    /* The background write-back thread (flush.c).  It starts with the
     * first write that leaves more than high_water buffers dirty, so a
     * host that forks after creating the cache and before that write
     * (nbdkit daemonizing, before any client) gets it in the process that
     * serves; it stops in bcache_stop_writeback. */
    uint32_t high_water;     /* dirty buffers above which it works; 0: never */
    uint32_t low_water;      /* it works down to this many */
    pthread_cond_t wake;     /* the thread sleeps here; signalled above high water and to stop */
    pthread_t writer;        /* mutex: meaningful in WRITER_RUNNING */
    enum { WRITER_NONE, WRITER_RUNNING, WRITER_STOPPED } writer_state; /* mutex */
    int writer_error;        /* mutex: first failure since a flush took it; 0 when none */
    uint32_t flushes_waiting;/* mutex: bcache_flush calls waiting for flush_mutex */

    pthread_mutex_t flush_mutex;
    struct buffer **dirty;  /* flush_mutex: num_sets * num_ways; a flush's listed buffers */
    unsigned char *staging; /* flush_mutex: max_run blocks; NULL when max_run is 1 */
    uint64_t cursor;        /* flush_mutex: the block the thread's next round starts at */
};

/* ---- Checks: compiled in by BLOCKCACHE_CHECKS, else nothing. ---- */
#ifdef BLOCKCACHE_CHECKS
void bcache_check_failed(const char *file, int line, const char *what);
#define BCACHE_CHECK(cond) ((cond) ? (void)0 : bcache_check_failed(__FILE__, __LINE__, #cond))
#define BCACHE_HELD(c) BCACHE_CHECK((c)->owned && pthread_equal((c)->owner, pthread_self()))
#else
#define BCACHE_CHECK(cond) ((void)0)
#define BCACHE_HELD(c) ((void)0)
#endif

/* ---- blockcache.c, for flush.c ---- */

void bcache_lock(bcache *c);
void bcache_unlock(bcache *c);
/* Sleeps on `idle`, releasing the mutex; the caller holds no busy buffer. */
void bcache_wait_idle(bcache *c);
/* Sleeps on cond until woken or `until`, releasing the mutex; 0 or ETIMEDOUT. */
int bcache_wait_until(bcache *c, pthread_cond_t *cond, const struct timespec *until);
/* Sets *t to ms milliseconds from now, on the clock the waits use. */
void bcache_deadline(struct timespec *t, long ms);
struct buffer *bcache_as_buffer(tovrick_tag *tag);
/* Makes an IDLE buffer busy for `why`, with one lock reference. */
void bcache_take(bcache *c, struct buffer *b, enum busy why);
/* Makes a busy buffer IDLE and drops its lock reference. */
void bcache_release(bcache *c, struct buffer *b);
/* Drops one lock reference that is not busy's, and wakes sleepers. */
void bcache_unlock_buffer(bcache *c, struct buffer *b);
/* Removes a clean, unlocked buffer from the index (its set's free list). */
void bcache_drop(bcache *c, struct buffer *b);
/* Marks a buffer written back clean, keeping its place in recency. */
void bcache_mark_written(bcache *c, struct buffer *b);
int bcache_flush_backend(bcache *c);
/* Writes back a run of buffers the caller holds WRITING, consecutive
 * blocks, with one backend call (through `staging` when there are several);
 * marks them clean on success and releases them either way. */
int bcache_write_run(bcache *c, struct buffer **run, uint32_t len, unsigned char *staging);

/* ---- flush.c, for blockcache.c ---- */

/* Called after a write left buffers dirty: wakes (or starts) the
 * background write-back thread when they pass the high-water mark. */
void bcache_note_dirty(bcache *c);

#endif /* BLOCKCACHE_INTERNAL_H */
