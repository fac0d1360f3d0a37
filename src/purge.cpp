// SPDX-License-Identifier: MIT
// Write-back selection within one id's set: the dirty, unlocked tag nearest
// the front (or, asked for the least recently used, nearest the back), the
// one to write back when insertion of that id found every tag of the set
// dirty or locked.  It looks for no id and changes nothing.
#include "core.h"

using namespace tovrick_core;

namespace {

tovrick_tag *dirty_unlocked(tovrick_cache *cache, const void *id, bool from_back)
{
    const tovrick_list *head = &cache->used_lists[set_of(cache, cache->hash_fn(id))];
    return first_with_flags(head, from_back, kPinned, TOVRICK_DIRTY);
}

} // namespace

extern "C" TOVRICK_API tovrick_tag *tovrick_purge(tovrick_cache *cache, const void *id)
{
    return dirty_unlocked(cache, id, false);
}

extern "C" TOVRICK_API tovrick_tag *tovrick_purge2(tovrick_cache *cache, const void *id,
                                                   unsigned flags)
{
    if (flags & ~TOVRICK_TAKE_LRU)
        return nullptr;
    return dirty_unlocked(cache, id, flags & TOVRICK_TAKE_LRU);
}
