/* SPDX-License-Identifier: MIT */
/*
 * buffer.c - the mutex, and every change of a buffer's state.
 *
 * Each transition of internal.h's state table is one function here, and
 * nothing else changes `busy`, `listed`, `pins`, `transient`, the dirty
 * flag or a lock reference.  Each checks, in a BLOCKCACHE_CHECKS build,
 * that the mutex is held and that the buffer satisfies the table before
 * and after; the mutex wrappers record their owner so that the checks can
 * tell who holds what.  Staging slots and the range walk live here too:
 * they are the other pieces of memory and index that several units share.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- The mutexes, with the checking build's bookkeeping ---- */

#ifdef BLOCKCACHE_CHECKS
void bcache_check_failed(const char *file, int line, const char *what)
{
    fprintf(stderr, "blockcache: %s:%d: check failed: %s\n", file, line, what);
    abort();
}

__thread const bcache *bcache_mutex_held, *bcache_flush_mutex_held, *bcache_meta_mutex_held;
__thread int bcache_busy_held;

static void note_owner(bcache *c)
{
    BCACHE_CHECK(bcache_mutex_held == NULL);
    bcache_mutex_held = c;
}

static void note_released(bcache *c)
{
    BCACHE_HELD(c);
    bcache_mutex_held = NULL;
}
#else
static void note_owner(bcache *c) { (void)c; }
static void note_released(bcache *c) { (void)c; }
#endif

int bcache_init_mutex(pthread_mutex_t *m)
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

/* pthread_mutex_lock and _unlock, which the checking build's error-checking
 * mutexes make fail on a misuse. */
static void lock_mutex(pthread_mutex_t *m)
{
    int r = pthread_mutex_lock(m);
    BCACHE_CHECK(r == 0);
    (void)r;
}

static void unlock_mutex(pthread_mutex_t *m)
{
    int r = pthread_mutex_unlock(m);
    BCACHE_CHECK(r == 0);
    (void)r;
}

void bcache_lock(bcache *c)
{
    lock_mutex(&c->mutex);
    note_owner(c);
}

void bcache_unlock(bcache *c)
{
    note_released(c);
    unlock_mutex(&c->mutex);
}

void bcache_flush_lock(bcache *c)
{
    BCACHE_NOT_HELD(c); /* the order: flush_mutex, then mutex */
    lock_mutex(&c->flush_mutex);
#ifdef BLOCKCACHE_CHECKS
    bcache_flush_mutex_held = c;
#endif
}

void bcache_flush_unlock(bcache *c)
{
    BCACHE_FLUSH_HELD(c);
#ifdef BLOCKCACHE_CHECKS
    bcache_flush_mutex_held = NULL;
#endif
    unlock_mutex(&c->flush_mutex);
}

void bcache_meta_lock(bcache *c)
{
    BCACHE_NOT_HELD(c); /* the order: flush_mutex, meta_mutex, mutex */
#ifdef BLOCKCACHE_CHECKS
    BCACHE_CHECK(bcache_busy_held == 0 && bcache_meta_mutex_held == NULL);
#endif
    lock_mutex(&c->file->meta_mutex);
#ifdef BLOCKCACHE_CHECKS
    bcache_meta_mutex_held = c;
#endif
}

void bcache_meta_unlock(bcache *c)
{
    BCACHE_META_HELD(c);
#ifdef BLOCKCACHE_CHECKS
    bcache_meta_mutex_held = NULL;
#endif
    unlock_mutex(&c->file->meta_mutex);
}

void bcache_wait(bcache *c, pthread_cond_t *cond)
{
    note_released(c);
    pthread_cond_wait(cond, &c->mutex);
    note_owner(c);
}

void bcache_wait_idle(bcache *c)
{
    c->stats.waits++;
    bcache_wait(c, &c->idle);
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

int bcache_wait_idle_until(bcache *c, struct timespec *deadline)
{
    if (deadline->tv_sec == 0)
        bcache_deadline(deadline, BCACHE_PIN_WAIT_MS);
    c->stats.waits++;
    return bcache_wait_until(c, &c->idle, deadline);
}

/* ---- Buffers and the index ---- */

struct buffer *bcache_as_buffer(tovrick_tag *tag)
{
    return (struct buffer *)(void *)tag;
}

struct buffer *bcache_buffer_at(const bcache *c, uint32_t k)
{
    return bcache_as_buffer((tovrick_tag *)(void *)((char *)c->index->tags +
                                                    (size_t)k * c->index->tag_stride));
}

struct buffer *bcache_cached(bcache *c, uint64_t block)
{
    BCACHE_HELD(c);
    return bcache_as_buffer(tovrick_lookup(c->index, &block));
}

uint32_t bcache_set_of(const bcache *c, uint64_t block)
{
    return c->index->hash_fn(&block) & c->index->set_mask;
}

void bcache_check_owner(const struct buffer *b)
{
#ifdef BLOCKCACHE_CHECKS
    /* Read without the mutex: only the owner itself changes busy_owner
     * from its own thread id, and only while the buffer is its. */
    BCACHE_CHECK(b->busy != IDLE && pthread_equal(b->busy_owner, pthread_self()));
#endif
    (void)b;
}

unsigned char *bcache_data(const struct buffer *b)
{
    bcache_check_owner(b);
    return b->data;
}

uint32_t bcache_index_of(const bcache *c, const struct buffer *b)
{
    return (uint32_t)(((const char *)b - (const char *)c->index->tags) / c->index->tag_stride);
}

/* ---- The state table, executed ---- */

#ifdef BLOCKCACHE_CHECKS
/* The set's transient count is the number of its transient flags. */
static void check_transients(const bcache *c, uint32_t s)
{
    uint32_t w, ways = c->index->num_ways, n = 0;
    for (w = 0; w < ways; w++)
        n += bcache_buffer_at(c, s * ways + w)->transient;
    BCACHE_CHECK(n == c->transients[s]);
}

static void note_busy_owner(struct buffer *b)
{
    b->busy_owner = pthread_self();
    bcache_busy_held++;
}

static void note_not_busy(void)
{
    bcache_busy_held--;
}

void bcache_hand_over(const struct buffer *b)
{
    (void)b;
    note_not_busy();
}
#else
static void check_transients(const bcache *c, uint32_t s) { (void)c; (void)s; }
static void note_busy_owner(struct buffer *b) { (void)b; }
static void note_not_busy(void) {}
void bcache_hand_over(const struct buffer *b) { (void)b; }
#endif

/* Every row of the state table: lock references are pins, busy's and the
 * listings', nothing else; FILLING and WRITING as the table says;
 * transient only while clean. */
static void check_buffer(const struct buffer *b)
{
    int dirty = tovrick_is_dirty(&b->hdr);
    BCACHE_CHECK(tovrick_get_refcount(&b->hdr) ==
                 b->pins + (b->busy != IDLE) + b->listed + b->flight);
    BCACHE_CHECK(b->busy != FILLING || (!dirty && !b->listed && !b->transient && !b->flight));
    BCACHE_CHECK(b->busy != WRITING || (dirty && !b->flight));
    BCACHE_CHECK(!b->flight || dirty);
    BCACHE_CHECK(!b->rewritten || b->flight);
    BCACHE_CHECK(!b->transient || !dirty);
    BCACHE_CHECK(b->own_pins <= b->pins);
    BCACHE_CHECK(b->disk != DISK_DIRTY || dirty);
    (void)b;
    (void)dirty;
}

void bcache_take(bcache *c, struct buffer *b, enum busy why)
{
    BCACHE_HELD(c);
    check_buffer(b);
    BCACHE_CHECK(b->busy == IDLE && why != IDLE);
    tovrick_lock_tag(c->index, &b->hdr);
    b->busy = (unsigned char)why;
    note_busy_owner(b);
    check_buffer(b);
}

void bcache_switch(bcache *c, struct buffer *b, enum busy why)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->busy == FILLING || b->busy == COPYING);
    BCACHE_CHECK(why == COPYING || why == WRITING);
    b->busy = (unsigned char)why;
    check_buffer(b);
}

void bcache_release(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    check_buffer(b);
    BCACHE_CHECK(b->busy != IDLE);
    note_not_busy();
    b->busy = IDLE;
    tovrick_unlock_tag(c->index, &b->hdr);
    check_buffer(b);
    pthread_cond_broadcast(&c->idle);
}

/* In a file: the bytes `crc` sums (set by the writing thread) were
 * written back; clean at once only when asked to, while the slot's entry
 * does not say DIRTY and no commit is writing a DIRTY entry for it, nor
 * wrote one whose sync failed (which may be on the disk all the same). */
static int note_written(bcache *c, struct buffer *b, int now)
{
    b->file_flags |= F_WRITTEN | F_SUMMED;
    if (b->disk == DISK_CLEAN) /* its checksum is of older bytes */
        b->disk = DISK_OUTDATED;
    if (now && b->disk != DISK_DIRTY && b->pending != P_DIRTY && c->file->sync_err == 0) {
        tovrick_clear_dirty2(c->index, &b->hdr, TOVRICK_KEEP_PLACE);
        bcache_note_entry(c, b);
        return 1;
    }
    bcache_note_entry(c, b);
    return 0;
}

int bcache_end_write(bcache *c, struct buffer *b, int written, int now)
{
    int cleaned = 0;
    BCACHE_HELD(c);
    check_buffer(b);
    BCACHE_CHECK(b->busy == WRITING);
    if (written && c->file)
        cleaned = note_written(c, b, now);
    else if (written)
        tovrick_clear_dirty2(c->index, &b->hdr, TOVRICK_KEEP_PLACE);
    note_not_busy();
    b->busy = IDLE;
    tovrick_unlock_tag(c->index, &b->hdr);
    check_buffer(b);
    pthread_cond_broadcast(&c->idle);
    return cleaned;
}

void bcache_start_flight(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    check_buffer(b);
    BCACHE_CHECK(b->busy == WRITING);
    note_not_busy();
    b->busy = IDLE;
    b->flight = 1;
    b->rewritten = 0;
    check_buffer(b);
    pthread_cond_broadcast(&c->idle);
}

int bcache_end_flight(bcache *c, struct buffer *b, int written, int now)
{
    int landed, cleaned = 0;
    BCACHE_HELD(c);
    check_buffer(b);
    BCACHE_CHECK(b->flight);
    landed = written && !b->rewritten; /* the store holds its bytes as they are */
    b->flight = 0;
    b->rewritten = 0;
    if (landed && c->file)
        cleaned = note_written(c, b, now);
    else if (landed)
        tovrick_clear_dirty2(c->index, &b->hdr, TOVRICK_KEEP_PLACE);
    tovrick_unlock_tag(c->index, &b->hdr);
    check_buffer(b);
    pthread_cond_broadcast(&c->idle);
    return cleaned;
}

void bcache_adopt(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->busy == WRITING);
    note_busy_owner(b);
    (void)c;
}

void bcache_list(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->listed < UINT16_MAX);
    tovrick_lock_tag(c->index, &b->hdr);
    b->listed++;
    check_buffer(b);
}

void bcache_unlist(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->listed > 0);
    b->listed--;
    tovrick_unlock_tag(c->index, &b->hdr);
    check_buffer(b);
    pthread_cond_broadcast(&c->idle);
}

void bcache_write_listed(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->listed > 0 && b->busy == IDLE && tovrick_is_dirty(&b->hdr));
    b->listed--;
    b->busy = WRITING;
    note_busy_owner(b);
    check_buffer(b);
}

void bcache_pin_held(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->busy == COPYING);
    if (b->own_pins == 0 && b->pins == 0)
        b->pinner = pthread_self();
    if (pthread_equal(b->pinner, pthread_self()))
        b->own_pins++;
    b->pins++;
    note_not_busy();
    b->busy = IDLE;
    check_buffer(b);
    pthread_cond_broadcast(&c->idle);
}

/* An unpin by the first pinner's thread gives back one of its pins; by any
 * other thread, one of the others'.  Once the first pinner's are all gone,
 * the pins left belong to threads the cache cannot name. */
void bcache_unpin_buffer(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->pins > 0);
    if (b->own_pins > 0 && (pthread_equal(b->pinner, pthread_self()) || b->own_pins == b->pins))
        b->own_pins--;
    b->pins--;
    tovrick_unlock_tag(c->index, &b->hdr);
    check_buffer(b);
    pthread_cond_broadcast(&c->idle);
}

void bcache_set_transient(bcache *c, struct buffer *b, int on)
{
    BCACHE_HELD(c);
    if (b->transient != on) {
        b->transient = (unsigned char)on;
        c->transients[b->hdr.set] += on ? 1 : (uint32_t)-1;
    }
    check_buffer(b);
    check_transients(c, b->hdr.set);
}

void bcache_mark_dirty(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->busy == COPYING || b->busy == WRITING);
    bcache_set_transient(c, b, 0);
    if (b->flight)
        b->rewritten = 1;
    tovrick_set_dirty(c->index, &b->hdr);
    if (c->file) {
        b->version++;
        b->file_flags &= ~(F_WRITTEN | F_SUMMED);
        bcache_note_entry(c, b);
    }
    check_buffer(b);
}

void bcache_mark_clean(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->busy == COPYING && !c->file);
    tovrick_clear_dirty2(c->index, &b->hdr, TOVRICK_KEEP_PLACE);
}

void bcache_drop(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(tovrick_get_refcount(&b->hdr) == 0);
    bcache_set_transient(c, b, 0);
    if (tovrick_is_dirty(&b->hdr)) { /* a discard drops dirty blocks too */
        /* In a file, only once its entry no longer says DIRTY, durably. */
        BCACHE_CHECK(!c->file || (bcache_meta_mutex_held == c && b->disk != DISK_DIRTY));
        tovrick_clear_dirty2(c->index, &b->hdr, TOVRICK_KEEP_PLACE);
    }
    tovrick_remove_tag(c->index, &b->hdr);
    if (c->file) {
        if (b->disk == DISK_CLEAN)
            b->disk = DISK_OUTDATED;
        bcache_note_entry(c, b);
    }
}

/* ---- A cache in a file: what each buffer's entry should say ---- */

void bcache_give_block(bcache *c, struct buffer *b, uint64_t block)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(!tovrick_is_dirty(&b->hdr) && b->disk != DISK_DIRTY);
    b->number = block;
    if (!c->file)
        return;
    if (b->disk == DISK_CLEAN)
        b->disk = DISK_OUTDATED;
    b->version++;
    b->file_flags &= ~(F_WRITTEN | F_SUMMED); /* its bytes are still another block's */
    bcache_note_entry(c, b);
}

/* Lists b in the file's `changed`, unless it is there already. */
static void list_changed(bcache *c, struct buffer *b)
{
    if (b->file_flags & F_CHANGED)
        return;
    b->file_flags |= F_CHANGED;
    c->file->changed[c->file->n_changed++] = bcache_index_of(c, b);
    BCACHE_CHECK(c->file->n_changed <= 2 * c->total);
}

void bcache_filled(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_CHECK(b->busy == FILLING);
    if (!c->file)
        return;
    b->file_flags |= F_SUMMED;
    list_changed(c, b); /* its CLEAN entry is due once it stops FILLING */
}

void bcache_clean_committed(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    BCACHE_META_HELD(c);
    BCACHE_CHECK(tovrick_is_dirty(&b->hdr) && b->busy != WRITING && !b->flight &&
                 b->disk == DISK_CLEAN);
    tovrick_clear_dirty2(c->index, &b->hdr, TOVRICK_KEEP_PLACE);
    check_buffer(b);
}

unsigned bcache_entry_target(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    if (tovrick_is_dirty(&b->hdr))
        return DISK_DIRTY;
    if (b->busy == FILLING || !(b->file_flags & F_SUMMED) || bcache_cached(c, b->number) != b)
        return DISK_EMPTY; /* being filled, or written whole: not yet its block's bytes */
    return DISK_CLEAN;
}

void bcache_note_entry(bcache *c, struct buffer *b)
{
    BCACHE_HELD(c);
    /* A buffer whose entry a commit is writing is listed again at any
     * change, so that the commit does not take what it wrote for current. */
    if (b->pending != P_NONE || bcache_entry_target(c, b) != b->disk)
        list_changed(c, b);
}

/* ---- Staging slots ---- */

unsigned char *bcache_take_slot(bcache *c)
{
    unsigned k;
    BCACHE_HELD(c);
    for (k = 0; c->slots && k < c->num_slots; k++) {
        if (!(c->slots_used & (1u << k))) {
            c->slots_used |= 1u << k;
            return c->slots + (size_t)k * c->max_fill * c->block_size;
        }
    }
    return NULL;
}

void bcache_give_slot(bcache *c, unsigned char *slot)
{
    BCACHE_HELD(c);
    if (slot) {
        size_t k = (size_t)(slot - c->slots) / ((size_t)c->max_fill * c->block_size);
        c->slots_used &= ~(1u << k);
        pthread_cond_broadcast(&c->idle); /* for requests waiting for one (bcache_wait_slot) */
    }
}

void bcache_wait_slot(bcache *c)
{
    BCACHE_HELD(c);
    while (c->slots_used == (1u << c->num_slots) - 1)
        bcache_wait_idle(c);
}

/* ---- The range walk ---- */

struct range_walk {
    uint64_t first, end;
    struct buffer **out;
    uint32_t n;
};

static int collect_in_range(void *ctx, tovrick_cache *index, tovrick_tag *tag, const void *id)
{
    struct range_walk *w = ctx;
    uint64_t number = bcache_as_buffer(tag)->number;
    (void)index;
    (void)id;
    if (number >= w->first && number < w->end)
        w->out[w->n++] = bcache_as_buffer(tag);
    return 0;
}

uint32_t bcache_cached_in(bcache *c, uint64_t first, uint64_t end, struct buffer **out)
{
    struct range_walk w = {first, end, out, 0};
    uint64_t block;
    BCACHE_HELD(c);
    if (end - first > c->total) {
        tovrick_visit_tags(c->index, collect_in_range, &w);
        return w.n;
    }
    for (block = first; block < end; block++)
        if ((out[w.n] = bcache_cached(c, block)) != NULL)
            w.n++;
    return w.n;
}
