/* SPDX-License-Identifier: MIT */
/*
 * blockcache.h - a thread-safe, write-back cache of fixed-size blocks in a
 * fixed amount of memory, indexed by libtovrick.
 *
 * A host (the tovrick-demo program, the nbdkit filter) puts a cache in
 * front of a backing store it reaches only through callbacks given once,
 * with their context, at creation: read a run of blocks, write a run,
 * zero a run (optional), make written blocks durable (optional).  The
 * cache keeps num_sets * num_ways buffers of block_size bytes, allocated
 * once at creation; libtovrick decides which buffer holds which block,
 * which buffer a new block takes over and which dirty buffer to write
 * back first.
 *
 * The model, in brief:
 *   - Requests are byte ranges; the cache splits them into blocks.  A read
 *     that misses consecutive blocks fills them with one call per run (up
 *     to BCACHE_FLUSH_RUN_BYTES, and 256 blocks); a write that covers a
 *     whole block needs no read, a partial one is read, modified and
 *     marked dirty.
 *   - Dirty blocks are written back when their buffer is wanted for another
 *     block (the tag tovrick_purge2 names, with its dirty neighbours, in
 *     one call), by a background thread above config.dirty_high, at
 *     bcache_flush, and for a write with BCACHE_FUA or
 *     BCACHE_WRITE_THROUGH at once.  All but the first go in runs of
 *     consecutive blocks, up to config.writeback_jobs runs at once, each
 *     written by a thread of the cache's write-back pool.  Writing back
 *     does not count as a use of the block.
 *   - A sequential stream past config.sequential_cutoff (at most a
 *     sixteenth of the cache, or 1M) bypasses the cache, so a scan does not
 *     flush the rest: its reads take dirty cached blocks from the cache
 *     and read everything else, clean cached blocks included (they hold
 *     the store's bytes), straight into the client's buffer in runs; its
 *     writes update cached blocks in place and send the others straight
 *     to the backing store.  A stream of small sequential reads reads
 *     ahead instead (config.readahead_max), past the cutoff too, into
 *     blocks their set gives up first.
 *   - The buffers' bytes live in RAM, or, in a cache made by
 *     bcache_create_on_file, in a cache file on local disk that keeps them
 *     across restarts; then RAM holds only the index and each block's
 *     record, and a flush makes writes durable in that file, not in the
 *     backing store, which gets them later (see "A cache in a file").
 *   - Nothing written is lost because the backing store failed once: a
 *     failed write-back leaves the block dirty in its buffer, and the error
 *     goes to the request that needed the write-back (for the background
 *     thread: the next bcache_flush).  A failed fill drops the block, so
 *     the next request reads it again.  A bypassing write that fails
 *     returns the error; its range then holds old or new bytes.
 *
 * Errors: every call that does I/O returns 0 or a positive errno value:
 * the callback's own, or
 *   EDEADLK  every buffer of the block's set is pinned (bcache_pin): by
 *            the calling thread alone, which cannot wait for itself, or
 *            for longer than BCACHE_PIN_WAIT_MS by other threads;
 *   EINVAL   a range or geometry the cache refuses (a range must end
 *            before the last block of the 64-bit byte space);
 *   ENOMEM   creation could not obtain its memory (or its index's);
 *   ENOTSUP  a fast zero (BCACHE_ZERO_FAST) the backing store cannot do.
 *
 * Threads: every call may be made from any thread at any time, except
 * bcache_destroy, which must be the last.  The cache never holds the
 * mutex of its index across a callback, so callbacks of distinct blocks
 * run in parallel; flushes (and the background thread's rounds, and
 * zeroes) run one at a time, but a flush's runs are written in parallel by
 * the write-back pool, and flushes called while one runs share the next.
 * The background write-back thread starts with the first write that
 * leaves more than config.dirty_high percent of the buffers dirty, and the
 * pool's threads with the first run handed to them (so a host that forks
 * after creation, but before the first such write, starts them in the
 * child); the thread stops in bcache_stop_writeback or bcache_destroy,
 * the pool in bcache_destroy.  Callbacks must not call back into the same
 * cache.
 */
#ifndef BLOCKCACHE_H
#define BLOCKCACHE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The backing store, reached through ctx, which the cache hands unchanged
 * to every callback.  Each callback returns 0 or a positive errno value.
 * A failed read may leave buf in any state (the cache discards a failed
 * fill); write_blocks never changes buf (the cache keeps a failed
 * write-back dirty, and writes the same bytes again later).
 */
typedef struct bcache_backend {
    void *ctx;
    /* Reads blocks first .. first + count - 1 into buf (count * block_size bytes). */
    int (*read_blocks)(void *ctx, uint64_t first, uint32_t count, void *buf);
    /* Writes buf (count * block_size bytes) to blocks first .. first + count - 1. */
    int (*write_blocks)(void *ctx, uint64_t first, uint32_t count, const void *buf);
    /* Makes blocks first .. first + count - 1 read as zeroes; flags are
     * BCACHE_ZERO_MAY_TRIM and BCACHE_ZERO_FAST.  NULL: the cache writes
     * zeroed blocks instead. */
    int (*zero_blocks)(void *ctx, uint64_t first, uint32_t count, unsigned flags);
    /* Makes every block written so far durable; NULL when there is nothing to do. */
    int (*flush)(void *ctx);
    /* Optional: as write_blocks, and the blocks are durable when it returns
     * (a store's native FUA).  NULL: a BCACHE_FUA write is made durable by
     * one call of flush after its blocks are written. */
    int (*write_blocks_fua)(void *ctx, uint64_t first, uint32_t count, const void *buf);
} bcache_backend;

/* Which buffer a new block takes over, and which dirty buffer is written back for it. */
enum bcache_policy {
    BCACHE_LRU, /* the least recently used (TOVRICK_TAKE_LRU) */
    BCACHE_MRU, /* the most recently used (libtovrick's plain choice) */
};

/* Where the index finds a buffer's block number. */
enum bcache_mapping {
    BCACHE_CALLER_MAPPING,  /* in the cache's own buffer record */
    BCACHE_DEFAULT_MAPPING, /* in libtovrick's copy of every id */
};

typedef struct bcache_config {
    uint32_t block_size; /* bytes per block, at least 1 */
    uint32_t num_sets;   /* a power of two, 1 to 65536 */
    uint32_t num_ways;   /* buffers per set, 1 to num_sets */
    enum bcache_policy policy;
    enum bcache_mapping mapping;
    /* Background write-back: when more than this percent of the buffers
     * are dirty, a thread of the cache writes dirty blocks back in block
     * order, in runs, until an eighth of the cache below it.  0 (or 100
     * and above): no thread. */
    uint32_t dirty_high;
    /* Scan resistance: a sequential stream of requests that has moved this
     * many bytes, or a sixteenth of the cache (1M at least) when that is
     * less (or one request this large), bypasses the cache: its reads
     * take dirty cached blocks from the cache and the rest from the
     * backing store, its writes update cached blocks in place and send
     * the others to the backing store.  So what a scan
     * leaves in the cache before it is seen as one is a small share of
     * it.  0: never. */
    uint64_t sequential_cutoff;
    /* Readahead: a stream of small sequential reads has the blocks after
     * it filled ahead, in runs, a window that doubles while the stream
     * stays sequential up to this many bytes.  Blocks filled ahead, and
     * every block a stream fills, are the first their set gives up.
     * 0: none. */
    uint32_t readahead_max;
    /* Write-back pool: threads that write back runs in parallel, each with
     * a staging area of BCACHE_FLUSH_RUN_BYTES, at most
     * BCACHE_WRITEBACK_JOBS_MAX.  0: every run is written by the thread
     * that needs it, one after another. */
    uint32_t writeback_jobs;
    /* Regions: a host that keeps several stores in one cache (the nbdkit
     * filter's exports) cuts the byte offsets into this many equal
     * regions, a power of two up to BCACHE_REGIONS_MAX, region r starting
     * at byte r * (2^64 / regions), one store each, whose size it tells
     * with bcache_set_region_size: readahead stops at the end of the
     * store of its region.  Needs a power-of-two block size.  0 or 1: one
     * store, all offsets (bcache_set_size). */
    uint32_t regions;
} bcache_config;

#define BCACHE_WRITEBACK_JOBS_MAX 64
#define BCACHE_REGIONS_MAX 4096

/* Counters since creation; read with bcache_get_stats. */
typedef struct bcache_stats {
    uint64_t hits;       /* block requests that found the block in its buffer */
    uint64_t misses;     /* block requests that took a buffer for the block */
    uint64_t fills;      /* reads of a block from the backing store */
    uint64_t writebacks; /* writes of a dirty block to the backing store */
    uint64_t writeback_errors; /* failed write_blocks calls of write-backs */
    uint64_t waits;      /* times a request slept until another one finished with a buffer */
    uint64_t pinned_full;/* requests refused with EDEADLK */
    uint64_t read_calls; /* read_blocks calls */
    uint64_t write_calls;/* write_blocks (and write_blocks_fua) calls */
    uint64_t zero_calls; /* zero_blocks calls */
    uint64_t flush_calls;/* flush calls */
    uint64_t bypassed;   /* blocks moved between the client and the backing store directly */
    uint64_t readahead;  /* blocks filled ahead of a stream */
    uint64_t file_syncs; /* syncs of the cache file */
    uint64_t entries_written; /* metadata entries written to the cache file */
} bcache_stats;

/* A write-back writes consecutive dirty blocks with one call of at most
 * this many bytes (or of one block, when a block is larger), copied into a
 * staging area of that size (or the size of the cache, when smaller) that
 * bcache_create allocates, one for each thread of the write-back pool and
 * one for a flush without a pool.  Requests' runs (fills, write-backs to make
 * room) are bounded the same way and by 256 blocks, and use four staging
 * areas of that size when the client's buffer cannot serve; a zero
 * without zero_blocks writes from a zeroed area of that size. */
#define BCACHE_FLUSH_RUN_BYTES (1u << 20)

/* How long a request waits for other threads to unpin a full set. */
#define BCACHE_PIN_WAIT_MS 1000

/* After a background write-back fails, the thread waits this long before
 * it tries again; meanwhile a flush, or a request that needs room, still
 * writes back what it needs itself. */
#define BCACHE_WRITEBACK_RETRY_MS 1000

/* Flags of a write request.  BCACHE_FUA: the written blocks are written
 * back and durable before it returns (with write_blocks_fua, or followed
 * by one flush of the backing store).
 * BCACHE_WRITE_THROUGH: they are written back before it returns, with no
 * flush of the backing store. */
#define BCACHE_FUA 1u
#define BCACHE_WRITE_THROUGH 2u

/* Flags of bcache_zero, handed on to zero_blocks.  BCACHE_ZERO_MAY_TRIM:
 * the backing store may deallocate the blocks.  BCACHE_ZERO_FAST: fail with
 * ENOTSUP, changing nothing, unless the backing store zeroes them faster
 * than writing them. */
#define BCACHE_ZERO_MAY_TRIM 4u
#define BCACHE_ZERO_FAST 8u

typedef struct bcache bcache;

/*
 * Returns NULL when the geometry is acceptable, else a sentence naming
 * the first field at fault.  bcache_create refuses exactly these.
 */
const char *bcache_config_error(const bcache_config *config);

/*
 * Creates a cache of num_sets * num_ways empty buffers over the backing
 * store, with all the memory reads, writes and flushes will use: the
 * buffers, their index, a flush's list of pointers to them and the
 * staging areas.  Returns the cache, or NULL with *err set to EINVAL (see
 * bcache_config_error; read_blocks or write_blocks NULL) or ENOMEM.
 * backend is copied.
 */
bcache *bcache_create(const bcache_config *config, const bcache_backend *backend, int *err);

/*
 * Frees the cache, stopping its write-back thread and pool first.  Dirty blocks are
 * dropped: call bcache_flush first (a cache file keeps them, and is marked
 * closed cleanly when its metadata is durable).  No other call may be
 * running or follow.
 */
void bcache_destroy(bcache *cache);

/*
 * Stops the background write-back thread and waits for it to end; none
 * starts after.  A host whose backing store goes away before
 * bcache_destroy (the nbdkit filter closes its plugin context) calls this
 * first, then its final bcache_flush.
 */
void bcache_stop_writeback(bcache *cache);

/*
 * Copies count bytes at byte offset into buf, filling missed blocks from
 * the backing store in runs (or, for a bypassing stream, reading them
 * straight into buf).  Returns 0 or the first error; on error buf is
 * partly written.
 */
int bcache_read(bcache *cache, void *buf, uint64_t count, uint64_t offset);

/*
 * Copies count bytes from buf (zeroes when buf is NULL) to byte offset and
 * marks the blocks dirty.  With BCACHE_FUA or BCACHE_WRITE_THROUGH the
 * blocks of the range still dirty are written back, in runs of
 * consecutive blocks, before the call returns; with BCACHE_FUA they are
 * durable too (see BCACHE_FUA).  The whole blocks of a bypassing stream that are not
 * cached go straight to the backing store instead, none of them cached
 * meanwhile.  Returns 0 or the first error; every byte that reached a
 * buffer stays there, dirty, whatever the backing store did.
 */
int bcache_write(bcache *cache, const void *buf, uint64_t count, uint64_t offset,
                 unsigned flags);

/*
 * Drops blocks first .. first + count - 1 from the cache, dirty or not:
 * their contents become whatever the backing store holds.  A pinned block
 * stays.  For a host that discards the same range in the backing store.
 */
void bcache_discard(bcache *cache, uint64_t first, uint64_t count);

/*
 * Writes back every block that was dirty when the call began, in block
 * order, consecutive blocks together (up to BCACHE_FLUSH_RUN_BYTES a
 * call), then flushes the backing store (a cache in a file commits its
 * writes to the file instead: see "A cache in a file").  Blocks whose write-back fails
 * stay dirty; the rest are written anyway.  Returns 0 or the first error
 * of the backing store (or of a background write-back since the last
 * flush); it allocates nothing, so never ENOMEM.  The runs go to the
 * write-back pool, up to config.writeback_jobs at once.  One flush runs at
 * a time: flushes called while one runs wait for it to end, and the next
 * one, which writes back what is dirty then, serves them all.
 */
int bcache_flush(bcache *cache);

/*
 * Keeps block `block` in a buffer until bcache_unpin, filling it first if
 * it is not cached.  Pins nest.  A set whose every buffer is pinned makes
 * requests for new blocks of it wait for an unpin, or fail with EDEADLK
 * (see above).  Returns 0 or an error.
 */
int bcache_pin(bcache *cache, uint64_t block);

/* Drops one pin of a pinned block. */
void bcache_unpin(bcache *cache, uint64_t block);

/*
 * Zeroes count bytes at byte offset.  The whole blocks of the range go to
 * zero_blocks (or writes of zeroed blocks when it is NULL or answers
 * ENOTSUP without BCACHE_ZERO_FAST), after every write-back of them that
 * began earlier has ended and with no block of the range filled
 * meanwhile; their cached copies then hold zeroes, clean.  The partial
 * blocks at the ends are written through the cache.  flags: BCACHE_FUA,
 * BCACHE_WRITE_THROUGH (as for bcache_write), BCACHE_ZERO_MAY_TRIM,
 * BCACHE_ZERO_FAST (ENOTSUP, nothing changed, when zero_blocks is NULL or
 * refuses its first call; a zero longer than one call that is refused
 * later is finished with writes of zeroed blocks).  Returns 0 or the
 * first error; when zeroing the whole blocks fails (but for a refused
 * fast zero, which changes nothing), their cached copies keep their bytes
 * and become dirty, since the backing store may be zeroed in part: the
 * range then reads as before the zero, and a later write-back makes the
 * backing store hold it too.
 */
int bcache_zero(bcache *cache, uint64_t count, uint64_t offset, unsigned flags);

/* Tells the cache the backing store's size in bytes: readahead stops at
 * its end.  Until told, there is no readahead.  With regions, the size
 * of the store of region 0. */
void bcache_set_size(bcache *cache, uint64_t bytes);

/* Tells the cache the size in bytes of the store of region `region`
 * (config.regions), counted from the region's first byte and cut at its
 * end: readahead in the region stops there.  Until told, none in it.  A
 * region past config.regions is ignored. */
void bcache_set_region_size(bcache *cache, uint32_t region, uint64_t bytes);

/* Tells the cache whether write_blocks_fua is the store's own FUA (1, what
 * it assumes at creation when write_blocks_fua is given) or would cost a
 * flush per call (0): then a BCACHE_FUA write writes its runs with
 * write_blocks and flushes once after them. */
void bcache_set_fua(bcache *cache, int native);

/* Copies the counters.  The four call counters are counted as each call
 * is made, outside the cache's lock; the others are consistent with one
 * another. */
void bcache_get_stats(bcache *cache, bcache_stats *out);

/* Number of dirty blocks now. */
uint32_t bcache_num_dirty(bcache *cache);

/*
 * Returns 1 when some block of first .. first + count - 1 is cached dirty
 * (being written back included: a block turns clean only once the backing
 * store accepted it), else 0.  So every block of a range that answers 0
 * reads from the backing store as from the cache, writes still running
 * aside.  Cost: one lookup per block, or for a range of more blocks than
 * the cache holds, one walk of the index; the mutex is held throughout.
 */
int bcache_dirty_in(bcache *cache, uint64_t first, uint64_t count);

/*
 * Writes back every dirty block, in runs, and flushes the backing store:
 * for a cache in RAM, bcache_flush; for a cache in a file, what its flush
 * leaves to the background thread (a host's shutdown, a writethrough
 * host's flush).  Returns 0 or the first error; blocks that fail stay
 * dirty (and, in a file, stay there).
 */
int bcache_write_back(bcache *cache);

/* ---- A cache in a file ----
 *
 * bcache_create_on_file keeps the buffers' bytes in a cache file (a
 * regular file, created sparse when missing, or a block device) instead
 * of RAM: block k of the cache is bytes data_offset + k * block_size of
 * it, and RAM holds the index and one record per block (docs/cache-file.md
 * says how many bytes).  Every call above works the same, except:
 *   - bcache_flush makes every write that returned before it durable in
 *     the cache file (its data and the metadata naming it), not in the
 *     backing store, and flushes the backing store only when writes went
 *     straight to it (a bypassing stream, a zero) since its last flush.  A
 *     BCACHE_FUA write or zero is a write followed by that flush; with
 *     BCACHE_WRITE_THROUGH too, it reaches the backing store as in RAM.
 *   - The background thread writes dirty blocks back above dirty_high, and
 *     all of them once BCACHE_FILE_WRITEBACK_MS passed without a round
 *     (and as soon as bcache_start_writeback finds blocks a restart left
 *     dirty), each round followed by the backing store's flush; only then are they
 *     marked clean in the file, and only then may their buffers hold other
 *     blocks.  It starts with bcache_start_writeback, or with the first
 *     write.
 *   - bcache_destroy makes the file's metadata durable and marks it closed
 *     cleanly: dirty blocks stay in the file, and the next
 *     bcache_create_on_file on it restores every clean and dirty block.
 * The file's format and the order of its writes, which let a crash at any
 * moment lose nothing a flush acknowledged, are described in
 * docs/cache-file.md.
 */

/* Bytes an identity of the backing store may have. */
#define BCACHE_IDENTITY_MAX 1024

/* A cache in a file writes every dirty block back once this long passed
 * without a round of write-back (bcache's writeback_delay is as long). */
#define BCACHE_FILE_WRITEBACK_MS 30000

/*
 * The bytes of a cache file reached through the caller's callbacks (the
 * engine's crash test records them); each returns 0 or a positive errno
 * value.  The engine calls them from any thread, several at once.
 */
typedef struct bcache_file_io {
    void *ctx;
    /* Reads count bytes at offset, all of them (EIO past the end). */
    int (*read)(void *ctx, void *buf, size_t count, uint64_t offset);
    /* Writes count bytes at offset. */
    int (*write)(void *ctx, const void *buf, size_t count, uint64_t offset);
    /* Makes every byte written before the call durable. */
    int (*sync)(void *ctx);
    uint64_t size; /* the file's size in bytes */
} bcache_file_io;

typedef struct bcache_file {
    const char *path;         /* named in messages; opened unless io is given */
    const bcache_file_io *io; /* NULL: path, read and written with pread and pwrite,
                               * made durable with fdatasync */
    const char *identity;     /* the backing store's, at most BCACHE_IDENTITY_MAX bytes:
                               * kept in a new file, and a file with another is refused */
    int reset;                /* start empty whatever the file holds, dirty blocks included */
} bcache_file;

/* What bcache_create_on_file found. */
typedef struct bcache_file_report {
    char refused[600];     /* why the file was refused (the call failed), else "" */
    int created;           /* the file was made or formatted now */
    int recovered;         /* it had not been closed cleanly: entries were checked */
    uint64_t clean, dirty; /* blocks restored */
    uint64_t dropped;      /* entries not restored: torn, outdated or failing their
                            * data's checksum after a crash, or more than a set holds */
    uint64_t thrown_away;  /* with reset: dirty blocks the file held, now lost */
} bcache_file_report;

/*
 * Bytes a new cache file of this geometry takes: a header, one metadata
 * entry per block and the blocks, aligned to the block size.
 */
uint64_t bcache_file_bytes(const bcache_config *config);

/*
 * Reads the geometry a cache file was made with (block_size, num_sets,
 * num_ways) into config.  Returns 0; ENOENT when there is no file (or an
 * empty one); EINVAL when it is not a cache file, with why saying so; or
 * the error of reading it.
 */
int bcache_file_geometry(const bcache_file *file, bcache_config *config, char *why,
                         size_t why_size);

/*
 * bcache_create on a cache file: creates the file when missing (its size
 * bcache_file_bytes), formats an empty one, else checks that it is a cache
 * file of this geometry and identity, not truncated, and restores every
 * clean and dirty block it holds (after a crash, checking each clean
 * block's data against its checksum).  Refuses (NULL, *err EINVAL, and
 * report->refused saying what differs) a file of another format version,
 * block size, geometry or identity, a truncated or corrupt one, and any
 * file that is not a cache file; with file->reset it formats the file
 * instead, counting the dirty blocks thrown away.  Other errors are the
 * system's (EACCES, EROFS, ENOSPC, ...), also described in
 * report->refused.  Nothing is written to a refused file.
 */
bcache *bcache_create_on_file(const bcache_config *config, const bcache_backend *backend,
                              const bcache_file *file, bcache_file_report *report, int *err);

/*
 * The backing store's size, checked against the one a cache file recorded:
 * a file made before the size was known records it now.  Returns 0; or
 * EINVAL when the file recorded another size (why names both), after which
 * the cache must not be used with this store; or the error of recording
 * it.  For a cache in RAM, 0.
 */
int bcache_file_check_size(bcache *cache, uint64_t bytes, char *why, size_t why_size);

/*
 * The backing store is reachable: starts the background write-back thread
 * if blocks are dirty (a cache file restored them) and dirty_high allows
 * one, and has it write them all back now.  Before this call, only a write
 * starts it.
 */
void bcache_start_writeback(bcache *cache);

#ifdef __cplusplus
}
#endif

#endif /* BLOCKCACHE_H */
