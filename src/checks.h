/* SPDX-License-Identifier: MIT */
// Checks of the caller's obligations: compiled in when the build defines
// TOVRICK_CHECKS (the CMake option of that name), compiled out entirely
// otherwise.  Without it every hook below expands to an expression the
// compiler emits nothing for, so the library's code is what it would be
// without the hooks.
//
// With it, a call that finds an obligation broken prints one line to
// standard error, naming the call, the broken rule and the tag's index,
// and aborts (checks.cpp).  The hooks, one line each in the units:
//
//   TOVRICK_CHECK_TAG(cache, tag, need)  at the entry of a call given a tag:
//       the tag is one of this cache's tags; then as TOVRICK_CHECK_SET for
//       the tag's set, whose walk finds its header intact and the tag on a
//       list (need `listed`); need `in_use` wants its set's in-use list.
//   TOVRICK_CHECK_SET(cache, set)  in a call that may change set `set`: the
//       set keeps every rule of the walker (walk.h) at the hook, before the
//       call follows its links, and again when the call returns.
//   TOVRICK_WALK_CALLBACK(call, callback, cache, tag, invocation)  makes one
//       callback of a walk; when it returns, the walk's current tag is still
//       linked where it was and no tag of the cache was marked.
#ifndef TOVRICK_CHECKS_H
#define TOVRICK_CHECKS_H

#ifdef TOVRICK_CHECKS

#include <cstdint>

#include "tovrick.h"

namespace tovrick_core {

enum class tag_need : uint8_t { listed, in_use };

// Checks the tag and its set on construction, the set again on destruction.
class tag_check {
public:
    tag_check(const char *call, const tovrick_cache *cache, const tovrick_tag *tag,
              tag_need need);
    ~tag_check();
    tag_check(const tag_check &) = delete;
    tag_check &operator=(const tag_check &) = delete;

private:
    const char *call_;
    const tovrick_cache *cache_;
    uint32_t set_;
};

// Checks a set on construction and on destruction.
class set_check {
public:
    set_check(const char *call, const tovrick_cache *cache, uint32_t set);
    ~set_check();
    set_check(const set_check &) = delete;
    set_check &operator=(const set_check &) = delete;

private:
    const char *call_;
    const tovrick_cache *cache_;
    uint32_t set_;
};

// Notes where the walk's current tag stands on construction, before the
// callback, and checks on destruction that the callback left it there.
class walk_check {
public:
    walk_check(const char *call, const char *callback, const tovrick_cache *cache,
               const tovrick_tag *tag);
    ~walk_check();
    walk_check(const walk_check &) = delete;
    walk_check &operator=(const walk_check &) = delete;

private:
    const char *call_;
    const char *callback_;
    const tovrick_cache *cache_;
    const tovrick_tag *tag_;
    const tovrick_list *prev_;
    const tovrick_list *next_;
    uint32_t num_dirty_;
    uint32_t dirty_;
};

} // namespace tovrick_core

#define TOVRICK_CHECK_TAG(cache, tag, need)                                                        \
    const tovrick_core::tag_check tovrick_tag_check_(__func__, cache, tag,                       \
                                                     tovrick_core::tag_need::need)
#define TOVRICK_CHECK_SET(cache, set)                                                              \
    const tovrick_core::set_check tovrick_set_check_(__func__, cache, set)
#define TOVRICK_WALK_CALLBACK(call, callback, cache, tag, invocation)                              \
    ([&] {                                                                                         \
        const tovrick_core::walk_check tovrick_walk_check_(call, callback, cache, tag);          \
        return invocation;                                                                         \
    }())

#else

#define TOVRICK_CHECK_TAG(cache, tag, need) static_cast<void>(cache)
#define TOVRICK_CHECK_SET(cache, set) static_cast<void>(0)
#define TOVRICK_WALK_CALLBACK(call, callback, cache, tag, invocation) (invocation)

#endif // TOVRICK_CHECKS

#endif // TOVRICK_CHECKS_H
