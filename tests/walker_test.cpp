// SPDX-License-Identifier: MIT
// The invariant walker reports a corrupted cache: every other test trusts
// it to find faults, so each kind of corruption is made by hand here and
// the walker must name it, with the set, list and tag where it lies.
#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

using th::Cache;
using th::Record;

// Set 1 of a 4 x 4 cache holds tags 4 to 7.  In use, from the front:
// b (tag 5, dirty), d (tag 6), a (tag 4); tag 7 is free.  Set 2 holds e
// (tag 8).
struct Scene {
    Cache c{4, 4};
    Record *a = c.insert(c.key_in_set(1, 0));
    Record *b = c.insert(c.key_in_set(1, 1));
    Record *d = c.insert(c.key_in_set(1, 2));
    Record *e = c.insert(c.key_in_set(2, 0));
    Scene() { tovrick_set_dirty(c.get(), &b->hdr); }
    tovrick_tag *free_tag() const { return &c.tag(7)->hdr; }
};

tovrick_list stray; // a list node outside every cache

struct Corruption {
    const char *name;
    void (*corrupt)(Scene &);
    const char *report;
};

class WalkerTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(WalkerTest, NamesTheCorruption)
{
    Scene s;
    ASSERT_EQ(th::check_invariants(s.c.get()), "");
    GetParam().corrupt(s);
    EXPECT_EQ(th::check_invariants(s.c.get()), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WalkerTest,
    ::testing::Values(
        Corruption{"prev link broken by hand", [](Scene &s) { s.a->hdr.link.prev = &s.b->hdr.link; },
                   "set 1 in-use list: tag 4: its prev link does not lead back"},
        Corruption{"next link out of the cache", [](Scene &s) { s.d->hdr.link.next = &stray; },
                   "set 1 in-use list: tag 6: its next link leads to no tag of this cache"},
        Corruption{"next link into another set",
                   [](Scene &s) { s.d->hdr.link.next = &s.e->hdr.link; },
                   "set 1 in-use list: tag 6: its next link leads to a tag of another set"},
        Corruption{"head next link out of the cache", [](Scene &s) { s.c->used_lists[1].next = &stray; },
                   "set 1 in-use list: the head's next link leads to no tag of this cache"},
        Corruption{"head prev link not the last tag",
                   [](Scene &s) { s.c->used_lists[1].prev = &s.b->hdr.link; },
                   "set 1 in-use list: the head's prev link is not the last tag"},
        Corruption{"list loops back on itself: the walk still ends",
                   [](Scene &s) { s.a->hdr.link.next = &s.b->hdr.link; },
                   "set 1 in-use list: tag 5: its prev link does not lead back"},
        Corruption{"tag taken off its list", [](Scene &s) { tovrick_list__remove(&s.d->hdr.link); },
                   "set 1: tag 6: it is on no list"},
        Corruption{"set field overwritten", [](Scene &s) { s.a->hdr.set = 3; },
                   "set 1 in-use list: tag 4: its set field names another set (header overwritten)"},
        Corruption{"unknown flag bit", [](Scene &s) { s.a->hdr.flags |= 0x80; },
                   "set 1 in-use list: tag 4: it has flag bits the library never sets (header "
                   "overwritten)"},
        Corruption{"locked flag without a count", [](Scene &s) { s.a->hdr.flags |= TOVRICK_LOCKED; },
                   "set 1 in-use list: tag 4: its locked flag disagrees with its lock count"},
        Corruption{"count without the locked flag", [](Scene &s) { s.a->hdr.refcount = 1; },
                   "set 1 in-use list: tag 4: its locked flag disagrees with its lock count"},
        Corruption{"free tag dirty", [](Scene &s) { s.free_tag()->flags = TOVRICK_DIRTY; },
                   "set 1 free list: tag 7: it is free but dirty or locked"},
        Corruption{"dirty flag the counter does not count",
                   [](Scene &s) { s.d->hdr.flags |= TOVRICK_DIRTY; },
                   "set 1: its dirty counter disagrees with its dirty tags"},
        Corruption{"num_dirty off", [](Scene &s) { s.c->num_dirty = 7; },
                   "num_dirty disagrees with the set counters"}),
    [](const auto &info) { return th::param_name(info.param.name); });

} // namespace
