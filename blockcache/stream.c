/* SPDX-License-Identifier: MIT */
/*
 * stream.c - the scan policy: which requests go through the cache, which
 * go past it, which read ahead, and which blocks the cache gives up first.
 *
 * The cache follows STREAMS sequential streams of requests.  Each request
 * joins the stream ending exactly at its offset, or, when it is large
 * (large requests of one stream in flight together arrive in any order),
 * the longest stream ending near it; else it restarts the oldest.  Then:
 *
 *   - a request of a stream that has moved `cutoff` bytes, or a request
 *     that large by itself, goes PAST the cache, unless it is a small
 *     sequential read (below), so that a scan leaves little behind;
 *   - a small read that continues its stream exactly reads AHEAD, once the
 *     size of its store (of its region, with several) is known: its misses
 *     fill a window past it that doubles with each such read, up to
 *     readahead_max and that store's end;
 *   - every other request goes THROUGH the cache.
 *
 * A stream of small reads keeps reading ahead past the cutoff, since
 * reading it past the cache would cost one store call per request; what it
 * fills is transient instead.  Transient blocks (filled ahead, or for any
 * request of a stream) are the first their set gives up for a new block
 * (bcache_make_way), so a scan through the cache costs the rest of the
 * cache about one block per set; a request outside any stream that reads
 * or writes a transient block makes it an ordinary one.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

uint64_t bcache_scan_cutoff(const bcache_config *config)
{
    /* At most a sixteenth of the cache or 1M, whichever is more, so that a
     * scan fills little of a small cache before it is seen as one while
     * ordinary requests still go through it. */
    uint64_t share = (uint64_t)config->num_sets * config->num_ways * config->block_size / 16;
    if (share < SCAN_CUTOFF_FLOOR)
        share = SCAN_CUTOFF_FLOOR;
    return config->sequential_cutoff < share ? config->sequential_cutoff : share;
}

/* The stream a request continues (see above); *exact: it starts exactly
 * where the stream's last request ended. */
static struct stream *stream_of(bcache *c, uint64_t offset, uint64_t count, int *exact)
{
    struct stream *at = NULL, *near = NULL, *found, *oldest = &c->streams[0];
    uint64_t slack = count >= STREAM_LARGE ? 8 * count : 0;
    int k;
    for (k = 0; k < STREAMS; k++) {
        struct stream *s = &c->streams[k];
        s->age++;
        if (s->length > 0 && s->next == offset)
            at = s;
        else if (s->length > 0 && offset + slack >= s->next && offset <= s->next + slack &&
                 (!near || s->length > near->length))
            near = s;
        if (s->age > oldest->age)
            oldest = s;
    }
    found = at ? at : near;
    *exact = at != NULL;
    if (!found) {
        found = oldest;
        *found = (struct stream){offset, 0, 0, 0};
    }
    found->age = 0;
    return found;
}

/* A stream's length is how far it has moved forward: a request behind its
 * end (large requests of one stream arrive out of order) adds only its
 * bytes past the end, so random requests over a small area never add up
 * to a stream that bypasses the cache. */
static void advance(struct stream *s, uint64_t offset, uint64_t count)
{
    if (offset + count > s->next) {
        s->length += offset + count - (offset > s->next ? offset : s->next);
        s->next = offset + count;
    }
}

uint64_t bcache_region_start(const bcache *c, uint32_t region)
{
    return c->region_bits ? ((uint64_t)region << (64 - c->region_bits)) / c->block_size : 0;
}

static uint32_t region_of(const bcache *c, uint64_t offset)
{
    return c->region_bits ? (uint32_t)(offset >> (64 - c->region_bits)) : 0;
}

/* The block after the last of the store holding byte `offset`; its
 * region's first block while that store's size is untold. */
static uint64_t store_end(const bcache *c, uint64_t offset)
{
    return c->region_end[region_of(c, offset)];
}

/* The block a small sequential read fills up to: the window past it,
 * doubled, within readahead_max and the end of its store. */
static uint64_t ahead_end(bcache *c, struct stream *s, uint64_t offset, uint64_t count)
{
    uint64_t past = offset + count, end, last = store_end(c, offset);
    s->window = s->window ? s->window * 2 : (uint32_t)(2 * count);
    if (s->window > c->readahead_max)
        s->window = c->readahead_max;
    /* the block after byte past + window - 1, without passing 2^64 */
    end = past / c->block_size + (past % c->block_size + s->window + c->block_size - 1) /
                                     c->block_size;
    return end < last ? end : last;
}

struct flow bcache_route(bcache *c, uint64_t offset, uint64_t count, int is_read)
{
    struct flow f = {THROUGH, 0, 0};
    int exact, past;
    struct stream *s;
    BCACHE_HELD(c);
    if (count == 0 || (c->cutoff == 0 && c->readahead_max == 0))
        return f;
    s = stream_of(c, offset, count, &exact);
    advance(s, offset, count);
    past = c->cutoff > 0 && (s->length >= c->cutoff || count >= c->cutoff);
    f.in_stream = exact || past;
    if (is_read && exact && count < c->readahead_max &&
        store_end(c, offset) > bcache_region_start(c, region_of(c, offset))) {
        f.route = AHEAD;
        f.ahead_end = ahead_end(c, s, offset, count);
        return f;
    }
    s->window = 0;
    f.route = past ? PAST : THROUGH;
    return f;
}

void bcache_after_fill(bcache *c, const struct flow *f, struct buffer *b, int read_now)
{
    bcache_set_transient(c, b, !read_now || f->in_stream);
}

void bcache_after_read(bcache *c, const struct flow *f, struct buffer *b)
{
    if (!f->in_stream)
        bcache_set_transient(c, b, 0);
}

void bcache_make_way(bcache *c, uint64_t block)
{
    uint32_t s = bcache_set_of(c, block), w, ways = c->index->num_ways;
    const tovrick_list *free_head = &c->index->free_lists[s];
    BCACHE_HELD(c);
    if (c->transients[s] == 0 || free_head->next != free_head || bcache_cached(c, block))
        return;
    for (w = 0; w < ways; w++) {
        struct buffer *b = bcache_buffer_at(c, s * ways + w);
        if (b->transient && tovrick_get_refcount(&b->hdr) == 0) {
            bcache_drop(c, b);
            return;
        }
    }
}
