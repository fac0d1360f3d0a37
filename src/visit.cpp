// SPDX-License-Identifier: MIT
// The walk over every tag in use: sets in ascending order, each in-use list
// from the front.  A tag's successor is read only after the visitor for it
// has returned, so a visitor may lock, unlock and query, though it must not
// move or remove tags of this cache.
#include "checks.h"
#include "core.h"

using namespace tovrick_core;

extern "C" TOVRICK_API void tovrick_visit_tags(tovrick_cache *cache, tovrick_visit_fn visit,
                                               void *ctx)
{
    const slot_map map = make_slot_map(cache);
    for (uint32_t set = 0; set < cache->num_sets; ++set) {
        tovrick_list *head = &cache->used_lists[set];
        for (tovrick_list *n = head->next; n != head; n = n->next) {
            tovrick_tag *tag = as_tag(n);
            const void *id = cache->ids ? slot_of(map, tag) : cache->tag_id_fn(cache, tag);
            TOVRICK_WALK_CALLBACK("tovrick_visit_tags", "the visitor", cache, tag,
                                  visit(ctx, cache, tag, id));
        }
    }
}
