/* SPDX-License-Identifier: MIT */
/*
 * cachefile.c - a cache in a file: where a buffer's bytes live, the file's
 * format, opening and restoring it, and commits of its metadata.
 *
 * A cache in RAM keeps buffer k's bytes at memory + k * block_size; a
 * cache in a file keeps them in the file, in the buffer's slot, and RAM
 * holds the index and the buffer records only.  bcache_read_buffer and
 * bcache_write_buffer (internal.h) are the one way to a buffer's bytes:
 * a memcpy in RAM, a pread or pwrite of the slot here.
 *
 * The file (every number little-endian):
 *
 *   0            superblock, copy 0 (SB_BYTES of a 4 KiB page)
 *   4096         superblock, copy 1
 *   8192         metadata: slot k's two entry copies, 32 bytes each, at
 *                meta_offset + 64 k
 *   data_offset  slot k's bytes at data_offset + k * block_size; a
 *                multiple of the block size (and of 4 KiB)
 *   end          data_offset + slots * block_size: the file's size
 *
 * The superblock names the format (magic, version), the geometry (block
 * size, sets, ways, slots and the offsets above), the backing store
 * (identity, size once known), a format id that every entry repeats, and
 * the state: OPEN while a cache uses the file, CLOSED after a clean close.
 * An entry says EMPTY, CLEAN(block, checksum of its bytes) or
 * DIRTY(block), with a sequence number and a CRC-32C of the entry seeded
 * with its slot, so that a torn or misplaced entry reads as invalid.
 *
 * The rules that make any crash safe (a crash may drop, or tear to any
 * part, every write that no completed sync covers):
 *
 *   1. Bytes are written in place: a slot always holds its buffer's
 *      bytes, which may be newer than its entry says.  A write of a
 *      block's bytes therefore leaves every byte old or new: both were
 *      written to that block.
 *   2. Two copies per entry.  Each write goes to the copy that is not the
 *      newest durable one, and keeps going to it until a sync has covered
 *      it; only then is the other copy next.  A torn entry write leaves
 *      the durable copy whole; restore takes the valid copy with the
 *      higher sequence number.  (A journal would add a second write of
 *      every entry and a replay; two copies cost 32 bytes a slot.)
 *   3. DIRTY(X) in slot k is written only after a sync of the data
 *      (commit step 2) and only for a buffer that held X, dirty, since
 *      before it, so its bytes in the slot are X's.  From then on, while
 *      the newest entry may say DIRTY(X) (or a commit is writing it), the
 *      buffer stays dirty and keeps X (it can take no other block): it is
 *      made clean only once a CLEAN entry for it is durable (after the
 *      backing store's flush made the bytes durable there: writeback.c),
 *      and dropped by a discard only once an EMPTY entry is durable.  So a
 *      DIRTY entry never names bytes of another block.
 *   4. CLEAN(X, c) needs no order: after a crash, the slot's bytes are
 *      restored as X only if their checksum is c.  A clean buffer may take
 *      another block at any moment and overwrite its slot before its entry
 *      changes; the checksum then fails, and X, clean, is read from the
 *      backing store.  A buffer that takes a new block stops counting its
 *      checksum (F_SUMMED) until its bytes are the new block's, so no
 *      CLEAN entry pairs the new block with the old bytes.
 *   5. Restore takes, for each block, the newest entry that names it; if
 *      that one fails its checksum, the block is not restored at all, so
 *      an older entry of a slot that gave the block up never serves stale
 *      bytes.  And each commit rewrites, in the same sync, every slot
 *      whose entry names a block the slot no longer holds.
 *   6. The superblock says OPEN (durably) before the first byte of the
 *      run is written, and CLOSED only after a final commit; opening a
 *      file that says OPEN checks the data of every CLEAN entry restored.
 *
 * A commit (bcache_commit, under meta_mutex) brings the entry of every
 * buffer listed in `changed` in line with the buffer: the list gets a
 * buffer whenever what its entry should say changes (buffer.c).  Steps:
 *   1. under the mutex, mark each listed buffer: P_DIRTY if dirty (rule
 *      3 keeps it so), else P_SCANNED; and the buffers given, P_CLEANING
 *      (a round's) or P_DROPPING (a discard's);
 *   2. sync the data when some P_DIRTY entry does not say DIRTY yet;
 *   3. in chunks of COMMIT_CHUNK, under the mutex, decide each entry and
 *      its copy (rule 2), then write the chunk outside it;
 *   4. sync;
 *   5. under the mutex, note what each entry now says, flip the copies of
 *      the slots written, and make the cleanings clean.
 * A failed sync is never retried as if nothing happened: the cache keeps
 * serving, but every later commit (every flush) fails.
 */
#define _GNU_SOURCE /* fallocate's neighbours; O_CLOEXEC */
#define _FILE_OFFSET_BITS 64

#include "checksum.h"
#include "fullio.h"
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define SB_PAGE 4096u          /* each superblock copy's page */
#define HEADER_BYTES 8192u     /* both copies */
#define ENTRY_BYTES 32u        /* one copy of an entry */
#define SLOT_META_BYTES 64u    /* both copies */
#define FORMAT_VERSION 1u
#define IDENTITY_AT 100u
#define SB_BYTES (IDENTITY_AT + BCACHE_IDENTITY_MAX + 4u) /* the last 4: the CRC */
#define META_CHUNK_SLOTS 1024u /* slots read at once while restoring */

static const char magic[16] = "tovrick cache\n\0";

enum sb_state { SB_OPEN = 1, SB_CLOSED = 2 };
enum entry_state { E_NEVER = 0, E_EMPTY = 1, E_CLEAN = 2, E_DIRTY = 3 };

/* ---- Layout ---- */

struct layout {
    uint32_t block_size, num_sets, num_ways;
    uint64_t slots, meta_offset, data_offset, end;
};

static struct layout layout_of(const bcache_config *config)
{
    struct layout l;
    uint64_t align = config->block_size > SB_PAGE ? config->block_size : SB_PAGE;
    l.block_size = config->block_size;
    l.num_sets = config->num_sets;
    l.num_ways = config->num_ways;
    l.slots = (uint64_t)config->num_sets * config->num_ways;
    l.meta_offset = HEADER_BYTES;
    l.data_offset = (l.meta_offset + l.slots * SLOT_META_BYTES + align - 1) / align * align;
    l.end = l.data_offset + l.slots * config->block_size;
    return l;
}

uint64_t bcache_file_bytes(const bcache_config *config)
{
    return layout_of(config).end;
}

/* ---- Little-endian fields ---- */

static void put32(unsigned char *p, uint32_t v)
{
    int k;
    for (k = 0; k < 4; k++)
        p[k] = (unsigned char)(v >> (8 * k));
}

static void put64(unsigned char *p, uint64_t v)
{
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

static uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t get64(const unsigned char *p)
{
    return get32(p) | (uint64_t)get32(p + 4) << 32;
}

static int all_zero(const unsigned char *p, size_t n)
{
    size_t k;
    for (k = 0; k < n; k++)
        if (p[k])
            return 0;
    return 1;
}

/* ---- The superblock ---- */

struct superblock {
    uint64_t seq;
    uint32_t format, state;
    struct layout layout;
    int has_store_size;
    uint64_t store_size;
    char identity[BCACHE_IDENTITY_MAX + 1];
};

static void encode_superblock(const struct superblock *sb, unsigned char *p)
{
    size_t id_len = strlen(sb->identity);
    memset(p, 0, SB_PAGE);
    memcpy(p, magic, sizeof magic);
    put32(p + 16, FORMAT_VERSION);
    put32(p + 20, SB_BYTES);
    put64(p + 24, sb->seq);
    put32(p + 32, sb->format);
    put32(p + 36, sb->state);
    put32(p + 40, sb->layout.block_size);
    put32(p + 44, sb->layout.num_sets);
    put32(p + 48, sb->layout.num_ways);
    put32(p + 52, (uint32_t)sb->has_store_size);
    put64(p + 56, sb->layout.slots);
    put64(p + 64, sb->layout.meta_offset);
    put64(p + 72, sb->layout.data_offset);
    put64(p + 80, sb->layout.end);
    put64(p + 88, sb->store_size);
    put32(p + 96, (uint32_t)id_len);
    memcpy(p + IDENTITY_AT, sb->identity, id_len);
    put32(p + SB_BYTES - 4, bcache_crc32c(0, p, SB_BYTES - 4));
}

/* What one copy of the superblock holds. */
enum sb_copy { SB_VALID, SB_BLANK, SB_FOREIGN, SB_OTHER_VERSION, SB_TORN };

static enum sb_copy decode_superblock(const unsigned char *p, struct superblock *sb,
                                      uint32_t *version)
{
    uint32_t bytes, id_len;
    if (all_zero(p, SB_PAGE))
        return SB_BLANK;
    if (memcmp(p, magic, sizeof magic) != 0)
        return SB_FOREIGN;
    *version = get32(p + 16);
    bytes = get32(p + 20);
    if (bytes < 8 || bytes > SB_PAGE || get32(p + bytes - 4) != bcache_crc32c(0, p, bytes - 4))
        return SB_TORN;
    if (*version != FORMAT_VERSION || bytes != SB_BYTES)
        return SB_OTHER_VERSION;
    sb->seq = get64(p + 24);
    sb->format = get32(p + 32);
    sb->state = get32(p + 36);
    sb->layout.block_size = get32(p + 40);
    sb->layout.num_sets = get32(p + 44);
    sb->layout.num_ways = get32(p + 48);
    sb->has_store_size = get32(p + 52) != 0;
    sb->layout.slots = get64(p + 56);
    sb->layout.meta_offset = get64(p + 64);
    sb->layout.data_offset = get64(p + 72);
    sb->layout.end = get64(p + 80);
    sb->store_size = get64(p + 88);
    id_len = get32(p + 96);
    if (id_len > BCACHE_IDENTITY_MAX)
        return SB_TORN;
    memcpy(sb->identity, p + IDENTITY_AT, id_len);
    sb->identity[id_len] = '\0';
    return SB_VALID;
}

/* ---- Entries ---- */

struct entry {
    uint64_t block, seq;
    uint32_t format, data_crc;
    unsigned state; /* enum entry_state */
};

static uint32_t entry_crc(const unsigned char *p, uint64_t slot)
{
    unsigned char seed[8];
    put64(seed, slot);
    return bcache_crc32c(bcache_crc32c(0, seed, sizeof seed), p, ENTRY_BYTES - 4);
}

static void encode_entry(const struct entry *e, uint64_t slot, unsigned char *p)
{
    memset(p, 0, ENTRY_BYTES);
    put64(p, e->block);
    put64(p + 8, e->seq);
    put32(p + 16, e->format);
    put32(p + 20, e->data_crc);
    p[24] = (unsigned char)e->state;
    put32(p + ENTRY_BYTES - 4, entry_crc(p, slot));
}

/* What one copy of an entry holds. */
enum copy_kind { C_VALID, C_ZERO, C_INVALID };

static enum copy_kind decode_entry(const unsigned char *p, uint64_t slot, struct entry *e)
{
    if (all_zero(p, ENTRY_BYTES))
        return C_ZERO;
    if (get32(p + ENTRY_BYTES - 4) != entry_crc(p, slot) || p[24] < E_EMPTY || p[24] > E_DIRTY)
        return C_INVALID;
    e->block = get64(p);
    e->seq = get64(p + 8);
    e->format = get32(p + 16);
    e->data_crc = get32(p + 20);
    e->state = p[24];
    return C_VALID;
}

/* A slot's newest entry of this format, from its two copies. */
struct slot_state {
    struct entry newest; /* state E_NEVER: none */
    unsigned newest_copy;
    uint64_t max_seq;    /* of its valid copies of this format */
    int corrupt;         /* both copies damaged: no crash makes that */
};

static struct slot_state read_slot_meta(const unsigned char *p, uint64_t slot, uint32_t format)
{
    struct slot_state s;
    struct entry e[2];
    enum copy_kind kind[2];
    unsigned k;
    memset(&s, 0, sizeof s);
    for (k = 0; k < 2; k++) {
        kind[k] = decode_entry(p + k * ENTRY_BYTES, slot, &e[k]);
        if (kind[k] != C_VALID || e[k].format != format)
            continue;
        if (e[k].seq > s.max_seq)
            s.max_seq = e[k].seq;
        if (s.newest.state == E_NEVER || e[k].seq > s.newest.seq) {
            s.newest = e[k];
            s.newest_copy = k;
        }
    }
    s.corrupt = kind[0] == C_INVALID && kind[1] == C_INVALID;
    return s;
}

/* ---- The file's bytes: the POSIX callbacks ---- */

static int posix_read(void *ctx, void *buf, size_t n, uint64_t offset)
{
    int64_t got = fullio_pread(*(int *)ctx, buf, n, offset);
    if (got < 0)
        return errno;
    return (uint64_t)got == n ? 0 : EIO;
}

static int posix_write(void *ctx, const void *buf, size_t n, uint64_t offset)
{
    return fullio_pwrite(*(int *)ctx, buf, n, offset) == 0 ? 0 : errno;
}

static int posix_sync(void *ctx)
{
    return fdatasync(*(int *)ctx) == 0 ? 0 : errno;
}

/* Counts and performs one sync of the file. */
static int sync_file(bcache *c)
{
    __atomic_fetch_add(&c->stats.file_syncs, 1, __ATOMIC_RELAXED);
    return c->file->io.sync(c->file->io.ctx);
}

/* ---- A buffer's bytes ---- */

static uint64_t slot_offset(const bcache *c, uint32_t slot)
{
    return c->file->data_offset + (uint64_t)slot * c->block_size;
}

int bcache_file_read_slot(bcache *c, const struct buffer *b, uint32_t in, uint32_t len, void *dst)
{
    bcache_check_owner(b);
    return c->file->io.read(c->file->io.ctx, dst, len, slot_offset(c, b->slot) + in);
}

int bcache_file_write_slot(bcache *c, const struct buffer *b, uint32_t in, uint32_t len,
                           const void *src)
{
    int err;
    bcache_check_owner(b);
    /* src NULL: zeroes, from the zeroed area, which holds a block or more */
    err = c->file->io.write(c->file->io.ctx, src ? src : c->zeroes, len,
                            slot_offset(c, b->slot) + in);
    __atomic_fetch_add(&c->file->writes, 1, __ATOMIC_SEQ_CST); /* ended: see `writes` */
    return err;
}

uint32_t bcache_block_crc(const bcache *c, const void *bytes)
{
    return c->file ? bcache_crc32c(0, bytes, c->block_size) : 0;
}

/* ---- The superblock, written ---- */

static struct superblock superblock_of(const bcache *c, uint32_t state)
{
    struct superblock sb;
    bcache_config config;
    memset(&sb, 0, sizeof sb);
    config.block_size = c->block_size;
    config.num_sets = c->index->num_sets;
    config.num_ways = c->index->num_ways;
    sb.layout = layout_of(&config);
    sb.format = c->file->format;
    sb.state = state;
    sb.has_store_size = c->file->has_store_size;
    sb.store_size = c->file->store_size;
    memcpy(sb.identity, c->file->identity, sizeof sb.identity);
    return sb;
}

/* Writes the superblock with `state` into the copy not written last, and
 * syncs; the next write goes to the other copy only after that sync. */
static int write_superblock(bcache *c, uint32_t state)
{
    struct superblock sb = superblock_of(c, state);
    struct cachefile *f = c->file;
    int err;
    BCACHE_META_HELD(c);
    sb.seq = f->seq++;
    encode_superblock(&sb, f->block_buf);
    err = f->io.write(f->io.ctx, f->block_buf, SB_PAGE, (uint64_t)f->sb_next * SB_PAGE);
    if (err == 0)
        err = sync_file(c);
    if (err == 0)
        f->sb_next ^= 1;
    return err;
}

/* ---- Commits ---- */

/* A cleaning is still due: the buffer is dirty, at the version noted, and
 * its bytes are the ones its last write-back wrote (and, no write-back
 * running or in flight, `crc` is theirs). */
static int cleaning_due(const struct buffer *b, uint32_t version)
{
    return tovrick_is_dirty(&b->hdr) && b->version == version && (b->file_flags & F_WRITTEN) &&
           b->busy != WRITING && !b->flight;
}

/* Step 1: marks the buffers a commit covers; returns whether a DIRTY entry
 * will be new (the data must be synced before it). */
static int mark_commit(bcache *c, uint32_t m, struct buffer **items, const uint32_t *versions,
                       uint32_t n, enum commit_kind kind)
{
    struct cachefile *f = c->file;
    uint32_t k;
    int new_dirty = 0;
    for (k = 0; k < n; k++) {
        if (items[k]->pending != P_NONE)
            continue;
        if (kind == COMMIT_CLEAN && cleaning_due(items[k], versions[k]))
            items[k]->pending = P_CLEANING;
        else if (kind == COMMIT_EMPTY && tovrick_is_dirty(&items[k]->hdr))
            items[k]->pending = P_DROPPING;
    }
    for (k = 0; k < m; k++) {
        struct buffer *b = bcache_buffer_at(c, f->changed[k]);
        b->file_flags &= ~F_CHANGED;
        if (b->pending != P_NONE)
            continue;
        b->pending = tovrick_is_dirty(&b->hdr) ? P_DIRTY : P_SCANNED;
        new_dirty |= b->pending == P_DIRTY && b->disk != DISK_DIRTY;
    }
    return new_dirty;
}

/* Step 3, one buffer: the entry its mark asks for now, in *job; 0 (and the
 * mark gone) when there is none to write.  `given`: b is one of the
 * buffers the commit was given (with `version`, a cleaning's), else one
 * of `changed`, which leaves the given ones to their own pass. */
static int decide_entry(bcache *c, struct buffer *b, int given, uint32_t version,
                        struct entry_job *job)
{
    unsigned state;
    if (given != (b->pending == P_CLEANING || b->pending == P_DROPPING))
        return 0;
    switch (b->pending) {
    case P_CLEANING:
        state = DISK_CLEAN;
        if (!cleaning_due(b, version)) { /* written or written back again since step 1 */
            b->pending = P_NONE;
            return 0;
        }
        break;
    case P_DROPPING:
        state = DISK_EMPTY;
        break;
    case P_DIRTY:
        state = DISK_DIRTY;
        break;
    case P_SCANNED:
        state = bcache_entry_target(c, b);
        if (state == DISK_DIRTY) { /* dirtied since step 1: listed again, for the next */
            b->pending = P_NONE;
            return 0;
        }
        break;
    default:
        return 0;
    }
    if (state == b->disk && b->pending != P_CLEANING && b->pending != P_DROPPING) {
        b->pending = P_NONE;
        return 0;
    }
    if (b->pending == P_SCANNED)
        b->pending = state == DISK_CLEAN ? P_CLEAN : P_EMPTY;
    job->block = state == DISK_EMPTY ? 0 : b->number;
    job->slot = b->slot;
    job->crc = state == DISK_CLEAN ? b->crc : 0;
    job->state = (unsigned char)state;
    job->copy = (b->file_flags & F_NEXT1) ? 1 : 0;
    return 1;
}

/* Writes the entries of jobs[0 .. n - 1]; 0 or the first error. */
static int write_jobs(bcache *c, const struct entry_job *jobs, uint32_t n)
{
    static const unsigned states[] = {E_EMPTY, E_CLEAN, E_DIRTY};
    struct cachefile *f = c->file;
    unsigned char bytes[ENTRY_BYTES];
    uint32_t k;
    int err = 0;
    for (k = 0; err == 0 && k < n; k++) {
        struct entry e = {jobs[k].block, f->seq++, f->format, jobs[k].crc, states[jobs[k].state]};
        encode_entry(&e, jobs[k].slot, bytes);
        err = f->io.write(f->io.ctx, bytes, ENTRY_BYTES,
                          f->meta_offset + (uint64_t)jobs[k].slot * SLOT_META_BYTES +
                              jobs[k].copy * ENTRY_BYTES);
    }
    __atomic_fetch_add(&c->stats.entries_written, k, __ATOMIC_RELAXED);
    return err;
}

/* Step 3 over the buffers given (items[], versions[] for cleanings) or,
 * when items is NULL, those of changed[]: decides and writes their entries
 * in chunks.  Adds to *wrote the entries written. */
static int write_entries(bcache *c, struct buffer **items, const uint32_t *versions,
                         const uint32_t *changed, uint32_t n, uint32_t *wrote)
{
    struct cachefile *f = c->file;
    uint32_t k = 0;
    int err = 0;
    while (err == 0 && k < n) {
        uint32_t jobs = 0;
        bcache_lock(c);
        for (; k < n && jobs < COMMIT_CHUNK; k++) {
            struct buffer *b = items ? items[k] : bcache_buffer_at(c, changed[k]);
            jobs += (uint32_t)decide_entry(c, b, items != NULL, versions ? versions[k] : 0,
                                           &f->jobs[jobs]);
        }
        bcache_unlock(c);
        err = write_jobs(c, f->jobs, jobs);
        *wrote += jobs;
    }
    return err;
}

/* Step 5 for one buffer: what its entry says now that the commit is
 * durable (ok), or, when it failed, that its durable copy still holds. */
static void settle_entry(bcache *c, struct buffer *b, int ok, const uint32_t *version)
{
    unsigned pending = b->pending;
    b->pending = P_NONE;
    if (ok && pending != P_NONE && pending != P_SCANNED) {
        b->file_flags ^= F_NEXT1;
        if (pending == P_EMPTY || pending == P_DROPPING)
            b->disk = DISK_EMPTY;
        else if (pending == P_DIRTY)
            b->disk = DISK_DIRTY;
        else /* CLEAN: current unless the buffer changed since it was decided */
            b->disk = (b->file_flags & F_CHANGED) ? DISK_OUTDATED : DISK_CLEAN;
        if (pending == P_CLEANING && b->disk == DISK_CLEAN && cleaning_due(b, *version))
            bcache_clean_committed(c, b);
    }
    bcache_note_entry(c, b);
}

int bcache_commit(bcache *c, struct buffer **items, const uint32_t *versions, uint32_t n,
                  enum commit_kind kind)
{
    struct cachefile *f = c->file;
    uint32_t m, k, wrote = 0;
    uint64_t writes;
    int err, new_dirty, sync_failed = 0;
    BCACHE_META_HELD(c);
    bcache_lock(c);
    if ((err = f->sync_err) != 0) {
        bcache_unlock(c);
        return err;
    }
    m = f->n_changed;
    new_dirty = mark_commit(c, m, items, versions, n, kind); /* 1 */
    bcache_unlock(c);
    writes = __atomic_load_n(&f->writes, __ATOMIC_SEQ_CST);
    if (new_dirty && (err = sync_file(c)) != 0) /* 2 */
        sync_failed = 1;
    if (err == 0)
        err = write_entries(c, items, versions, NULL, n, &wrote); /* 3 */
    if (err == 0)
        err = write_entries(c, NULL, NULL, f->changed, m, &wrote);
    if (err == 0 && (wrote > 0 || writes != f->synced)) { /* 4 */
        err = sync_file(c);
        sync_failed = err != 0;
    }
    bcache_lock(c);
    if (sync_failed && f->sync_err == 0)
        f->sync_err = err; /* what reached the file is unknown: no later commit may trust it */
    if (err == 0)
        f->synced = writes;
    for (k = 0; k < n; k++) /* 5 */
        settle_entry(c, items[k], err == 0, versions ? &versions[k] : NULL);
    for (k = 0; k < m; k++)
        settle_entry(c, bcache_buffer_at(c, f->changed[k]), err == 0, NULL);
    memmove(f->changed, f->changed + m, (size_t)(f->n_changed - m) * sizeof *f->changed);
    f->n_changed -= m;
    bcache_unlock(c);
    return err;
}

/* ---- Opening: refusals ---- */

/* Says why into the report (with the file's path) and returns err. */
__attribute__((format(printf, 4, 5))) static int refuse(bcache_file_report *r, const char *path,
                                                        int err, const char *fmt, ...)
{
    va_list ap;
    int n = snprintf(r->refused, sizeof r->refused, "%s ", path);
    va_start(ap, fmt);
    if (n > 0 && (size_t)n < sizeof r->refused)
        vsnprintf(r->refused + n, sizeof r->refused - (size_t)n, fmt, ap);
    va_end(ap);
    return err;
}

/* What a file whose superblock is valid must match; 0 or a refusal. */
static int check_superblock(const struct superblock *sb, const struct layout *l,
                            const char *identity, uint64_t size, const char *path,
                            bcache_file_report *r)
{
    const struct layout *h = &sb->layout;
    if (h->block_size != l->block_size)
        return refuse(r, path, EINVAL, "was made for blocks of %" PRIu32 " bytes, not %" PRIu32,
                      h->block_size, l->block_size);
    if (h->num_sets != l->num_sets || h->num_ways != l->num_ways)
        return refuse(r, path, EINVAL,
                      "holds %" PRIu64 " blocks (%" PRIu32 " sets x %" PRIu32 " ways), not %" PRIu64
                      " (%" PRIu32 " x %" PRIu32 "): it was made for another cache size",
                      (uint64_t)h->num_sets * h->num_ways, h->num_sets, h->num_ways, l->slots,
                      l->num_sets, l->num_ways);
    if (strcmp(sb->identity, identity) != 0)
        return refuse(r, path, EINVAL,
                      "belongs to another backing store: its identity is '%s', this one's '%s'",
                      sb->identity, identity);
    if (h->slots != l->slots || h->meta_offset != l->meta_offset ||
        h->data_offset != l->data_offset || h->end != l->end)
        return refuse(r, path, EINVAL, "is corrupt: its superblock's layout is not its geometry's");
    if (size < l->end)
        return refuse(r, path, EINVAL, "is truncated: %" PRIu64 " bytes, its layout needs %" PRIu64,
                      size, l->end);
    return 0;
}

/* ---- Opening: the header ---- */

/* The header of a file, read and judged. */
struct header {
    int blank;             /* no superblock at all: an empty or zeroed file */
    int valid;             /* sb holds the newest valid copy */
    unsigned newest;       /* its copy */
    struct superblock sb;
    const char *why;       /* neither: what it is instead */
    uint32_t version;      /* SB_OTHER_VERSION: the version found */
};

static int read_header(const bcache_file_io *io, uint64_t size, unsigned char *page,
                       struct header *h)
{
    enum sb_copy kind[2];
    struct superblock sb;
    unsigned k;
    int err;
    memset(h, 0, sizeof *h);
    if (size < HEADER_BYTES) {
        h->blank = size == 0;
        h->why = "is not a tovrick cache file (too small for one)";
        return 0;
    }
    for (k = 0; k < 2; k++) {
        if ((err = io->read(io->ctx, page, SB_PAGE, (uint64_t)k * SB_PAGE)) != 0)
            return err;
        kind[k] = decode_superblock(page, &sb, &h->version);
        if (kind[k] == SB_VALID && (!h->valid || sb.seq > h->sb.seq)) {
            h->valid = 1;
            h->newest = k;
            h->sb = sb;
        }
    }
    /* Blank, or a format cut short: formatting writes copy 1, then copy 0,
     * before anything else, and later writes always leave a valid copy;
     * so no valid copy and a blank copy 0 mean nothing was ever kept. */
    h->blank = !h->valid && kind[0] == SB_BLANK && kind[1] != SB_OTHER_VERSION;
    if (kind[0] == SB_OTHER_VERSION || kind[1] == SB_OTHER_VERSION)
        h->why = "has another format version";
    else if (kind[0] == SB_TORN && kind[1] != SB_FOREIGN)
        h->why = "is corrupt: its superblock fails its checksum";
    else
        h->why = "is not a tovrick cache file";
    return 0;
}

/* ---- Opening: the file itself ---- */

/* Bytes of a regular file or a block device open as fd. */
static int size_of(int fd, const struct stat *st, uint64_t *size)
{
    off_t end;
    if (S_ISREG(st->st_mode)) {
        *size = (uint64_t)st->st_size;
        return 0;
    }
    if ((end = lseek(fd, 0, SEEK_END)) < 0)
        return errno;
    *size = (uint64_t)end;
    return 0;
}

/* A regular file's space for the header and the metadata, so that no
 * entry write fails for want of it; filesystems without fallocate skip it. */
static int reserve_metadata(int fd, const struct layout *l)
{
    int err = posix_fallocate(fd, 0, (off_t)l->data_offset);
    return err == EOPNOTSUPP || err == EINVAL ? 0 : err;
}

/* Opens path read-write (the file must exist); fills f->fd, f->io, *size. */
static int open_existing(struct cachefile *f, const char *path, uint64_t *size, int *regular,
                         bcache_file_report *r)
{
    struct stat st;
    int err;
    if ((f->fd = open(path, O_RDWR | O_CLOEXEC)) < 0)
        return errno == ENOENT ? ENOENT
                               : refuse(r, path, errno, "cannot be opened for writing: %s",
                                        strerror(errno));
    if (fstat(f->fd, &st) != 0 || (err = size_of(f->fd, &st, size)) != 0)
        return refuse(r, path, errno ? errno : EIO, "cannot be read: %s", strerror(errno));
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return refuse(r, path, EINVAL, "is neither a regular file nor a block device");
    *regular = S_ISREG(st.st_mode);
    f->io = (bcache_file_io){&f->fd, posix_read, posix_write, posix_sync, *size};
    return 0;
}

/* ---- Formatting ---- */

/* A format id unlike `old`: entries of earlier formats of the same file
 * then read as foreign, without zeroing its metadata. */
static uint32_t new_format_id(uint32_t old)
{
    struct timespec t;
    uint32_t id = 0;
    FILE *random = fopen("/dev/urandom", "rb");
    if (!random || fread(&id, sizeof id, 1, random) != 1) {
        clock_gettime(CLOCK_REALTIME, &t);
        id = (uint32_t)t.tv_nsec * 2654435761u ^ (uint32_t)t.tv_sec ^ (uint32_t)getpid();
    }
    if (random)
        fclose(random);
    while (id == old || id == 0)
        id++;
    return id;
}

/* Writes a new superblock into both copies, each synced, copy 1 first,
 * with sequence numbers above any the file holds: the file is empty from
 * then on, whatever its old entries say, and a crash while formatting
 * leaves the old superblock, the new one, or (a blank file) a blank
 * copy 0. */
static int format_file(bcache *c, uint64_t old_seq, uint32_t old_format)
{
    struct cachefile *f = c->file;
    int err;
    f->format = new_format_id(old_format);
    f->seq = old_seq + 1;
    f->sb_next = 1;
    f->has_store_size = 0;
    f->store_size = 0;
    if ((err = write_superblock(c, SB_OPEN)) == 0)
        err = write_superblock(c, SB_OPEN);
    return err;
}

/* A missing regular file: made as path.tovrick-new, formatted, renamed. */
static int create_file(bcache *c, const char *path, const struct layout *l, bcache_file_report *r)
{
    struct cachefile *f = c->file;
    size_t n = strlen(path);
    char *tmp = malloc(n + sizeof ".tovrick-new"), *dir = malloc(n + 2), *slash;
    int err = ENOMEM, dir_fd;
    if (!tmp || !dir)
        goto done;
    memcpy(tmp, path, n);
    memcpy(tmp + n, ".tovrick-new", sizeof ".tovrick-new");
    if ((f->fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) < 0) {
        err = refuse(r, path, errno, "cannot be created: %s", strerror(errno));
        goto done;
    }
    f->io = (bcache_file_io){&f->fd, posix_read, posix_write, posix_sync, l->end};
    if (ftruncate(f->fd, (off_t)l->end) != 0 || (errno = reserve_metadata(f->fd, l)) != 0 ||
        (errno = format_file(c, 0, 0)) != 0 || rename(tmp, path) != 0) {
        err = refuse(r, path, errno, "cannot be created: %s", strerror(errno));
        unlink(tmp);
        goto done;
    }
    memcpy(dir, path, n + 1);
    slash = strrchr(dir, '/');
    if (slash == dir)
        slash[1] = '\0';
    else if (slash)
        *slash = '\0';
    else
        strcpy(dir, ".");
    /* the rename, durable: else a crash could lose the file with every
     * block a flush acknowledged in it */
    if ((dir_fd = open(dir, O_RDONLY | O_CLOEXEC)) < 0 || fsync(dir_fd) != 0) {
        err = refuse(r, path, errno, "cannot be made durable in %s: %s", dir, strerror(errno));
        if (dir_fd >= 0)
            close(dir_fd);
        goto done;
    }
    close(dir_fd);
    r->created = 1;
    err = 0;
done:
    free(tmp);
    free(dir);
    return err;
}

/* ---- Restoring ---- */

/* Per-slot notes while restoring. */
#define SI_NEXT1 1u /* the next entry goes to copy 1 */
#define SI_NAMED 2u /* its newest entry names a block */
#define SI_TAKEN 4u /* a restored buffer has it */

struct restore {
    unsigned char *meta;   /* META_CHUNK_SLOTS slots' entries */
    unsigned char *info;   /* per slot: SI_* */
    uint64_t max_seq;
    bcache_file_report *r;
    const char *path;
};

/* Restores the entry of slot k for its block, unless a newer entry of that
 * block was restored already or its set is full. */
static int restore_entry(bcache *c, struct restore *rs, uint32_t k, const struct entry *e)
{
    struct cachefile *f = c->file;
    uint64_t block = e->block;
    int outcome, err;
    struct buffer *b = bcache_as_buffer(tovrick_insert2(c->index, &block, c->take_flags,
                                                        &outcome, NULL));
    if (outcome == TOVRICK_FULL) {
        rs->r->dropped++;
        return 0;
    }
    if (outcome == TOVRICK_FOUND) { /* the newer of the two entries stays */
        unsigned char meta[SLOT_META_BYTES];
        struct slot_state other;
        if ((err = f->io.read(f->io.ctx, meta, sizeof meta,
                              f->meta_offset + (uint64_t)b->slot * SLOT_META_BYTES)) != 0)
            return refuse(rs->r, rs->path, err, "cannot be read: %s", strerror(err));
        other = read_slot_meta(meta, b->slot, f->format);
        rs->r->dropped++;
        if (other.newest.seq >= e->seq)
            return 0;
        rs->info[b->slot] &= ~SI_TAKEN;
    } else {
        b->number = block;
        tovrick_lock_tag(c->index, &b->hdr); /* restored tags are never taken over */
    }
    b->slot = k;
    rs->info[k] |= SI_TAKEN;
    b->crc = e->data_crc;
    b->disk = e->state == E_DIRTY ? DISK_DIRTY : DISK_CLEAN;
    if (e->state == E_DIRTY)
        tovrick_set_dirty(c->index, &b->hdr);
    else if (tovrick_is_dirty(&b->hdr))
        tovrick_clear_dirty2(c->index, &b->hdr, TOVRICK_KEEP_PLACE);
    return 0;
}

/* One pass over the metadata: the entries in `state` restored; the first
 * pass also notes each slot's copies and refuses a corrupt slot. */
static int restore_pass(bcache *c, struct restore *rs, unsigned state)
{
    struct cachefile *f = c->file;
    uint32_t first, k, n;
    int err;
    for (first = 0; first < c->total; first += n) {
        n = c->total - first < META_CHUNK_SLOTS ? c->total - first : META_CHUNK_SLOTS;
        if ((err = f->io.read(f->io.ctx, rs->meta, (size_t)n * SLOT_META_BYTES,
                              f->meta_offset + (uint64_t)first * SLOT_META_BYTES)) != 0)
            return refuse(rs->r, rs->path, err, "cannot be read: %s", strerror(err));
        for (k = 0; k < n; k++) {
            struct slot_state s = read_slot_meta(rs->meta + (size_t)k * SLOT_META_BYTES,
                                                 first + k, f->format);
            if (s.corrupt)
                return refuse(rs->r, rs->path, EINVAL,
                              "is corrupt: both copies of slot %" PRIu32 "'s entry are damaged",
                              first + k);
            if (state == E_DIRTY) {
                rs->info[first + k] |=
                    (s.newest.state == E_NEVER || s.newest_copy == 1) ? 0 : SI_NEXT1;
                rs->info[first + k] |= s.newest.state == E_CLEAN || s.newest.state == E_DIRTY
                                           ? SI_NAMED : 0;
                if (s.max_seq > rs->max_seq)
                    rs->max_seq = s.max_seq;
            }
            if (s.newest.state == state && (err = restore_entry(c, rs, first + k, &s.newest)) != 0)
                return err;
        }
    }
    return 0;
}

/* After a crash: every restored clean block whose slot's bytes fail their
 * checksum leaves the index (rule 4). */
static int check_clean_blocks(bcache *c, struct restore *rs)
{
    struct cachefile *f = c->file;
    uint32_t k;
    int err;
    for (k = 0; k < c->total; k++) {
        struct buffer *b = bcache_buffer_at(c, k);
        if (tovrick_get_refcount(&b->hdr) == 0 || b->disk != DISK_CLEAN)
            continue;
        err = f->io.read(f->io.ctx, f->block_buf, c->block_size, slot_offset(c, b->slot));
        if (err != 0)
            return refuse(rs->r, rs->path, err, "cannot be read: %s", strerror(err));
        if (bcache_crc32c(0, f->block_buf, c->block_size) != b->crc) {
            rs->info[b->slot] &= ~SI_TAKEN;
            tovrick_unlock_tag(c->index, &b->hdr);
            tovrick_remove_tag(c->index, &b->hdr);
            rs->r->dropped++;
        }
    }
    return 0;
}

/* Gives every buffer its slot (restored ones keep theirs, free ones take
 * the rest in order), the copy its next entry goes to, and what its entry
 * says; lets the restored tags go; counts them. */
static void assign_slots(bcache *c, struct restore *rs)
{
    uint32_t k, next = 0;
    for (k = 0; k < c->total; k++) {
        struct buffer *b = bcache_buffer_at(c, k);
        if (tovrick_get_refcount(&b->hdr) > 0) {
            tovrick_unlock_tag(c->index, &b->hdr);
            if (tovrick_is_dirty(&b->hdr))
                rs->r->dirty++;
            else
                rs->r->clean++;
        } else {
            while (rs->info[next] & SI_TAKEN)
                next++;
            b->slot = next++;
            b->disk = (rs->info[b->slot] & SI_NAMED) ? DISK_OUTDATED : DISK_EMPTY;
        }
        b->file_flags = (rs->info[b->slot] & SI_NEXT1) ? F_NEXT1 : 0;
        if (b->disk == DISK_CLEAN) /* restored clean: crc is its entry's, its bytes' sum */
            b->file_flags |= F_SUMMED;
        if (b->disk == DISK_OUTDATED)
            bcache_note_entry(c, b);
    }
}

static int restore(bcache *c, const struct header *h, bcache_file_report *r, const char *path)
{
    struct restore rs = {malloc((size_t)META_CHUNK_SLOTS * SLOT_META_BYTES),
                         calloc(c->total, 1), h->sb.seq, r, path};
    int err = rs.meta && rs.info ? 0 : ENOMEM;
    if (err == 0)
        err = restore_pass(c, &rs, E_DIRTY);
    if (err == 0)
        err = restore_pass(c, &rs, E_CLEAN);
    r->recovered = h->sb.state != SB_CLOSED;
    if (err == 0 && r->recovered)
        err = check_clean_blocks(c, &rs);
    if (err == 0) {
        assign_slots(c, &rs);
        c->file->seq = rs.max_seq + 1;
    }
    free(rs.meta);
    free(rs.info);
    return err;
}

/* The dirty entries of a file whose superblock is sb, as far as they can
 * be read: what a reset throws away. */
static uint64_t count_dirty(bcache *c, const struct superblock *sb)
{
    struct cachefile *f = c->file;
    uint64_t dirty = 0, first, slots = sb->layout.slots;
    uint32_t k, n;
    unsigned char *meta = malloc((size_t)META_CHUNK_SLOTS * SLOT_META_BYTES);
    for (first = 0; meta && first < slots; first += n) {
        n = slots - first < META_CHUNK_SLOTS ? (uint32_t)(slots - first) : META_CHUNK_SLOTS;
        if (sb->layout.meta_offset + (first + n) * SLOT_META_BYTES > f->io.size ||
            f->io.read(f->io.ctx, meta, (size_t)n * SLOT_META_BYTES,
                       sb->layout.meta_offset + first * SLOT_META_BYTES) != 0)
            break;
        for (k = 0; k < n; k++)
            dirty += read_slot_meta(meta + (size_t)k * SLOT_META_BYTES, first + k, sb->format)
                         .newest.state == E_DIRTY;
    }
    free(meta);
    return dirty;
}

/* ---- Opening ---- */

static int alloc_file(bcache *c, const bcache_file *file)
{
    struct cachefile *f = calloc(1, sizeof *f);
    size_t id_len = strlen(file->identity ? file->identity : "");
    if (!f || bcache_init_mutex(&f->meta_mutex) != 0) {
        free(f);
        return ENOMEM;
    }
    c->file = f;
    f->fd = -1;
    f->path = strdup(file->path ? file->path : "the cache file");
    f->jobs = malloc(COMMIT_CHUNK * sizeof *f->jobs);
    f->block_buf = malloc(c->block_size > SB_PAGE ? c->block_size : SB_PAGE);
    f->changed = malloc(2 * (size_t)c->total * sizeof *f->changed);
    f->versions = malloc((size_t)c->total * sizeof *f->versions);
    if (id_len > BCACHE_IDENTITY_MAX)
        return EINVAL;
    memcpy(f->identity, file->identity ? file->identity : "", id_len + 1);
    if (!f->path || !f->jobs || !f->block_buf || !f->changed || !f->versions)
        return ENOMEM;
    return 0;
}

/* Opens or creates the file, and fills f->io; *h is its header. */
static int open_file(bcache *c, const bcache_file *file, const struct layout *l,
                     struct header *h, bcache_file_report *r)
{
    struct cachefile *f = c->file;
    uint64_t size = 0;
    int err, regular = 0;
    if (file->io) {
        f->io = *file->io;
        size = f->io.size;
    } else if ((err = open_existing(f, f->path, &size, &regular, r)) == ENOENT) {
        return create_file(c, f->path, l, r);
    } else if (err != 0) {
        return err;
    }
    if ((err = f->io.sync(f->io.ctx)) != 0 || /* what is read next is durable */
        (err = read_header(&f->io, size, f->block_buf, h)) != 0)
        return refuse(r, f->path, err, "cannot be read: %s", strerror(err));
    if (h->blank && regular && size < l->end) { /* an empty file: made to size */
        if (ftruncate(f->fd, (off_t)l->end) != 0 || (errno = reserve_metadata(f->fd, l)) != 0)
            return refuse(r, f->path, errno, "cannot be made a cache file: %s", strerror(errno));
        f->io.size = size = l->end;
    }
    if (h->blank && size < l->end)
        return refuse(r, f->path, EINVAL,
                      "is too small: %" PRIu64 " bytes, the cache needs %" PRIu64, size, l->end);
    f->io.size = size;
    return 0;
}

/* A new or reset file: buffer k has slot k, whose entries say nothing of
 * this format. */
static void give_slots_in_order(bcache *c)
{
    uint32_t k;
    for (k = 0; k < c->total; k++)
        bcache_buffer_at(c, k)->slot = k;
}

/* Opens, creates or formats the file, and restores it; meta_mutex held. */
static int open_and_restore(bcache *c, const bcache_config *config, const bcache_file *file,
                            bcache_file_report *r)
{
    struct layout l = layout_of(config);
    struct header h;
    const char *path = c->file->path;
    int err;
    memset(&h, 0, sizeof h);
    c->file->meta_offset = l.meta_offset;
    c->file->data_offset = l.data_offset;
    if ((err = open_file(c, file, &l, &h, r)) != 0 || r->created)
        return err;
    if (file->reset) {
        r->thrown_away = h.valid ? count_dirty(c, &h.sb) : 0;
        err = format_file(c, h.valid ? h.sb.seq + 1 : 0, h.valid ? h.sb.format : 0);
        r->created = err == 0;
    } else if (h.blank) {
        err = format_file(c, 0, 0);
        r->created = err == 0;
    } else if (!h.valid) {
        err = h.version != 0 && h.version != FORMAT_VERSION
                  ? refuse(r, path, EINVAL, "has format version %" PRIu32 "; this cache reads %u",
                           h.version, FORMAT_VERSION)
                  : refuse(r, path, EINVAL, "%s", h.why);
    } else if ((err = check_superblock(&h.sb, &l, c->file->identity, c->file->io.size, path, r)) ==
               0) {
        c->file->format = h.sb.format;
        c->file->has_store_size = h.sb.has_store_size;
        c->file->store_size = h.sb.store_size;
        c->file->sb_next = h.newest ^ 1;
        bcache_lock(c);
        err = restore(c, &h, r, path);
        bcache_unlock(c);
        if (err == 0 && (err = write_superblock(c, SB_OPEN)) != 0)
            err = refuse(r, path, err, "cannot be written: %s", strerror(err));
    }
    return err;
}

int bcache_file_open(bcache *c, const bcache_config *config, const bcache_file *file,
                     bcache_file_report *r)
{
    int err;
    memset(r, 0, sizeof *r);
    if ((err = alloc_file(c, file)) != 0)
        return err == EINVAL ? refuse(r, file->path ? file->path : "the cache file", EINVAL,
                                      "cannot be used: the identity is longer than %d bytes",
                                      BCACHE_IDENTITY_MAX)
                             : err;
    bcache_meta_lock(c);
    err = open_and_restore(c, config, file, r);
    if (err == 0 && r->created)
        give_slots_in_order(c);
    if (err != 0 && r->refused[0] == '\0')
        refuse(r, c->file->path, err, "cannot be written: %s", strerror(err));
    c->file->opened = err == 0;
    bcache_meta_unlock(c);
    return err;
}

int bcache_file_geometry(const bcache_file *file, bcache_config *config, char *why,
                         size_t why_size)
{
    struct cachefile f;
    struct header h;
    bcache_file_report r;
    unsigned char *page = malloc(SB_PAGE);
    uint64_t size = 0;
    int err = page ? 0 : ENOMEM, regular;
    memset(&f, 0, sizeof f);
    f.fd = -1;
    memset(&r, 0, sizeof r);
    if (err == 0 && file->io) {
        f.io = *file->io;
        size = f.io.size;
    } else if (err == 0) {
        err = open_existing(&f, file->path, &size, &regular, &r);
    }
    if (err == 0 && (err = read_header(&f.io, size, page, &h)) != 0)
        refuse(&r, file->path, err, "cannot be read: %s", strerror(err));
    if (err == 0 && h.blank)
        err = ENOENT;
    else if (err == 0 && !h.valid)
        err = refuse(&r, file->path, EINVAL, "%s", h.why);
    if (err == 0) {
        config->block_size = h.sb.layout.block_size;
        config->num_sets = h.sb.layout.num_sets;
        config->num_ways = h.sb.layout.num_ways;
    }
    snprintf(why, why_size, "%s", r.refused);
    if (f.fd >= 0)
        close(f.fd);
    free(page);
    return err;
}

int bcache_file_check_size(bcache *c, uint64_t bytes, char *why, size_t why_size)
{
    struct cachefile *f = c->file;
    int err = 0;
    if (!f)
        return 0;
    bcache_meta_lock(c);
    if (f->has_store_size && f->store_size != bytes) {
        snprintf(why, why_size,
                 "%s was made for a backing store of %" PRIu64 " bytes; this one has %" PRIu64,
                 f->path, f->store_size, bytes);
        err = EINVAL;
    } else if (!f->has_store_size) {
        f->has_store_size = 1;
        f->store_size = bytes;
        if ((err = write_superblock(c, SB_OPEN)) != 0) {
            f->has_store_size = 0;
            snprintf(why, why_size, "%s cannot be written: %s", f->path, strerror(err));
        }
    }
    bcache_meta_unlock(c);
    return err;
}

void bcache_file_close(bcache *c)
{
    struct cachefile *f = c->file;
    if (!f)
        return;
    if (f->opened) {
        bcache_meta_lock(c);
        if (bcache_commit(c, NULL, NULL, 0, COMMIT_CLEAN) == 0 && f->n_changed == 0)
            write_superblock(c, SB_CLOSED);
        bcache_meta_unlock(c);
    }
    if (f->fd >= 0)
        close(f->fd);
    pthread_mutex_destroy(&f->meta_mutex);
    free(f->path);
    free(f->jobs);
    free(f->block_buf);
    free(f->changed);
    free(f->versions);
    free(f);
    c->file = NULL;
}
