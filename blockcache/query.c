/* SPDX-License-Identifier: MIT */
/*
 * query.c - questions about what the cache holds, asked by a host that
 * answers for the backing store: bcache_dirty_in, which tells whether the
 * backing store already holds what the cache holds for a range (the nbdkit
 * filter's block status reports data over every block for which it does
 * not).
 *
 * A query changes nothing: no recency, no state, no counter.  It holds the
 * mutex for its whole answer, so the answer is true of one moment.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

struct dirty_search {
    uint64_t first, count; /* the range asked about, in blocks */
    int found;             /* a dirty block of the range was met */
};

static int note_dirty_in_range(void *ctx, tovrick_cache *index, tovrick_tag *tag, const void *id)
{
    struct dirty_search *s = ctx;
    (void)index;
    (void)id;
    if (tovrick_is_dirty(tag) && bcache_as_buffer(tag)->number - s->first < s->count)
        s->found = 1;
    return 0;
}

/* A range longer than the cache: one walk of every buffer in use costs
 * less than a lookup of each block. */
int bcache_dirty_in(bcache *c, uint64_t first, uint64_t count)
{
    struct dirty_search s = {first, count, 0};
    uint64_t k;
    bcache_lock(c);
    if (tovrick_num_dirty(c->index) == 0) {
        bcache_unlock(c);
        return 0;
    }
    if (count > c->total) {
        tovrick_visit_tags(c->index, note_dirty_in_range, &s);
    } else {
        for (k = 0; k < count && !s.found; k++) {
            uint64_t block = first + k;
            tovrick_tag *tag = tovrick_lookup(c->index, &block);
            s.found = tag && tovrick_is_dirty(tag);
        }
    }
    bcache_unlock(c);
    return s.found;
}
