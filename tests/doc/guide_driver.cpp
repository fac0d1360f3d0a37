// SPDX-License-Identifier: MIT
// Runs the guide's samples: each is compiled from docs/guide.md as it
// stands and linked here, so the guide's code must not only compile but
// do what the guide says it does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tovrick.h"

extern "C" {
struct page;
page *get_page(tovrick_cache *cache, uint64_t number, int *hit);
tovrick_cache *make_caches(void);
tovrick_tag *insert_or_make_room(tovrick_cache *cache, const uint64_t *id);
int write_back_all(tovrick_cache *cache);
void with_tag_held(tovrick_cache *cache, tovrick_tag *tag, void (*work)(tovrick_tag *));
uint32_t dirty_by_walk(tovrick_cache *cache);
double skewed_hit_ratio(unsigned flags);
double flushed_hit_ratio(unsigned clear_flags);
tovrick_cache *file_block_cache(void);
tovrick_tag *file_block_tag(tovrick_cache *cache, uint32_t file, uint64_t block);

// The program's write-back, which the samples call: counts, or fails on
// demand.
int write_backs = 0;
bool fail_write_back = false;
int write_back(tovrick_tag *)
{
    if (fail_write_back)
        return -1;
    ++write_backs;
    return 0;
}
}
int use_pages();

namespace {

int failures = 0;

void check(bool ok, const char *what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    failures += !ok;
}

uint32_t hash_u64(const void *id)
{
    uint64_t v;
    std::memcpy(&v, id, sizeof v);
    return uint32_t(v);
}

int cmp_u64(const void *a, const void *b) { return std::memcmp(a, b, sizeof(uint64_t)); }

struct record {
    tovrick_tag hdr;
    char bytes[64];
};

void get_page_tells_hits_from_misses()
{
    tovrick_cache *c = tovrick_create(4, 2, sizeof(uint64_t), sizeof(record), nullptr, hash_u64, cmp_u64);
    int hit = -1;
    check(get_page(c, 0, &hit) && hit == 0, "get_page: page 0 in an empty cache is a miss");
    check(get_page(c, 0, &hit) && hit == 1, "get_page: asked again, it is a hit");
    const uint64_t zero = 0;
    check(tovrick_remove_id(c, &zero) == 0 && get_page(c, 0, &hit) && hit == 0,
          "get_page: after removal, a miss again");
    tovrick_destroy(c);
}

void make_caches_gives_a_mapped_cache()
{
    tovrick_cache *c = make_caches();
    check(c && c->ids == nullptr && c->num_sets == 256, "make_caches: the caller-mapped cache");
    tovrick_destroy(c);
}

void write_back_cycle_frees_full_sets_and_drains()
{
    // One set of one way: the second id finds it full of a dirty tag.
    tovrick_cache *c = tovrick_create(1, 1, sizeof(uint64_t), sizeof(record), nullptr, hash_u64, cmp_u64);
    const uint64_t a = 1, b = 2;
    tovrick_tag *ta = insert_or_make_room(c, &a);
    tovrick_set_dirty(c, ta);
    fail_write_back = true;
    check(insert_or_make_room(c, &b) == nullptr && tovrick_is_dirty(ta),
          "insert_or_make_room: a failed write-back keeps the tag dirty");
    fail_write_back = false;
    tovrick_tag *tb = insert_or_make_room(c, &b);
    check(tb == ta && write_backs == 1 && tovrick_lookup(c, &b) == tb && tovrick_num_dirty(c) == 0,
          "insert_or_make_room: writes back the dirty tag and takes it");
    tovrick_set_dirty(c, tb);
    check(write_back_all(c) == 0 && write_backs == 2 && tovrick_num_dirty(c) == 0,
          "write_back_all: drains every dirty tag");
    tovrick_lock_tag(c, tb);
    tovrick_set_dirty(c, tb);
    check(insert_or_make_room(c, &a) == nullptr, "insert_or_make_room: a locked set stays full");
    tovrick_destroy(c);
}

tovrick_tag *held_during_work = nullptr;
void note_lock(tovrick_tag *tag)
{
    held_during_work = tovrick_get_refcount(tag) == 1 ? tag : nullptr;
}

void lock_and_walk()
{
    tovrick_cache *c = tovrick_create(4, 2, sizeof(uint64_t), sizeof(record), nullptr, hash_u64, cmp_u64);
    for (uint64_t id = 0; id < 6; ++id) {
        tovrick_tag *t = tovrick_insert(c, &id);
        if (id % 2)
            tovrick_set_dirty(c, t);
    }
    const uint64_t one = 1;
    tovrick_tag *t = tovrick_lookup(c, &one);
    with_tag_held(c, t, note_lock);
    check(held_during_work == t && tovrick_get_refcount(t) == 0, "with_tag_held: locked while working");
    check(dirty_by_walk(c) == 3 && tovrick_num_dirty(c) == 3, "dirty_by_walk: counts the dirty tags");
    tovrick_destroy(c);
}

void least_recently_used_raises_the_hit_ratio()
{
    const double mru = skewed_hit_ratio(0), lru = skewed_hit_ratio(TOVRICK_TAKE_LRU);
    std::printf("skewed workload, 16 x 4: hit ratio %.2f taking the most recently used tag, "
                "%.2f taking the least recently used\n", mru, lru);
    check(mru >= 0 && lru > mru + 0.3, "skewed_hit_ratio: the least recently used choice wins");
}

void keeping_the_place_raises_the_hit_ratio()
{
    const double moved = flushed_hit_ratio(0), kept = flushed_hit_ratio(TOVRICK_KEEP_PLACE);
    std::printf("Zipf(1.1) read/write, 1024 x 8, a flush every 100000 operations: hit ratio "
                "%.4f marking clean with tovrick_clear_dirty, %.4f with TOVRICK_KEEP_PLACE\n",
                moved, kept);
    check(moved >= 0 && kept > moved, "flushed_hit_ratio: marking clean in place wins");
}

// Leaves the given byte in the stack below the caller, where the next
// call's locals (the sample's id) will live.
__attribute__((noinline)) void poison_stack(unsigned char byte)
{
    volatile unsigned char junk[4096];
    for (size_t i = 0; i < sizeof junk; ++i)
        junk[i] = byte;
}

int count_tag(void *ctx, tovrick_cache *, tovrick_tag *, const void *)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

// The guide's warning: ids equal in their fields but not in their padding
// are two ids to memcmp; the sample's id, zeroed first, is one.
void padded_ids_are_zeroed_first()
{
    struct padded { // the sample's struct file_block
        uint32_t file;
        uint64_t block;
    };
    tovrick_cache *c = file_block_cache();
    if (sizeof(padded) > sizeof(uint32_t) + sizeof(uint64_t)) { // not on 32-bit x86
        padded a, b;
        std::memset(&a, 0xaa, sizeof a);
        std::memset(&b, 0x55, sizeof b);
        a.file = b.file = 3;
        a.block = b.block = 7;
        check(tovrick_insert(c, &a) != tovrick_insert(c, &b),
              "file_block: equal fields, different padding: two tags, as the guide warns");
    }
    tovrick_destroy(c);

    c = file_block_cache();
    poison_stack(0xaa);
    tovrick_tag *first = file_block_tag(c, 3, 7);
    poison_stack(0x55);
    tovrick_tag *again = file_block_tag(c, 3, 7);
    int in_use = 0;
    tovrick_visit_tags(c, count_tag, &in_use);
    check(first && first == again && in_use == 1, "file_block_tag: the same fields, one tag");
    tovrick_destroy(c);
}

} // namespace

int main()
{
    get_page_tells_hits_from_misses();
    make_caches_gives_a_mapped_cache();
    write_back_cycle_frees_full_sets_and_drains();
    lock_and_walk();
    least_recently_used_raises_the_hit_ratio();
    keeping_the_place_raises_the_hit_ratio();
    padded_ids_are_zeroed_first();
    check(use_pages() == 0, "use_pages: the C++ sample runs");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
