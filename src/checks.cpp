// SPDX-License-Identifier: MIT
// The checking build's hooks (checks.h); this unit is compiled only with
// TOVRICK_CHECKS.  A check reads the cache and changes nothing; a broken
// rule prints one line to standard error and aborts:
//
//   libtovrick: <call>: set <s> <list>: tag <index>: <rule>
//
// The rules of a set are the walker's (walk.h); the rules of a tag given
// to a call, and of a walk's callbacks, are here.
#include "checks.h"

#include <cstdio>
#include <cstdlib>

#include "walk.h"

using tovrick_walk::fault;
using tovrick_walk::kNone;
using tovrick_walk::list_kind;

namespace {

[[noreturn]] void fail(const char *call, const fault &f)
{
    char text[256];
    tovrick_walk::describe(f, text, sizeof text);
    std::fprintf(stderr, "libtovrick: %s: %s\n", call, text);
    std::abort();
}

// A tag that no index names: outside the tag array, or inside it but not
// where a tag starts.
[[noreturn]] void fail_foreign(const char *call, const tovrick_cache *cache,
                               const tovrick_tag *tag)
{
    const auto base = reinterpret_cast<uintptr_t>(cache->tags);
    const auto at = reinterpret_cast<uintptr_t>(tag);
    const bool inside = at >= base && at - base < uintptr_t{tovrick_walk::num_tags(cache)} *
                                                       cache->tag_stride;
    std::fprintf(stderr, "libtovrick: %s: tag at %p: %s\n", call, static_cast<const void *>(tag),
                 inside ? "it is not the start of a tag of this cache"
                        : "it is not a tag of this cache (another cache's?)");
    std::abort();
}

[[noreturn]] void fail_free(const char *call, uint32_t set, uint32_t index)
{
    fault f;
    f.set = set;
    f.list = list_kind::free;
    f.tag = index;
    f.rule = "it is free: only a tag in use may be marked dirty or clean, or locked";
    fail(call, f);
}

void check_set(const char *call, const tovrick_cache *cache, uint32_t set)
{
    if (const fault f = tovrick_walk::check_set(cache, set))
        fail(call, f);
}

} // namespace

namespace tovrick_core {

// The walk of the tag's set checks its header and that it is on a list;
// that leaves which list.
tag_check::tag_check(const char *call, const tovrick_cache *cache, const tovrick_tag *tag,
                     tag_need need)
    : call_(call), cache_(cache)
{
    const uint32_t index = tovrick_walk::index_of(cache, tag);
    if (index == kNone)
        fail_foreign(call, cache, tag);
    set_ = index / cache->num_ways;
    check_set(call, cache, set_);
    if (need == tag_need::in_use && tovrick_walk::list_of(cache, tag, set_) == list_kind::free)
        fail_free(call, set_, index);
}

tag_check::~tag_check()
{
    check_set(call_, cache_, set_);
}

set_check::set_check(const char *call, const tovrick_cache *cache, uint32_t set)
    : call_(call), cache_(cache), set_(set)
{
    check_set(call, cache, set);
}

set_check::~set_check()
{
    check_set(call_, cache_, set_);
}

walk_check::walk_check(const char *call, const char *callback, const tovrick_cache *cache,
                       const tovrick_tag *tag)
    : call_(call), callback_(callback), cache_(cache), tag_(tag), prev_(tag->link.prev),
      next_(tag->link.next), num_dirty_(cache->num_dirty), dirty_(tag->flags & TOVRICK_DIRTY)
{
}

// The callback may lock, unlock and query; it may not move, remove or mark
// tags of this cache, since the walk reads the tag's next link after it.
walk_check::~walk_check()
{
    const tovrick_list *link = &tag_->link;
    const bool in_place = link->prev == prev_ && link->next == next_ && prev_->next == link &&
                          next_->prev == link;
    const bool unmarked = (tag_->flags & TOVRICK_DIRTY) == dirty_ &&
                          cache_->num_dirty == num_dirty_;
    if (in_place && unmarked)
        return;
    char rule[96];
    std::snprintf(rule, sizeof rule, "%s %s tags of the cache it walks", callback_,
                  in_place ? "marked" : "moved or removed");
    fault f;
    f.tag = tovrick_walk::index_of(cache_, tag_);
    f.set = f.tag / cache_->num_ways;
    f.list = list_kind::in_use;
    f.rule = rule;
    fail(call_, f);
}

} // namespace tovrick_core
