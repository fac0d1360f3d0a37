// SPDX-License-Identifier: MIT
// The checking build (TOVRICK_CHECKS): each misuse that the release build
// leaves undetected aborts at the call that commits it, with one line that
// names the call, the broken rule and the tag.  Built only in that build.
#include <cstring>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

using th::Cache;
using th::Key;
using th::Record;

// Set 1 of a 4 x 4 cache holds tags 4 to 7.  In use, from the front: b
// (tag 5, dirty), a (tag 4); tags 6 and 7 are free.
struct Scene {
    Cache c{4, 4};
    Cache second{4, 4};
    Record *a = c.insert(c.key_in_set(1, 0));
    Record *b = c.insert(c.key_in_set(1, 1));
    Scene() { tovrick_set_dirty(c.get(), &b->hdr); }
    tovrick_tag *free_tag() const { return &c.tag(6)->hdr; }
    tovrick_tag *second_cache_tag() const { return &second.tag(4)->hdr; }
    Key new_key() const { return c.key_in_set(1, 9); }
};

struct Misuse {
    const char *name;
    void (*commit)(Scene &);
    const char *message; // an extended regular expression for the line's start
};

class ChecksTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(ChecksTest, AbortsWithOneLineNamingTheCallTheRuleAndTheTag)
{
    Scene s;
    EXPECT_DEATH(GetParam().commit(s),
                 std::string("^libtovrick: ") + GetParam().message + "[^\n]*\n$");
}

int clear_the_offered_tag(void *cache, tovrick_tag *tag)
{
    tovrick_clear_dirty(static_cast<tovrick_cache *>(cache), tag);
    return 0;
}

int insert_an_id_behind(void *scene, tovrick_tag *)
{
    auto *s = static_cast<Scene *>(scene);
    s->c.insert(s->c.key_in_set(1, 0)); // a hit on a: it moves to the front
    return 0;
}

int remove_a_clean_tag(void *, tovrick_cache *cache, tovrick_tag *tag, const void *)
{
    if (!tovrick_is_dirty(tag))
        tovrick_remove_tag(cache, tag);
    return 0;
}

// The rules of a tag given to a call.
const Misuse kTagMisuses[] = {
    {"lock a free tag", [](Scene &s) { tovrick_lock_tag(s.c.get(), s.free_tag()); },
     "tovrick_lock_tag: set 1 free list: tag 6: it is free: only a tag in use may be marked "
     "dirty or clean, or locked"},
    {"mark a free tag dirty", [](Scene &s) { tovrick_set_dirty(s.c.get(), s.free_tag()); },
     "tovrick_set_dirty: set 1 free list: tag 6: it is free"},
    {"mark a free tag clean", [](Scene &s) { tovrick_clear_dirty(s.c.get(), s.free_tag()); },
     "tovrick_clear_dirty: set 1 free list: tag 6: it is free"},
    {"mark a free tag clean in place",
     [](Scene &s) { tovrick_clear_dirty2(s.c.get(), s.free_tag(), TOVRICK_KEEP_PLACE); },
     "tovrick_clear_dirty2: set 1 free list: tag 6: it is free"},
    {"lock a tag of a second cache",
     [](Scene &s) { tovrick_lock_tag(s.c.get(), s.second_cache_tag()); },
     "tovrick_lock_tag: tag at [^:]+: it is not a tag of this cache"},
    {"unlock a tag of a second cache",
     [](Scene &s) { tovrick_unlock_tag(s.c.get(), s.second_cache_tag()); },
     "tovrick_unlock_tag: tag at [^:]+: it is not a tag of this cache"},
    {"mark a tag of a second cache",
     [](Scene &s) { tovrick_set_dirty(s.c.get(), s.second_cache_tag()); },
     "tovrick_set_dirty: tag at [^:]+: it is not a tag of this cache"},
    {"remove a tag of a second cache",
     [](Scene &s) { tovrick_remove_tag(s.c.get(), s.second_cache_tag()); },
     "tovrick_remove_tag: tag at [^:]+: it is not a tag of this cache"},
    {"mark an address inside a tag",
     [](Scene &s) {
         tovrick_clear_dirty(s.c.get(), reinterpret_cast<tovrick_tag *>(&s.a->key));
     },
     "tovrick_clear_dirty: tag at [^:]+: it is not the start of a tag of this cache"},
    {"remove a tag the caller took off its list",
     [](Scene &s) {
         tovrick_list__remove(&s.a->hdr.link);
         tovrick_remove_tag(s.c.get(), &s.a->hdr);
     },
     "tovrick_remove_tag: set 1: tag 4: it is on no list"},
};

// The rules of a walk's callbacks.
const Misuse kWalkMisuses[] = {
    {"a predicate that clears the tag it is offered",
     [](Scene &s) { tovrick_flush_if(s.c.get(), clear_the_offered_tag, s.c.get()); },
     "tovrick_flush_if: set 1 in-use list: tag 5: the predicate marked tags of the cache it "
     "walks"},
    {"a predicate that inserts an id",
     [](Scene &s) { tovrick_flush_if(s.c.get(), insert_an_id_behind, &s); },
     "tovrick_flush_if: set 1 in-use list: tag 5: the predicate moved or removed tags of the "
     "cache it walks"},
    {"a visitor that removes a tag",
     [](Scene &s) { tovrick_visit_tags(s.c.get(), remove_a_clean_tag, nullptr); },
     "tovrick_visit_tags: set 1 in-use list: tag 4: the visitor moved or removed tags of the "
     "cache it walks"},
};

// The rules of a set, broken by a header the caller overwrote and caught by
// the next call into that set.
const Misuse kHeaderMisuses[] = {
    {"a record zeroed by the caller, then an insertion",
     [](Scene &s) {
         std::memset(s.a, 0, sizeof *s.a);
         s.c.insert(s.new_key());
     },
     "tovrick_insert: set 1 in-use list: tag 4: its set field names another set \\(header "
     "overwritten\\)"},
    {"a record zeroed by the caller, then insert2",
     [](Scene &s) {
         std::memset(s.a, 0, sizeof *s.a);
         const Key key = s.new_key();
         tovrick_insert2(s.c.get(), &key, 0, nullptr, nullptr);
     },
     "tovrick_insert2: set 1 in-use list: tag 4: its set field names another set"},
    {"a lock count written by the caller, then an unlock",
     [](Scene &s) {
         s.a->hdr.refcount = 3;
         tovrick_unlock_tag(s.c.get(), &s.a->hdr);
     },
     "tovrick_unlock_tag: set 1 in-use list: tag 4: its locked flag disagrees with its lock "
     "count"},
    {"a dirty flag set by the caller, then a removal by id",
     [](Scene &s) {
         s.a->hdr.flags |= TOVRICK_DIRTY;
         const Key key = s.new_key();
         tovrick_remove_id(s.c.get(), &key);
     },
     "tovrick_remove_id: set 1: its dirty counter disagrees with its dirty tags"},
};

auto name_of = [](const auto &info) { return th::param_name(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Tag, ChecksTest, ::testing::ValuesIn(kTagMisuses), name_of);
INSTANTIATE_TEST_SUITE_P(Walk, ChecksTest, ::testing::ValuesIn(kWalkMisuses), name_of);
INSTANTIATE_TEST_SUITE_P(Header, ChecksTest, ::testing::ValuesIn(kHeaderMisuses), name_of);

// What the misuses above must not catch: every call the contract allows,
// including the ones on free tags that it defines.
TEST(Checks, AllowedCallsPassUnnoticed)
{
    Scene s;
    tovrick_tag *free_tag = s.free_tag();
    EXPECT_EQ(tovrick_unlock_tag(s.c.get(), free_tag), -1) << "a free tag holds no lock";
    EXPECT_EQ(tovrick_remove_tag(s.c.get(), free_tag), 0) << "a free tag goes back to the front";
    auto lock_and_look = [](void *cache, tovrick_tag *tag) {
        auto *c = static_cast<tovrick_cache *>(cache);
        tovrick_lock_tag(c, tag);
        tovrick_unlock_tag(c, tag);
        return tovrick_flush(c) == tag && tovrick_is_dirty(tag) ? 0 : 1;
    };
    EXPECT_EQ(tovrick_flush_if(s.c.get(), lock_and_look, s.c.get()), nullptr);
    EXPECT_TRUE(th::invariants_hold(s.c.get()));
}

} // namespace
