// SPDX-License-Identifier: MIT
// The C++ wrapper: ownership, typed calls, callables through the context
// trampolines, the caller mapping, allocators and over-aligned records.
// (The types it refuses are refused at compile time: wrapper_refusals/.)
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/invariants.h"
#include "tovrick.hpp"

namespace {

struct BlockId { // no padding: equality is byte equality
    uint32_t device;
    uint32_t block;
};

struct Page {
    tovrick_tag hdr;
    int payload;
};

using Cache = tovrick::cache<BlockId, Page>;

TEST(CppWrapper, RefusedCreationIsEmptyAndMovingTransfersOwnership)
{
    EXPECT_FALSE(Cache::create(3, 1));
    Cache a = Cache::create(8, 2);
    ASSERT_TRUE(a);
    tovrick_cache *raw = a.get();
    Cache b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Cache c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    c = Cache::create(4, 4); // the old cache is destroyed, the new one owned
    EXPECT_NE(c.get(), nullptr);
}

TEST(CppWrapper, TypedCallsReachTheSameTags)
{
    Cache cache = Cache::create(8, 2);
    Page *p = cache.insert({1, 42});
    ASSERT_NE(p, nullptr);
    p->payload = 7;
    EXPECT_EQ(cache.lookup({1, 42}), p);
    EXPECT_EQ(cache.lookup({2, 42}), nullptr);
    EXPECT_EQ(cache.insert({1, 42}), p);

    cache.set_dirty(p);
    EXPECT_TRUE(Cache::is_dirty(p));
    EXPECT_EQ(cache.num_dirty(), 1u);
    EXPECT_EQ(cache.flush(), p);
    EXPECT_FALSE(cache.remove(BlockId{1, 42})) << "dirty";
    cache.clear_dirty(p);
    EXPECT_TRUE(cache.lock(p));
    EXPECT_EQ(Cache::refcount(p), 1u);
    EXPECT_FALSE(cache.remove(p)) << "locked";
    EXPECT_TRUE(cache.unlock(p));
    EXPECT_FALSE(cache.unlock(p));
    EXPECT_TRUE(cache.remove(p));
    EXPECT_EQ(cache.lookup({1, 42}), nullptr);
    EXPECT_EQ(th::check_invariants(cache.get()), "");
}

TEST(CppWrapper, CallablesSeeRecordsAndIds)
{
    Cache cache = Cache::create(4, 4);
    std::vector<Page *> pages;
    for (uint32_t n = 0; n < 6; ++n) {
        pages.push_back(cache.insert({0, n}));
        pages.back()->payload = int(n);
        cache.set_dirty(pages.back());
    }
    int wanted = 3, offered = 0;
    Page *got = cache.flush_if([&](Page &p) {
        ++offered;
        return p.payload == wanted;
    });
    EXPECT_EQ(got, pages[3]);
    EXPECT_GT(offered, 0);
    const BlockId in_set = {0, 0};
    EXPECT_EQ(cache.purge(in_set), reinterpret_cast<Page *>(tovrick_purge(cache.get(), &in_set)));
    EXPECT_NE(cache.purge(in_set), nullptr);

    std::vector<uint32_t> blocks;
    cache.visit([&](Page &p, const BlockId &id) {
        EXPECT_EQ(uint32_t(p.payload), id.block);
        blocks.push_back(id.block);
    });
    EXPECT_EQ(blocks.size(), 6u);
}

struct OneSet { // every id in set 0, so two ids fill a set of 2 ways
    uint32_t operator()(const BlockId &) const noexcept { return 0; }
};

TEST(CppWrapper, Insert2AndPurge2SayWhatTheyDidUnderEitherPolicy)
{
    using Crowded = tovrick::cache<BlockId, Page, OneSet>;
    for (tovrick::policy p : {tovrick::policy::mru, tovrick::policy::lru}) {
        const bool lru = p == tovrick::policy::lru;
        Crowded cache = Crowded::create(2, 2);
        ASSERT_TRUE(cache);
        Crowded::insert_result a = cache.insert2({0, 1}, p);
        EXPECT_EQ(a.what, tovrick::outcome::fresh);
        Crowded::insert_result b = cache.insert2({0, 2}, p);
        EXPECT_EQ(cache.insert2({0, 1}, p).what, tovrick::outcome::found); // order: a, b
        Crowded::insert_result c = cache.insert2({0, 3}, p);
        EXPECT_EQ(c.what, tovrick::outcome::taken);
        EXPECT_EQ(c.record, lru ? b.record : a.record);
        EXPECT_EQ(c.old_id.block, lru ? 2u : 1u);
        Page *other = lru ? a.record : b.record; // the survivor
        cache.set_dirty(c.record);
        cache.set_dirty(other); // order: other, c; both dirty
        Crowded::insert_result full = cache.insert2({0, 4}, p);
        EXPECT_EQ(full.what, tovrick::outcome::full);
        EXPECT_EQ(full.record, nullptr);
        EXPECT_EQ(cache.purge2({0, 4}, p), lru ? c.record : other);
    }
}

// The place chosen reaches the C call: kept, the record stays behind the
// one used after it; moved, it goes in front.
TEST(CppWrapper, ClearDirty2KeepsOrMovesTheRecord)
{
    using Crowded = tovrick::cache<BlockId, Page, OneSet>;
    for (tovrick::place p : {tovrick::place::keep, tovrick::place::front}) {
        Crowded cache = Crowded::create(2, 2);
        ASSERT_TRUE(cache);
        Page *older = cache.insert({0, 1});
        cache.set_dirty(older);
        Page *newer = cache.insert({0, 2}); // in front of older
        cache.clear_dirty2(older, p);
        EXPECT_FALSE(Crowded::is_dirty(older));
        EXPECT_EQ(cache.num_dirty(), 0u);
        const tovrick_list *head = &cache.get()->used_lists[0];
        EXPECT_EQ(reinterpret_cast<const Page *>(head->next),
                  p == tovrick::place::keep ? newer : older);
    }
}

struct Keyed { // the id lives in the record: the caller mapping
    tovrick_tag hdr;
    BlockId id;
};

TEST(CppWrapper, CallerMappingStoresIdsInTheRecord)
{
    using Mapped = tovrick::cache<BlockId, Keyed>;
    Mapped cache = Mapped::create_mapped<&Keyed::id>(1, 1);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache.get()->ids, nullptr) << "no copy of the ids in the cache";
    Keyed *r = cache.insert({3, 30});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id.block, 30u);
    Mapped::insert_result t = cache.insert2({3, 31}, tovrick::policy::lru);
    EXPECT_EQ(t.what, tovrick::outcome::taken);
    EXPECT_EQ(t.record, r);
    EXPECT_EQ(t.old_id.block, 30u) << "read before the new id was stored";
    EXPECT_EQ(r->id.block, 31u);
    EXPECT_EQ(cache.lookup({3, 31}), r);
    EXPECT_EQ(cache.lookup({3, 30}), nullptr);
    Mapped moved = std::move(cache);
    EXPECT_EQ(moved.insert({3, 32})->id.block, 32u) << "the mapping moves with the cache";
}

// An id whose equal values may differ in their bytes: equal when the
// numbers are, whatever the spelling.
struct Spelled {
    uint32_t number;
    uint32_t spelling;
};
struct ByNumberHash {
    uint32_t operator()(const Spelled &s) const noexcept { return s.number; }
};
struct ByNumberEqual {
    bool operator()(const Spelled &a, const Spelled &b) const noexcept { return a.number == b.number; }
};
struct SpelledRecord {
    tovrick_tag hdr;
    Spelled id;
};

TEST(CppWrapper, CallerMappingKeepsTheStoredIdOnAHit)
{
    using Mapped = tovrick::cache<Spelled, SpelledRecord, ByNumberHash, ByNumberEqual>;
    Mapped cache = Mapped::create_mapped<&SpelledRecord::id>(2, 2);
    ASSERT_TRUE(cache);
    SpelledRecord *r = cache.insert({7, 1});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(cache.insert({7, 2}), r);
    EXPECT_EQ(r->id.spelling, 1u) << "insert: a hit leaves the stored id as it was";
    EXPECT_EQ(cache.insert2({7, 3}).what, tovrick::outcome::found);
    EXPECT_EQ(r->id.spelling, 1u) << "insert2: likewise";
    SpelledRecord *fresh = cache.insert({8, 4});
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->id.spelling, 4u) << "a record given a new id stores it";
}

struct CountingAllocator {
    int allocs = 0, frees = 0;
    static void *alloc(void *ctx, uint32_t size)
    {
        ++static_cast<CountingAllocator *>(ctx)->allocs;
        return std::malloc(size);
    }
    static void release(void *ctx, void *block)
    {
        ++static_cast<CountingAllocator *>(ctx)->frees;
        std::free(block);
    }
};

TEST(CppWrapper, AGivenAllocatorObtainsAndReleasesTheBlock)
{
    CountingAllocator counts;
    {
        Cache cache = Cache::create(8, 2, {&counts, CountingAllocator::alloc, CountingAllocator::release});
        ASSERT_TRUE(cache);
        EXPECT_EQ(counts.allocs, 1);
        EXPECT_EQ(counts.frees, 0);
    }
    EXPECT_EQ(counts.frees, 1);
}

struct alignas(16) Vector16 { // as a record holding an __m128 is
    tovrick_tag hdr;
    float lanes[4];
};
struct alignas(64) Line64 {
    tovrick_tag hdr;
    unsigned char bytes[40];
};

template <class Record>
bool every_record_aligned(tovrick_cache *c)
{
    for (uint32_t k = 0; k < c->num_sets * c->num_ways; ++k) {
        auto at = reinterpret_cast<uintptr_t>(c->tags) + uintptr_t{k} * c->tag_stride;
        if (at % alignof(Record) != 0)
            return false;
    }
    return true;
}

TEST(CppWrapper, OverAlignedRecordsAreAlignedOrRefused)
{
    // Below 16 sets the tag array is 8-byte aligned in the block, at an
    // offset the geometry decides: a record aligned beyond 8 is accepted
    // only where it comes out aligned (docs/guide.md says so), refused
    // elsewhere, never handed out skewed.
    EXPECT_FALSE((tovrick::cache<uint64_t, Vector16>::create(2, 2)));
    EXPECT_FALSE((tovrick::cache<uint64_t, Line64>::create(8, 2)));
    auto few_sets = tovrick::cache<uint64_t, Vector16>::create(8, 2);
    ASSERT_TRUE(few_sets) << "8 sets happen to align 16-byte records";
    EXPECT_TRUE(every_record_aligned<Vector16>(few_sets.get()));
    auto v = tovrick::cache<uint64_t, Vector16>::create(16, 4);
    ASSERT_TRUE(v);
    EXPECT_TRUE(every_record_aligned<Vector16>(v.get()));
    auto l = tovrick::cache<uint64_t, Line64>::create(64, 2); // past malloc's 16: aligned_alloc
    ASSERT_TRUE(l);
    EXPECT_TRUE(every_record_aligned<Line64>(l.get()));
    for (uint64_t id = 0; id < 200; ++id) { // the records are usable as their type says
        Vector16 *r = v.insert(id);
        ASSERT_NE(r, nullptr);
        for (float &lane : r->lanes)
            lane = float(id);
    }
    EXPECT_EQ(th::check_invariants(v.get()), "");
}

} // namespace
