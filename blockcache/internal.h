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
 *   cachefile.c  a cache in a file: where a buffer's bytes live (RAM or
 *                the file), the file's format, opening and restoring it,
 *                and commits of its metadata
 *   writeback.c  writing dirty blocks back: runs, the pool of write-back
 *                threads, flush, write-back of a request's range, the
 *                background thread
 *   blockcache.c the requests: read, write, zero, discard, pin
 *   create.c     the index's callbacks, configuration, creation and
 *                destruction, statistics
 * checksum.c (CRC-32C) serves cachefile.c and uses nothing of the engine.
 */
#ifndef BLOCKCACHE_INTERNAL_H
#define BLOCKCACHE_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>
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
 *   - `meta_mutex` (a cache in a file) lets one commit of the file's
 *     metadata run at a time (cachefile.c) and guards the fields marked
 *     "meta_mutex".  Every entry write and every sync of the file is made
 *     under it, and so is every change that lets a buffer give up a block
 *     whose entry may say DIRTY: a dirty buffer made clean by a round, or
 *     dropped by a discard (checked).  Order: flush_mutex, meta_mutex,
 *     mutex; a thread takes it holding no busy buffer (checked), and its
 *     holder may sleep on `idle`.
 *   - A lock reference (tovrick_lock_tag) keeps a buffer's block in it: the
 *     index never takes a locked tag over or removes it.  A buffer's
 *     refcount is exactly pins + (busy != IDLE) + listed + flight (checked
 *     at every transition).
 *   - `busy` gives one thread the buffer's bytes: only the busy owner reads
 *     or writes them (in RAM, `data`; in a file, the buffer's slot),
 *     outside the mutex, until it makes it IDLE again (checked where the
 *     bytes are reached: bcache_data, bcache_read_buffer,
 *     bcache_write_buffer).  A run handed to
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
 *
 * In a file, "the store" of the table is the backing store made durable:
 * a buffer is clean only when its bytes are durable in the backing store,
 * and only when the newest entry of its slot no longer says DIRTY (the
 * rules of cachefile.c), since a clean buffer may take another block and
 * overwrite its slot at any moment.  A write-back that cannot mark its
 * buffers clean at once leaves them dirty and WRITTEN, for the round that
 * flushes the backing store and commits their CLEAN entries.
 */

/* Staging slots, and the longest run a request moves with one call.  A
 * cache in a file stages every fill that does not land in the client's
 * buffer, so it has more. */
#define SLOTS 4
#define FILE_SLOTS 16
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

/* What the newest entry of a buffer's slot in the cache file says. */
enum disk {
    DISK_EMPTY,    /* no block */
    DISK_CLEAN,    /* CLEAN: the buffer's block, with the checksum `crc` */
    DISK_DIRTY,    /* DIRTY: the buffer's block */
    DISK_OUTDATED, /* another block, or this one with other bytes */
};

/* Bits of struct buffer's file_flags. */
#define F_CHANGED 1u /* listed in the file's `changed`: its entry is to be rewritten */
#define F_WRITTEN 2u /* its bytes now are what its last write-back wrote; crc is theirs */
#define F_NEXT1 4u   /* the slot's next entry goes to copy 1 (copy 0 is the newest durable) */
#define F_SUMMED 8u  /* crc is the checksum of its block's bytes as they are: set by a fill
                      * or a write-back, cleared when it takes a block or is written */

/* What a commit is doing with a buffer's entry (struct buffer's pending). */
enum pending {
    P_NONE,     /* nothing */
    P_SCANNED,  /* listed in the commit: its entry is written as it is then */
    P_EMPTY,    /* an EMPTY entry written */
    P_CLEAN,    /* a CLEAN entry written */
    P_DIRTY,    /* a DIRTY entry to write (dirty when the commit began) */
    P_CLEANING, /* a CLEAN entry written; the buffer is made clean once it is durable */
    P_DROPPING, /* an EMPTY entry written; the buffer may be dropped once it is durable */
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
    /* A cache in a file (all 0 in RAM): */
    unsigned char disk;       /* mutex: enum disk */
    unsigned char file_flags; /* mutex: F_* */
    unsigned char pending;    /* mutex: enum pending */
    uint32_t slot;            /* the file's block holding its bytes; fixed once the file
                               * is open (restoring may give buffers any slot) */
    uint32_t version;         /* mutex: changes with every write of its bytes */
    uint32_t crc;             /* CRC-32C of its bytes while F_SUMMED or F_WRITTEN: mutex, but
                               * set by the busy owner while FILLING or WRITING, when no
                               * one else reads it */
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

/* An entry a commit writes: what it says, and where. */
struct entry_job {
    uint64_t block;      /* the entry's block */
    uint32_t slot;
    uint32_t crc;        /* its data's checksum (CLEAN) */
    unsigned char state; /* enum disk: DISK_EMPTY, DISK_CLEAN or DISK_DIRTY */
    unsigned char copy;  /* 0 or 1 */
};

/* A cache in a file (cachefile.c). */
struct cachefile {
    /* Fixed at creation. */
    bcache_file_io io;     /* the file's bytes (here: the POSIX callbacks on fd) */
    int fd;                /* the file opened by the engine, or -1 */
    char *path;            /* for messages */
    uint64_t meta_offset;  /* the first metadata entry */
    uint64_t data_offset;  /* slot 0's bytes */
    uint32_t format;       /* this format's id, in every entry and the superblock */
    int opened;            /* the file was accepted: closing commits to it */

    pthread_mutex_t meta_mutex;
    uint64_t seq;          /* meta_mutex: the next entry's or superblock's sequence number */
    unsigned sb_next;      /* meta_mutex: the superblock copy written next */
    uint64_t store_size;   /* meta_mutex: the backing store's size the file recorded */
    int has_store_size;    /* meta_mutex: store_size is known */
    char identity[BCACHE_IDENTITY_MAX + 1]; /* fixed */
    struct entry_job *jobs; /* meta_mutex: COMMIT_CHUNK entries of a commit */
    unsigned char *block_buf; /* meta_mutex: one block, for checks and the header */
    uint64_t writes;       /* atomic: writes of slots' bytes ended so far, each counted once
                            * it returned, so that a sync begun after the count covers it */
    uint64_t synced;       /* meta_mutex: `writes` when the last successful sync began */
    uint32_t *versions;    /* flush_mutex: a round's buffers' versions, as c->dirty */

    uint32_t *changed;     /* mutex: buffers (by index) whose entry is to be rewritten,
                            * each once (F_CHANGED), but for the part a commit is
                            * writing, whose buffers may be listed again after it: room
                            * for 2 * total */
    uint32_t n_changed;    /* mutex */
    int sync_err;          /* mutex: the first failed sync: every later flush fails too */

    /* Counters of writes to the backing store, atomic (backend.c). */
    uint64_t store_written;  /* writes that succeeded without the store's FUA */
    uint64_t store_flushed;  /* store_written when the last successful store flush began */
    uint64_t unprotected;    /* store_written after the last write that the cache file
                              * does not cover (a bypass, a zero, a write-back marked clean
                              * before the store's flush): a flush flushes the store */
};

/* Entries a commit writes between two syncs at most. */
#define COMMIT_CHUNK 1024

struct bcache {
    /* Fixed at creation. */
    struct cachefile *file; /* the cache file, or NULL: the bytes are in RAM */
    tovrick_cache *index;
    bcache_backend backend;
    uint32_t block_size;
    uint32_t total;       /* num_sets * num_ways buffers */
    uint32_t max_run;     /* blocks a write-back's backend call moves at most:
                           * BCACHE_FLUSH_RUN_BYTES */
    uint32_t max_fill;    /* blocks a request's backend call moves at most: max_run, at
                           * most FILL_RUN_MAX (a request keeps its run on its stack) */
    unsigned char *slots; /* num_slots staging areas of max_fill blocks (NULL when max_fill
                           * is 1, in RAM) for requests' runs that cannot use the
                           * client's buffer */
    unsigned num_slots;   /* SLOTS, or FILE_SLOTS for a cache in a file */
    unsigned take_flags;  /* TOVRICK_TAKE_LRU or 0, from the policy */
    unsigned char *memory;/* the buffers' bytes; NULL for a cache in a file */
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
    int write_all_now;       /* mutex: a cache file's next round writes every dirty block
                              * back (bcache_start_writeback) */

    pthread_mutex_t flush_mutex;
    struct buffer **dirty;  /* flush_mutex: num_sets * num_ways; a sweep's or a round's
                             * listed buffers, a zero's or a large discard's range */
    unsigned char *staging; /* flush_mutex: max_run blocks, for runs written without the
                             * pool; NULL when max_run is 1, in RAM */
    uint64_t cursor;        /* flush_mutex: the block the thread's next round starts at */
};

/* ---- Checks: compiled in by BLOCKCACHE_CHECKS, else nothing. ---- */
#ifdef BLOCKCACHE_CHECKS
void bcache_check_failed(const char *file, int line, const char *what);
/* The cache whose mutex, and whose flush_mutex, the calling thread holds
 * (a thread holds at most one cache's: the engine never calls out holding
 * either). */
extern __thread const bcache *bcache_mutex_held, *bcache_flush_mutex_held,
    *bcache_meta_mutex_held;
/* Busy buffers the calling thread holds (of any cache): meta_mutex is taken
 * only at 0. */
extern __thread int bcache_busy_held;
#define BCACHE_CHECK(cond) ((cond) ? (void)0 : bcache_check_failed(__FILE__, __LINE__, #cond))
#define BCACHE_HELD(c) BCACHE_CHECK(bcache_mutex_held == (c))
#define BCACHE_NOT_HELD(c) BCACHE_CHECK(bcache_mutex_held != (c))
#define BCACHE_FLUSH_HELD(c) BCACHE_CHECK(bcache_flush_mutex_held == (c))
#define BCACHE_META_HELD(c) BCACHE_CHECK(bcache_meta_mutex_held == (c))
#else
#define BCACHE_CHECK(cond) ((void)0)
#define BCACHE_HELD(c) ((void)(c))
#define BCACHE_NOT_HELD(c) ((void)(c))
#define BCACHE_FLUSH_HELD(c) ((void)(c))
#define BCACHE_META_HELD(c) ((void)(c))
#endif

/* ---- buffer.c ---- */

void bcache_lock(bcache *c);
void bcache_unlock(bcache *c);
/* flush_mutex, taken before the mutex and never while holding it. */
void bcache_flush_lock(bcache *c);
void bcache_flush_unlock(bcache *c);
/* meta_mutex (a cache in a file): after flush_mutex, before the mutex,
 * holding no busy buffer. */
void bcache_meta_lock(bcache *c);
void bcache_meta_unlock(bcache *c);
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
/* The bytes of a buffer in RAM, for its busy owner only. */
unsigned char *bcache_data(const struct buffer *b);
/* Checks that the calling thread is b's busy owner (a checking build). */
void bcache_check_owner(const struct buffer *b);
/* A buffer's place in the tag array, 0 .. total - 1. */
uint32_t bcache_index_of(const bcache *c, const struct buffer *b);
/* The calling thread hands a busy buffer to a pool thread (which adopts it). */
void bcache_hand_over(const struct buffer *b);

/* Transitions, each checked against the state table before and after. */
/* IDLE -> why, with one lock reference (why WRITING: the buffer is dirty). */
void bcache_take(bcache *c, struct buffer *b, enum busy why);
/* A request's FILLING or COPYING buffer to another use (COPYING, WRITING). */
void bcache_switch(bcache *c, struct buffer *b, enum busy why);
/* busy -> IDLE, dropping busy's lock reference. */
void bcache_release(bcache *c, struct buffer *b);
/* WRITING -> IDLE at the end of its write-back: clean when `written` (the
 * store accepted it), keeping its place in recency, else still dirty.  In
 * a file, see bcache_end_flight. */
int bcache_end_write(bcache *c, struct buffer *b, int written, int now);
/* WRITING -> IDLE and in flight, once its bytes are copied for the
 * write-back: busy's lock reference becomes the flight's. */
void bcache_start_flight(bcache *c, struct buffer *b);
/* In flight -> not: clean when `written` and not rewritten meanwhile.  In a
 * file, the bytes written (`crc`, set by the copier) become WRITTEN, and
 * the buffer is made clean only with `now` and while its entry does not
 * say DIRTY (else a round's commit cleans it).  Returns 1 when it made it
 * clean in a file. */
int bcache_end_flight(bcache *c, struct buffer *b, int written, int now);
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
 * under it), keeping its place in recency.  In RAM only. */
void bcache_mark_clean(bcache *c, struct buffer *b);
void bcache_set_transient(bcache *c, struct buffer *b, int on);
/* Removes an unlocked buffer from the index (its set's free list), dirty
 * or not: a failed fill, a discard.  In a file a dirty one only under
 * meta_mutex, once its entry no longer says DIRTY (checked). */
void bcache_drop(bcache *c, struct buffer *b);

/* A free or clean buffer taken for `block` (it becomes FILLING). */
void bcache_give_block(bcache *c, struct buffer *b, uint64_t block);
/* A FILLING buffer got its block's bytes (in a file, `crc` set by the filler). */
void bcache_filled(bcache *c, struct buffer *b);
/* A cleaning commit made its CLEAN entry durable: dirty -> clean (a
 * file, under meta_mutex). */
void bcache_clean_committed(bcache *c, struct buffer *b);
/* What the entry of b's slot should say now: DISK_EMPTY, DISK_CLEAN or
 * DISK_DIRTY (a file). */
unsigned bcache_entry_target(bcache *c, struct buffer *b);
/* Lists b in the file's `changed` when its entry no longer says what it
 * should (a file). */
void bcache_note_entry(bcache *c, struct buffer *b);

/* A free staging slot of max_fill blocks, now the caller's, or NULL. */
unsigned char *bcache_take_slot(bcache *c);
void bcache_give_slot(bcache *c, unsigned char *slot);
/* Sleeps until a slot is free; the caller holds no busy buffer. */
void bcache_wait_slot(bcache *c);

/* Lists in out[] the buffers holding blocks first .. end - 1 now (by
 * lookups for a range up to the cache's size, else one walk of the index);
 * returns how many.  out has room for min(end - first, total). */
uint32_t bcache_cached_in(bcache *c, uint64_t first, uint64_t end, struct buffer **out);

/* ---- backend.c: called without the mutex; each counts its call ---- */

int bcache_read_store(bcache *c, uint64_t first, uint32_t count, void *buf);
int bcache_write_store(bcache *c, uint64_t first, uint32_t count, const void *buf,
                       unsigned flags);
/* count blocks of zeroes: the store's zero (ENOTSUP, nothing changed, when
 * it has none or refuses the first call), or zeroed blocks written where
 * the store's zero is missing or refuses, with write_instead, or after an
 * earlier call of the same zero succeeded.  In calls of at most 2^31 bytes. */
int bcache_zero_store(bcache *c, uint64_t first, uint64_t count, unsigned flags,
                      int write_instead);
int bcache_flush_store(bcache *c);
/* A cache in a file: the last write counted in store_written is one the file
 * does not cover, so the next bcache_flush flushes the store. */
void bcache_note_unprotected(bcache *c);
/* Writes to the store since its last flush began. */
int bcache_store_unflushed(bcache *c);
/* Writes the file does not cover since the store's last flush began. */
int bcache_store_unprotected(bcache *c);

/* ---- cachefile.c ---- */

/* A buffer's bytes in, in its slot of the file (for the busy owner). */
int bcache_file_read_slot(bcache *c, const struct buffer *b, uint32_t in, uint32_t len,
                          void *dst);
int bcache_file_write_slot(bcache *c, const struct buffer *b, uint32_t in, uint32_t len,
                           const void *src);
/* The checksum of a clean block's bytes (0 in RAM). */
uint32_t bcache_block_crc(const bcache *c, const void *bytes);

/* The part [in, in + len) of a buffer's bytes copied to dst, wherever they
 * live; 0 or the file's error.  For the busy owner. */
static inline int bcache_read_buffer(bcache *c, const struct buffer *b, uint32_t in,
                                     uint32_t len, void *dst)
{
    if (c->file)
        return bcache_file_read_slot(c, b, in, len, dst);
    memcpy(dst, bcache_data(b) + in, len);
    return 0;
}

/* src (zeroes when NULL) copied into the part [in, in + len) of a buffer's
 * bytes; 0 or the file's error, after which that part holds old or new
 * bytes.  For the busy owner. */
static inline int bcache_write_buffer(bcache *c, struct buffer *b, uint32_t in, uint32_t len,
                                      const void *src)
{
    if (c->file)
        return bcache_file_write_slot(c, b, in, len, src);
    if (src)
        memcpy(bcache_data(b) + in, src, len);
    else
        memset(bcache_data(b) + in, 0, len);
    return 0;
}

/* What a commit does with the buffers it is given. */
enum commit_kind {
    COMMIT_CLEAN, /* CLEAN entries for those still at versions[k], which then become
                   * clean: their written bytes must be durable in the store */
    COMMIT_EMPTY, /* EMPTY entries for the dirty ones, which may then be dropped */
};

/*
 * Commits the file's metadata (meta_mutex held): the entries of every
 * buffer in `changed` brought in line with it, and those of items[0 .. n-1]
 * as `kind` says (versions[k]: noted when items[k] was WRITTEN, for
 * COMMIT_CLEAN).  The data written before the call is synced before any
 * DIRTY entry is written, and everything is synced at the end.  Returns 0
 * or the first error (a failed sync makes every later commit fail).
 */
int bcache_commit(bcache *c, struct buffer **items, const uint32_t *versions, uint32_t n,
                  enum commit_kind kind);
/* Opens, checks or creates, and restores the cache file (creation). */
int bcache_file_open(bcache *c, const bcache_config *config, const bcache_file *file,
                     bcache_file_report *report);
/* A final commit and, when it succeeded, the file marked closed cleanly;
 * then the file is closed and its memory freed. */
void bcache_file_close(bcache *c);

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

/* A flag of a write-back run besides BCACHE_FUA (job.flags). */
#define WB_DEFER 0x100u   /* a round's run in a file: its buffers stay dirty, for the
                           * round's commit to clean */

/* Writes a run of buffers the caller holds WRITING (consecutive blocks)
 * with one backend call: from a copy in `staging`, the buffers in flight
 * meanwhile, or without one (in RAM, one block) from the buffer itself.
 * Marks them clean on success unless a write changed them since or
 * WB_DEFER asks, and releases them either way. */
int bcache_write_run(bcache *c, struct buffer **run, uint32_t len, unsigned char *staging,
                     unsigned flags);
/* A cache in a file: makes clean those of items[0 .. n - 1] still dirty
 * that hold what their last write-back wrote, once the store's flush and
 * a commit of their CLEAN entries made it durable in both (versions[]
 * receives what the commit checks).  Mutex held; 0 or the first error. */
int bcache_clean_written(bcache *c, struct buffer **items, uint32_t *versions, uint32_t n);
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
