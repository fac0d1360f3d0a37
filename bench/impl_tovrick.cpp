// SPDX-License-Identifier: MIT
// libtovrick, as the C and C++ interfaces offer it: the default mapping,
// the caller mapping, the least-recently-used choice of tovrick_insert2,
// the C++ wrapper, and a drain by one walk instead of a flush loop.
#include <cstring>
#include <vector>

#include "bench.h"
#include "tovrick.h"
#include "tovrick.hpp"

namespace bench {
namespace {

struct Rec {
    tovrick_tag hdr;
    Key key; // the id under the caller mapping; under the default, what the tag holds
};

// The key no stream uses: what a record holds before its first id, so that
// the first access of any key, 0 included, counts as a miss.
constexpr Key kNoKey = ~Key{0};

void mark_records_empty(tovrick_cache *c)
{
    for (uint64_t k = 0; k < uint64_t{c->num_sets} * c->num_ways; ++k)
        reinterpret_cast<Rec *>(static_cast<char *>(c->tags) + k * c->tag_stride)->key = kNoKey;
}

struct Options {
    const char *name;
    bool caller_mapping; // the id lives in Rec::key, found by rec_key
    bool take_lru;       // tovrick_insert2 with TOVRICK_TAKE_LRU (and tovrick_purge2 alike)
    bool drain_by_walk;  // one tovrick_visit_tags collects the dirty tags
};

class Tovrick : public Impl {
public:
    Tovrick(uint32_t sets, uint32_t ways, const Options &o) : o_(o)
    {
        c_ = tovrick_create(sets, ways, sizeof(Key), sizeof(Rec), o.caller_mapping ? rec_key : nullptr,
                            hash_key, cmp_key);
        mark_records_empty(c_);
    }
    ~Tovrick() override { tovrick_destroy(c_); }
    const char *name() const override { return o_.name; }
    bool access(Key key, bool dirty) override
    {
        Rec *r = place(key);
        if (!r) { // every tag of the set is dirty: write one back
            tovrick_clear_dirty(c_, tovrick_purge2(c_, &key, o_.take_lru ? TOVRICK_TAKE_LRU : 0));
            r = place(key);
        }
        bool hit = r->key == key;
        r->key = key;
        if (dirty)
            tovrick_set_dirty(c_, &r->hdr);
        return hit;
    }
    void drain() override
    {
        if (o_.drain_by_walk) {
            found_.clear();
            tovrick_visit_tags(c_, collect_dirty, &found_);
            for (tovrick_tag *tag : found_)
                tovrick_clear_dirty(c_, tag);
            return;
        }
        while (tovrick_tag *t = tovrick_flush(c_))
            tovrick_clear_dirty(c_, t);
    }
    uint32_t num_dirty() const override { return tovrick_num_dirty(c_); }
    bool find_dirty() override { return tovrick_flush(c_) != nullptr; }
    bool walk(uint64_t &sum) override
    {
        tovrick_visit_tags(c_, add_id, &sum);
        return true;
    }
    double bytes_per_entry() const override
    {
        const uint64_t tags = uint64_t(c_->num_sets) * c_->num_ways;
        const uint64_t block = uint64_t(static_cast<char *>(c_->tags) - reinterpret_cast<char *>(c_)) +
                               tags * (c_->tag_stride + (c_->ids ? c_->id_stride : 0));
        return double(block) / double(tags);
    }
    bool drain_variant() const override { return o_.drain_by_walk; }

private:
    Rec *place(Key key)
    {
        if (o_.take_lru)
            return reinterpret_cast<Rec *>(tovrick_insert2(c_, &key, TOVRICK_TAKE_LRU, nullptr, nullptr));
        return reinterpret_cast<Rec *>(tovrick_insert(c_, &key));
    }
    static const void *rec_key(const tovrick_cache *, const tovrick_tag *t)
    {
        return &reinterpret_cast<const Rec *>(t)->key;
    }
    static int add_id(void *ctx, tovrick_cache *, tovrick_tag *, const void *id)
    {
        Key k;
        std::memcpy(&k, id, sizeof k);
        *static_cast<uint64_t *>(ctx) += k;
        return 0;
    }
    // A flush call per tag rescans the counters from set 0 each time; one
    // walk reads each set once.  Clearing moves the tag, which a visitor
    // may not do, so the tags are collected first.
    static int collect_dirty(void *ctx, tovrick_cache *, tovrick_tag *tag, const void *)
    {
        if (tovrick_is_dirty(tag))
            static_cast<std::vector<tovrick_tag *> *>(ctx)->push_back(tag);
        return 0;
    }
    Options o_;
    tovrick_cache *c_;
    std::vector<tovrick_tag *> found_;
};

// The C++ wrapper over the same calls: it must cost nothing extra.
struct MixHash {
    uint32_t operator()(const Key &k) const noexcept { return mix(k); }
};

class TovrickCpp : public Impl {
public:
    TovrickCpp(uint32_t sets, uint32_t ways) : c_(Cache::create(sets, ways)) { mark_records_empty(c_.get()); }
    const char *name() const override { return "libtovrick via tovrick.hpp"; }
    bool access(Key key, bool dirty) override
    {
        Rec *r = c_.insert(key);
        if (!r) {
            c_.clear_dirty(c_.purge(key));
            r = c_.insert(key);
        }
        bool hit = r->key == key;
        r->key = key;
        if (dirty)
            c_.set_dirty(r);
        return hit;
    }
    void drain() override
    {
        while (Rec *r = c_.flush())
            c_.clear_dirty(r);
    }
    uint32_t num_dirty() const override { return c_.num_dirty(); }
    double bytes_per_entry() const override { return 0; }

private:
    using Cache = tovrick::cache<Key, Rec, MixHash>;
    Cache c_;
};

template <const Options &o>
std::unique_ptr<Impl> make(uint32_t sets, uint32_t ways)
{
    return std::make_unique<Tovrick>(sets, ways, o);
}

constexpr Options kDefault{"libtovrick, default mapping", false, false, false};
constexpr Options kCaller{"libtovrick, caller mapping", true, false, false};
constexpr Options kLru{"libtovrick, insert2 TAKE_LRU", false, true, false};
constexpr Options kDrainByWalk{"libtovrick, drain by one walk", false, false, true};

} // namespace

void add_tovrick_impls(std::vector<Factory> &out)
{
    out.push_back(make<kDefault>);
    out.push_back(make<kCaller>);
    out.push_back(make<kLru>);
    out.push_back([](uint32_t s, uint32_t w) -> std::unique_ptr<Impl> {
        return std::make_unique<TovrickCpp>(s, w);
    });
    out.push_back(make<kDrainByWalk>);
}

} // namespace bench
