/* SPDX-License-Identifier: MIT */
// The invariant walker: checks a cache's structure by reading its records.
//
// One definition serves two users: the checking build (checks.cpp), which
// walks a set after every operation that changes it, and the tests, which
// walk the whole cache after every step.  It is inline and header-only so
// that both may compile it without either exporting it.  It writes nothing,
// allocates nothing, and reads through a link only once it has proven that
// the link leads to a tag of the set or to one of the set's two heads: a
// corrupted cache is reported, never followed.
//
// The rules, for each set s:
//   1. each of s's two lists is circular through its head: every next link
//      leads to a tag of s or back to the head, every prev link leads back
//      to the node before, and no list is longer than num_ways;
//   2. every tag on them keeps its header: `set` names s, no flag bit but
//      dirty and locked, the locked flag set exactly when refcount is not 0;
//   3. tags on the free list are clean and unlocked;
//   4. the two lists hold num_ways tags between them.  Lists whose prev
//      links all lead back can neither repeat nor share a node, so this
//      puts every tag of s on exactly one of them;
//   5. dirty_per_set[s] equals the number of dirty tags of s.
// And for the whole cache: num_dirty is the sum of the set counters.
#ifndef TOVRICK_WALK_H
#define TOVRICK_WALK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tovrick.h"

namespace tovrick_walk {

constexpr uint32_t kNone = UINT32_MAX; // no tag, or no set, concerned

enum class list_kind : uint8_t { none, in_use, free };

// A broken rule and where the walker met it; `rule` is null when every rule
// holds.  `tag` is the index in the tag array of the tag concerned.
struct fault {
    const char *rule = nullptr;
    uint32_t set = kNone;
    uint32_t tag = kNone;
    list_kind list = list_kind::none;

    explicit operator bool() const { return rule != nullptr; }
};

inline uint32_t num_tags(const tovrick_cache *cache)
{
    return cache->num_sets * cache->num_ways;
}

inline const tovrick_list *used_head(const tovrick_cache *cache, uint32_t set)
{
    return &cache->used_lists[set];
}

inline const tovrick_list *free_head(const tovrick_cache *cache, uint32_t set)
{
    return &cache->free_lists[set];
}

// The index of the tag that starts at `node`, or kNone when no tag of the
// cache starts there.  Compares addresses only; reads nothing behind them.
inline uint32_t index_of(const tovrick_cache *cache, const void *node)
{
    const auto base = reinterpret_cast<uintptr_t>(cache->tags);
    const auto at = reinterpret_cast<uintptr_t>(node);
    if (at < base)
        return kNone;
    const uintptr_t offset = at - base;
    if (offset % cache->tag_stride != 0 || offset / cache->tag_stride >= num_tags(cache))
        return kNone;
    return static_cast<uint32_t>(offset / cache->tag_stride);
}

inline const tovrick_tag *tag_at(const tovrick_cache *cache, uint32_t index)
{
    const auto *base = static_cast<const unsigned char *>(cache->tags);
    return reinterpret_cast<const tovrick_tag *>(base + size_t{index} * cache->tag_stride);
}

// True when `node` is a tag of set s or one of s's heads: a node the
// walker may read.
inline bool node_of_set(const tovrick_cache *cache, const tovrick_list *node, uint32_t set)
{
    const uint32_t index = index_of(cache, node);
    if (index != kNone)
        return index / cache->num_ways == set;
    return node == used_head(cache, set) || node == free_head(cache, set);
}

// Rule 2 for the tag with index `index`; null when its header keeps it.
inline const char *header_fault(const tovrick_cache *cache, const tovrick_tag *tag,
                                uint32_t index)
{
    if (tag->set != index / cache->num_ways)
        return "its set field names another set (header overwritten)";
    if (tag->flags & ~uint32_t{TOVRICK_DIRTY | TOVRICK_LOCKED})
        return "it has flag bits the library never sets (header overwritten)";
    if (((tag->flags & TOVRICK_LOCKED) != 0) != (tag->refcount != 0))
        return "its locked flag disagrees with its lock count";
    return nullptr;
}

// True when the tag's two neighbours are nodes of its set and both point
// back at it: it stands on some list, whichever.
inline bool linked(const tovrick_cache *cache, const tovrick_tag *tag, uint32_t set)
{
    const tovrick_list *link = &tag->link;
    return node_of_set(cache, link->next, set) && node_of_set(cache, link->prev, set) &&
           link->next->prev == link && link->prev->next == link;
}

// The list of set s that holds a linked tag, found by following next links
// to a head; none when they lead anywhere else first.
inline list_kind list_of(const tovrick_cache *cache, const tovrick_tag *tag, uint32_t set)
{
    const tovrick_list *n = tag->link.next;
    for (uint32_t steps = 0; steps <= cache->num_ways; ++steps, n = n->next) {
        if (n == used_head(cache, set))
            return list_kind::in_use;
        if (n == free_head(cache, set))
            return list_kind::free;
        if (!node_of_set(cache, n, set))
            return list_kind::none;
    }
    return list_kind::none;
}

// Rules 1 to 3 for one list of set s.  Adds the tags met to `held` and the
// dirty ones to `dirty`.
inline fault check_list(const tovrick_cache *cache, uint32_t set, list_kind kind,
                        uint32_t &held, uint32_t &dirty)
{
    const tovrick_list *head = kind == list_kind::in_use ? used_head(cache, set)
                                                         : free_head(cache, set);
    fault f;
    f.set = set;
    f.list = kind;
    uint32_t length = 0;
    const tovrick_list *prev = head;
    for (const tovrick_list *n = head->next; n != head; prev = n, n = n->next) {
        const uint32_t index = index_of(cache, n);
        const bool from_head = prev == head;
        f.tag = index_of(cache, prev); // the owner of the link just followed
        if (index == kNone) {
            f.rule = from_head ? "the head's next link leads to no tag of this cache"
                               : "its next link leads to no tag of this cache";
            return f;
        }
        if (index / cache->num_ways != set) {
            f.rule = from_head ? "the head's next link leads to a tag of another set"
                               : "its next link leads to a tag of another set";
            return f;
        }
        f.tag = index;
        if (++length > cache->num_ways) {
            f.rule = "the list is longer than num_ways";
            return f;
        }
        const auto *tag = reinterpret_cast<const tovrick_tag *>(n);
        if ((f.rule = header_fault(cache, tag, index)))
            return f;
        if (n->prev != prev) {
            f.rule = "its prev link does not lead back";
            return f;
        }
        if (kind == list_kind::free && tag->flags != 0) {
            f.rule = "it is free but dirty or locked";
            return f;
        }
        dirty += tag->flags & TOVRICK_DIRTY;
    }
    held += length;
    if (head->prev != prev) {
        f.tag = kNone;
        f.rule = "the head's prev link is not the last tag";
        return f;
    }
    return {};
}

// Rule 4 broken: names a tag of set s that stands on no list.
inline fault unlisted_tag(const tovrick_cache *cache, uint32_t set)
{
    fault f;
    f.set = set;
    f.rule = "its lists hold fewer than num_ways tags";
    for (uint32_t k = set * cache->num_ways; k < (set + 1) * cache->num_ways; ++k)
        if (!linked(cache, tag_at(cache, k), set) ||
            list_of(cache, tag_at(cache, k), set) == list_kind::none) {
            f.tag = k;
            f.rule = "it is on no list";
            break;
        }
    return f;
}

// Every rule of set s; its cost is the set's size.
inline fault check_set(const tovrick_cache *cache, uint32_t set)
{
    uint32_t held = 0;
    uint32_t dirty = 0;
    fault f = check_list(cache, set, list_kind::in_use, held, dirty);
    if (!f)
        f = check_list(cache, set, list_kind::free, held, dirty);
    if (!f && held != cache->num_ways)
        f = unlisted_tag(cache, set);
    if (!f && cache->dirty_per_set[set] != dirty) {
        f.set = set;
        f.rule = "its dirty counter disagrees with its dirty tags";
    }
    return f;
}

// Every rule of every set, and num_dirty.
inline fault check_cache(const tovrick_cache *cache)
{
    uint64_t dirty = 0;
    for (uint32_t s = 0; s < cache->num_sets; ++s) {
        if (fault f = check_set(cache, s))
            return f;
        dirty += cache->dirty_per_set[s];
    }
    fault f;
    if (cache->num_dirty != dirty)
        f.rule = "num_dirty disagrees with the set counters";
    return f;
}

// One line of text for a fault: "set 1 in-use list: tag 5: <rule>", with
// the parts that do not apply left out.
inline void describe(const fault &f, char *text, size_t size)
{
    const char *list = f.list == list_kind::in_use ? " in-use list"
                       : f.list == list_kind::free ? " free list"
                                                   : "";
    char set[40] = "";
    char tag[24] = "";
    if (f.set != kNone)
        std::snprintf(set, sizeof set, "set %u%s: ", static_cast<unsigned>(f.set), list);
    if (f.tag != kNone)
        std::snprintf(tag, sizeof tag, "tag %u: ", static_cast<unsigned>(f.tag));
    std::snprintf(text, size, "%s%s%s", set, tag, f.rule ? f.rule : "no fault");
}

} // namespace tovrick_walk

#endif // TOVRICK_WALK_H
