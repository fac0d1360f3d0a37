/* SPDX-License-Identifier: MIT */
/*
 * quickstart.c - the library in one page.
 *
 * A cache of 4 sets x 2 ways indexes "pages" by a 32-bit page number.  We
 * place a few pages, find them again, fill one set so that a new page
 * takes a tag over (first the most recently used one, as tovrick_insert
 * chooses, then the least recently used one, as tovrick_insert2 can), and
 * destroy the cache.
 */
#include <stdio.h>
#include <string.h>

#include "tovrick.h"

/* Our tag record: the library's header first, then whatever we keep. */
struct page {
    tovrick_tag hdr;
    char text[16];
};

/* The hash's LOW bits choose the set, so mix them in.  Page numbers are
 * small here; a multiplicative mix spreads them over the sets. */
static uint32_t hash_page(const void *id)
{
    uint32_t n;
    memcpy(&n, id, sizeof n);
    return n * 2654435761u >> 16;
}

static int cmp_page(const void *stored, const void *id)
{
    return memcmp(stored, id, sizeof(uint32_t));
}

static const char *const outcome_name[] = {"found", "fresh", "taken", "full"};

/*
 * The tag holding page n, given one if needed: insertion tells what it did,
 * so a page is filled exactly when it is new to its tag, and a takeover
 * names the page that left.
 */
static struct page *get(tovrick_cache *cache, uint32_t n, unsigned flags)
{
    int outcome;
    uint32_t old;
    struct page *p = (struct page *)tovrick_insert2(cache, &n, flags, &outcome, &old);
    printf("get %u -> %s", (unsigned)n, outcome_name[outcome]);
    if (outcome == TOVRICK_TAKEN)
        printf(" (page %u left the cache)", (unsigned)old);
    if (p && outcome != TOVRICK_FOUND)
        snprintf(p->text, sizeof p->text, "page %u", (unsigned)n);
    if (p)
        printf(", tag in set %u holding \"%s\"", (unsigned)p->hdr.set, p->text);
    printf("\n");
    return p;
}

int main(void)
{
    /* No tag-to-id callback: the cache keeps a copy of each page number. */
    tovrick_cache *cache = tovrick_create(4, 2, sizeof(uint32_t), sizeof(struct page), NULL,
                                          hash_page, cmp_page);
    uint32_t n, in_set[4], found = 0;
    struct page *p;

    if (!cache) {
        fprintf(stderr, "cannot create the cache\n");
        return 1;
    }
    printf("libtovrick %s: %u sets x %u ways\n", tovrick_version_str,
           (unsigned)cache->num_sets, (unsigned)cache->num_ways);

    for (n = 1; n <= 3; n++)
        get(cache, n, 0);
    get(cache, 2, 0);
    n = 2;
    p = (struct page *)tovrick_lookup(cache, &n);
    printf("lookup 2 -> %s\n", p ? p->text : "not held");

    /* Four pages of one set: the third and fourth find the set full. */
    for (n = 100; found < 4; n++)
        if ((hash_page(&n) & cache->set_mask) == 0)
            in_set[found++] = n;
    get(cache, in_set[0], 0);
    get(cache, in_set[1], 0);
    printf("set 0 now holds %u (least recently used) and %u (most)\n", (unsigned)in_set[0],
           (unsigned)in_set[1]);
    get(cache, in_set[2], 0);                /* takes the most recently used tag */
    get(cache, in_set[3], TOVRICK_TAKE_LRU); /* takes the least recently used */

    /* A set full of dirty pages: insertion says so; purge names one to write back. */
    tovrick_set_dirty(cache, tovrick_lookup(cache, &in_set[2]));
    tovrick_set_dirty(cache, tovrick_lookup(cache, &in_set[3]));
    if (!get(cache, in_set[0], TOVRICK_TAKE_LRU)) {
        tovrick_tag *victim = tovrick_purge2(cache, &in_set[0], TOVRICK_TAKE_LRU);
        printf("write back \"%s\" and mark it clean\n", ((struct page *)victim)->text);
        tovrick_clear_dirty(cache, victim);
        get(cache, in_set[0], TOVRICK_TAKE_LRU);
    }
    printf("%u dirty page(s) left\n", (unsigned)tovrick_num_dirty(cache));

    tovrick_destroy(cache);
    return 0;
}
