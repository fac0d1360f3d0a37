// SPDX-License-Identifier: MIT
// Insertion: the tag that holds an id after the call, taking one over when
// the id is not held.
//
//   1. Hash once; the set is hash & set_mask.
//   2. Search the set's in-use list.  A hit moves to the front, unchanged.
//   3. On a miss choose a tag: the front of the free list, else the first
//      tag that is neither dirty nor locked, counted from the FRONT of the
//      in-use list (the most recently used eligible one; tovrick_insert and
//      tovrick_insert2 without flags) or from the BACK (the least recently
//      used one; tovrick_insert2 with TOVRICK_TAKE_LRU).  None: return
//      null, having changed nothing.
//   4. Store the id (default mapping only), the set, flags 0, and move the
//      tag to the front of the in-use list.
#include "checks.h"
#include "core.h"

using namespace tovrick_core;

namespace {

// Small ids are copied inline; other sizes through memcpy.
void store_id(const tovrick_cache *cache, const slot_map &map, tovrick_tag *tag, const void *id)
{
    unsigned char *slot = slot_of(map, tag);
    switch (cache->id_size) {
    case 4: std::memcpy(slot, id, 4); break;
    case 8: std::memcpy(slot, id, 8); break;
    case 16: std::memcpy(slot, id, 16); break;
    default: std::memcpy(slot, id, cache->id_size); break;
    }
}

// Step 4: the chosen tag takes the id.
void give_id(tovrick_cache *cache, const slot_map &map, tovrick_tag *tag, const void *id,
             uint32_t set)
{
    if (map.ids)
        store_id(cache, map, tag, id);
    tag->set = static_cast<uint16_t>(set);
    tag->flags = 0;
    move_to_front(&cache->used_lists[set], &tag->link);
}

// Step 3 for tovrick_insert, apart from the hit path so that it stays short.
tovrick_tag *place_new_id(tovrick_cache *cache, const slot_map &map, const void *id,
                          uint32_t set)
{
    tovrick_tag *tag = free_front(cache, set);
    if (!tag)
        tag = first_unpinned(cache, set, false);
    if (tag)
        give_id(cache, map, tag, id, set);
    return tag;
}

// The id a tag taken over held, before the new one is stored over it.
void copy_old_id(const tovrick_cache *cache, const tovrick_tag *tag, void *old_id)
{
    std::memcpy(old_id, stored_id(cache, tag), cache->id_size);
}

} // namespace

extern "C" TOVRICK_API tovrick_tag *tovrick_insert(tovrick_cache *cache, const void *id)
{
    const uint32_t set = set_of(cache, cache->hash_fn(id)); // 1
    TOVRICK_CHECK_SET(cache, set);
    const slot_map map = make_slot_map(cache);
    tovrick_tag *tag = find_in_set(cache, map, id, set); // 2
    if (!tag)
        return place_new_id(cache, map, id, set);
    move_to_front(&cache->used_lists[set], &tag->link);
    return tag;
}

extern "C" TOVRICK_API tovrick_tag *tovrick_insert2(tovrick_cache *cache, const void *id,
                                                    unsigned flags, int *outcome, void *old_id)
{
    int result = TOVRICK_FOUND;
    tovrick_tag *tag = nullptr;
    if (flags & ~TOVRICK_TAKE_LRU) {
        result = -1;
    } else {
        const uint32_t set = set_of(cache, cache->hash_fn(id)); // 1
        TOVRICK_CHECK_SET(cache, set);
        const slot_map map = make_slot_map(cache);
        tag = find_in_set(cache, map, id, set); // 2
        if (tag) {
            move_to_front(&cache->used_lists[set], &tag->link);
        } else if ((tag = free_front(cache, set))) { // 3
            result = TOVRICK_FRESH;
            give_id(cache, map, tag, id, set);
        } else if ((tag = first_unpinned(cache, set, flags & TOVRICK_TAKE_LRU))) {
            result = TOVRICK_TAKEN;
            if (old_id)
                copy_old_id(cache, tag, old_id);
            give_id(cache, map, tag, id, set); // 4
        } else {
            result = TOVRICK_FULL;
        }
    }
    if (outcome)
        *outcome = result;
    return tag;
}
