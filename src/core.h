/* SPDX-License-Identifier: MIT */
// Internal helpers shared by the operation units.
//
// Everything here is private to the library (hidden visibility).  The
// helpers are inline: the units call them instead of each other's exported
// functions, so no call between the library's own operations goes through
// the PLT or through a pointer.  The only indirect calls on the hot paths
// are the caller's callbacks.  One declaration is not inline: creation
// proper, shared by the two creation units and defined in create2.cpp.
//
// Invariants the helpers rely on (kept by the units that change the state):
//   - every tag is on exactly one of the two lists of its own set, and its
//     `set` field names that set;
//   - a tag on a free list is clean and unlocked;
//   - dirty_per_set[s] counts the dirty tags of set s, num_dirty their sum;
//   - the locked flag is set exactly when refcount is at least 1;
//   - `ids` is non-null exactly under the default mapping, where tag_id_fn
//     is the library's own mapping and never the caller's.
#ifndef TOVRICK_CORE_H
#define TOVRICK_CORE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tovrick.h"

namespace tovrick_core {

// ---- List primitives: the only code that writes links. ----------------

inline void list_init(tovrick_list *head)
{
    head->next = head;
    head->prev = head;
}

inline void list_insert_head(tovrick_list *head, tovrick_list *node)
{
    tovrick_list *front = head->next;
    node->prev = head;
    node->next = front;
    front->prev = node;
    head->next = node;
}

inline void list_insert_tail(tovrick_list *head, tovrick_list *node)
{
    tovrick_list *back = head->prev;
    node->next = head;
    node->prev = back;
    back->next = node;
    head->prev = node;
}

// Leaves node's own links pointing at its former neighbours.
inline void list_remove(tovrick_list *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

// Unlink first, then read the front: a node already at the front (or alone)
// ends up exactly where it was.
inline void list_lru_update(tovrick_list *head, tovrick_list *node)
{
    list_remove(node);
    list_insert_head(head, node);
}

// The cache operations' way of moving a tag to the front of a list: a tag
// that is there already is left alone, without the six link writes.
inline void move_to_front(tovrick_list *head, tovrick_list *node)
{
    if (head->next != node)
        list_lru_update(head, node);
}

// ---- Tags and ids. ------------------------------------------------------

// The flags that keep a tag in use: it is neither taken over nor removed.
constexpr uint16_t kPinned = TOVRICK_DIRTY | TOVRICK_LOCKED;

// A tag's link is its first member, so a node on a cache list is its tag.
inline tovrick_tag *as_tag(tovrick_list *node)
{
    return reinterpret_cast<tovrick_tag *>(node);
}

// ---- Id slots under the default mapping. --------------------------------
//
// Tag k of the tag array owns slot k of the id array: the slot's offset is
// k * id_stride with k = (tag - tags) / tag_stride.  The walks compute it
// without a division.  The block is under 4 GiB (creation refuses larger
// ones), so every offset fits 32 bits and arithmetic modulo 2^32 is exact.
// A tag's offset is an exact multiple of tag_stride = odd << shift, so
//
//   k * id_stride = (offset >> shift) * inverse(odd) * id_stride  (mod 2^32)
//
// where inverse(odd) is odd's multiplicative inverse modulo 2^32: the
// shift divides by the power of two exactly, the inverse by the odd part.
// The cache record has no room for the two figures (it is part of the
// interface), so each operation derives them once from the strides.
struct slot_map {
    unsigned char *ids;
    const char *tags;
    uint32_t shift; // the power of two in tag_stride
    uint32_t scale; // inverse(odd part of tag_stride) * id_stride
};

// The multiplicative inverse of an odd number modulo 2^32, by Newton's
// iteration: x = 3d ^ 2 is right in its low 5 bits, and every step
// doubles the number of right bits (5, 10, 20, 40).
constexpr uint32_t odd_inverse(uint32_t d)
{
    uint32_t x = (3 * d) ^ 2;
    x *= 2 - d * x;
    x *= 2 - d * x;
    x *= 2 - d * x;
    return x;
}

// The inverses of the odd numbers below 64, read from a table: the odd
// part of every tag stride up to 504 bytes.  A search waits for its first
// id slot, and the table's one load is shorter than the iteration's chain
// of multiplications.
struct odd_inverses {
    uint32_t of[32]; // of[i] is the inverse of 2i + 1
    constexpr odd_inverses() : of()
    {
        for (uint32_t i = 0; i < 32; ++i)
            of[i] = odd_inverse(2 * i + 1);
    }
};
inline constexpr odd_inverses kOddInverses{};

inline uint32_t inverse_of_odd(uint32_t d)
{
    return d < 64 ? kOddInverses.of[d >> 1] : odd_inverse(d);
}

inline slot_map make_slot_map(const tovrick_cache *cache)
{
    const auto shift = static_cast<uint32_t>(__builtin_ctz(cache->tag_stride));
    slot_map map;
    map.ids = static_cast<unsigned char *>(cache->ids);
    map.tags = static_cast<const char *>(cache->tags);
    map.shift = shift;
    map.scale = inverse_of_odd(cache->tag_stride >> shift) * cache->id_stride;
    return map;
}

inline unsigned char *slot_of(const slot_map &map, const tovrick_tag *tag)
{
    auto offset = static_cast<uint32_t>(reinterpret_cast<const char *>(tag) - map.tags);
    return map.ids + (offset >> map.shift) * map.scale;
}

// The id slot of one tag; walks make the map once and use slot_of.
inline unsigned char *id_slot(const tovrick_cache *cache, const tovrick_tag *tag)
{
    return slot_of(make_slot_map(cache), tag);
}

// What the cache's tag-to-id mapping gives for a tag.  Under the default
// mapping the slot is computed here rather than through the library's own
// callback: the result is the same, without an indirect call.
inline const void *stored_id(const tovrick_cache *cache, const tovrick_tag *tag)
{
    if (cache->ids)
        return id_slot(cache, tag);
    return cache->tag_id_fn(cache, tag);
}

inline uint32_t set_of(const tovrick_cache *cache, uint32_t hash)
{
    return hash & cache->set_mask;
}

// ---- Search: the first tag of set s's in-use list, from the front, whose
// stored id compares equal to id; null when none does.  Writes nothing. ----

// The callbacks are read from the record at each call rather than kept in
// registers: that leaves more registers for the walk itself.  `map` is
// the cache's (make_slot_map); it is read only under the default mapping.
inline tovrick_tag *find_in_set(tovrick_cache *cache, const slot_map &map, const void *id,
                                uint32_t set)
{
    tovrick_list *head = &cache->used_lists[set];
    if (map.ids) {
        for (tovrick_list *n = head->next; n != head; n = n->next)
            if (cache->cmp_fn(slot_of(map, as_tag(n)), id) == 0)
                return as_tag(n);
        return nullptr;
    }
    for (tovrick_list *n = head->next; n != head; n = n->next)
        if (cache->cmp_fn(cache->tag_id_fn(cache, as_tag(n)), id) == 0)
            return as_tag(n);
    return nullptr;
}

inline tovrick_tag *find_in_set(tovrick_cache *cache, const void *id, uint32_t set)
{
    return find_in_set(cache, make_slot_map(cache), id, set);
}

// ---- Choosing a tag in one set. --------------------------------------------

// The first tag of a list, counted from the front (or from the back), whose
// flags masked by `mask` equal `want`; null when none does.  Walking from
// the back meets the least recently used tags first.
inline tovrick_tag *first_with_flags(const tovrick_list *head, bool from_back, uint16_t mask,
                                     uint16_t want)
{
    if (from_back) {
        for (tovrick_list *n = head->prev; n != head; n = n->prev)
            if ((as_tag(n)->flags & mask) == want)
                return as_tag(n);
        return nullptr;
    }
    for (tovrick_list *n = head->next; n != head; n = n->next)
        if ((as_tag(n)->flags & mask) == want)
            return as_tag(n);
    return nullptr;
}

// The front tag of set s's free list, or null when it is empty.  Free tags
// are clean and unlocked by invariant, so their flags are not consulted.
inline tovrick_tag *free_front(tovrick_cache *cache, uint32_t set)
{
    tovrick_list *head = &cache->free_lists[set];
    return head->next != head ? as_tag(head->next) : nullptr;
}

// The tag in use of set s that an id new to the set may take over: neither
// dirty nor locked, the first counted from the front or from the back.
inline tovrick_tag *first_unpinned(tovrick_cache *cache, uint32_t set, bool from_back)
{
    return first_with_flags(&cache->used_lists[set], from_back, kPinned, 0);
}

// Takes a tag out of use: to the front of its set's free list, where
// insertion takes the set's next tag.  The caller has checked that the tag
// is clean and unlocked, which every tag on a free list must be.
inline void release_tag(tovrick_cache *cache, tovrick_tag *tag)
{
    list_remove(&tag->link);
    list_insert_head(&cache->free_lists[tag->set], &tag->link);
}

// Creation proper, behind both creation calls; defined in create2.cpp,
// beside the default mapping.
tovrick_cache *create_cache(uint32_t num_sets, uint32_t num_ways, uint32_t id_size,
                            uint32_t tag_size, tovrick_tag_id_fn tag_id_fn,
                            tovrick_hash_fn hash_fn, tovrick_cmp_fn cmp_fn, void *alloc_ctx,
                            tovrick_alloc_fn alloc_fn, tovrick_free_fn free_fn);

} // namespace tovrick_core

#endif // TOVRICK_CORE_H
