// SPDX-License-Identifier: MIT
// tovrick.hpp - a header-only C++17 wrapper over tovrick.h.
//
// tovrick::cache<Id, Record> owns a cache whose ids are values of type Id
// and whose tags are Record objects, plain structs whose first member is a
// tovrick_tag.  Every member is a thin inline call of the C function of the
// same name; nothing allocates but creation and nothing throws.  Callables
// given to flush_if and visit must not throw: they are called from C.
//
//   struct page { tovrick_tag hdr; char data[4096]; };
//   auto pages = tovrick::cache<uint64_t, page>::create(1024, 4);
//   if (!pages) ...;                            // refused or out of memory
//   auto got = pages.insert2(42, tovrick::policy::lru);
//   if (got.what == tovrick::outcome::fresh ||
//       got.what == tovrick::outcome::taken) ...; // fill got.record
//
// What the types must be, checked at compile time:
//   - Id is trivially copyable.  The default hash and equality read its
//     bytes, so with them Id must also have unique object representations
//     (no padding bytes, no floating-point members); an Id that has not
//     gives its own Hash and Equal, both.
//   - Record is an aggregate (a plain struct: no constructors, no private
//     members) whose first member is a tovrick_tag, or a plain struct or
//     array whose own first element is one, or whose only base is
//     tovrick_tag; and it is standard-layout, which puts that tag at the
//     record's address.  (Checked by brace-initialising a Record from a
//     value that converts to tovrick_tag alone, which only those first
//     members accept, or a member type that converts from anything.)
//   - Record is trivially copyable and destructible: the cache zeroes its
//     records once and never constructs or destroys them, so a member
//     that owns memory (std::string, std::vector) would leak or crash.
//     Hold a pointer or an index into storage of your own instead.
//   - alignof(Record) is at most 64.  Records aligned beyond 8 bytes are
//     aligned for certain from 16 sets on (where the tag array starts
//     64-byte aligned in the block) in a block aligned as the record is:
//     create() obtains one from std::aligned_alloc when alignof(Record)
//     exceeds what malloc guarantees, and refuses (an empty cache) any
//     geometry or allocator whose records come out misaligned; below 16
//     sets it accepts only the geometries whose records happen to align.
//
// An empty cache (refused, or moved from) may only be tested, assigned to
// and destroyed: the other members call the C functions, which do not
// check for NULL.  Likewise insert2's record is null on outcome::full.
#ifndef TOVRICK_HPP
#define TOVRICK_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "tovrick.h"

namespace tovrick {

namespace detail {
// Converts to a tovrick_tag and to nothing else.
struct tag_probe {
    operator tovrick_tag() const noexcept;
};
// Whether Record{tag_probe{}} compiles: its first element takes a tovrick_tag.
template <class Record, class = void>
struct tag_first : std::false_type {};
template <class Record>
struct tag_first<Record, std::void_t<decltype(Record{std::declval<tag_probe>()})>>
    : std::true_type {};
} // namespace detail

// The default hash: the 64-bit finalizer of splitmix64 over the id's bytes
// (folded 8 at a time), so every bit of the id reaches the low bits that
// choose the set.
template <class Id>
struct hash {
    uint32_t operator()(const Id &id) const noexcept
    {
        unsigned char bytes[sizeof(Id)];
        std::memcpy(bytes, &id, sizeof(Id));
        uint64_t z = sizeof(Id);
        for (size_t i = 0; i < sizeof(Id); i += 8) {
            uint64_t word = 0;
            std::memcpy(&word, bytes + i, sizeof(Id) - i < 8 ? sizeof(Id) - i : 8);
            z += word;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            z ^= z >> 31;
        }
        return static_cast<uint32_t>(z);
    }
};

// The default equality: the ids' bytes are equal.
template <class Id>
struct equal {
    bool operator()(const Id &a, const Id &b) const noexcept
    {
        return std::memcmp(&a, &b, sizeof(Id)) == 0;
    }
};

// Which tag an insertion takes over, and which dirty tag purge2 names.
enum class policy : unsigned {
    mru = 0,                // nearest the front: what tovrick_insert does
    lru = TOVRICK_TAKE_LRU, // nearest the back: the least recently used
};

// Where clear_dirty2 leaves the record in its set's recency order.
enum class place : unsigned {
    front = 0,                 // moved to the front: what clear_dirty does
    keep = TOVRICK_KEEP_PLACE, // left where it stands: for a write-back
};

// What insert2 did.
enum class outcome : int {
    found = TOVRICK_FOUND, // the id was held
    fresh = TOVRICK_FRESH, // a free tag now holds it
    taken = TOVRICK_TAKEN, // a clean tag in use was taken over; old_id names its id
    full = TOVRICK_FULL,   // every tag of the set is dirty or locked; record is null
};

// Where the block comes from.  The default (all null) is malloc, or
// std::aligned_alloc for records aligned beyond malloc's guarantee.
struct allocator {
    void *ctx = nullptr;
    tovrick_alloc_fn alloc = nullptr;
    tovrick_free_fn release = nullptr;
};

template <class Id, class Record, class Hash = hash<Id>, class Equal = equal<Id>>
class cache {
    static constexpr bool kByteIdentity =
        std::is_same_v<Hash, hash<Id>> || std::is_same_v<Equal, equal<Id>>;
    static_assert(std::is_trivially_copyable_v<Id> && std::is_default_constructible_v<Id>,
                  "ids are copied as bytes");
    static_assert(!kByteIdentity || std::has_unique_object_representations_v<Id>,
                  "the default hash and equality compare an id's bytes, but this Id has bytes "
                  "that equal values need not share (padding, floating point): give Hash and "
                  "Equal of your own");
    static_assert(std::is_aggregate_v<Record>,
                  "Record must be a plain struct (an aggregate) whose first member is a "
                  "tovrick_tag");
    static_assert(!std::is_aggregate_v<Record> || detail::tag_first<Record>::value,
                  "Record's first member must be a tovrick_tag: the cache reads each record's "
                  "first bytes as its tag");
    static_assert(std::is_standard_layout_v<Record>,
                  "Record must be standard-layout, so that its first member is at its address");
    static_assert(std::is_trivially_copyable_v<Record> &&
                      std::is_trivially_destructible_v<Record>,
                  "the cache never constructs or destroys its records: Record must be trivially "
                  "copyable and destructible (hold pointers or indices, not std::string)");
    static_assert(alignof(Record) <= 64, "tags are aligned to at most 64 bytes");
    static_assert(std::is_empty_v<Hash> && std::is_empty_v<Equal>,
                  "the C callbacks carry no state: Hash and Equal must be stateless");

public:
    struct insert_result {
        Record *record; // the record holding the id; null when `what` is full
        outcome what;
        Id old_id; // the id a taken-over record held; meaningful when `what` is taken
    };

    // A cache of num_sets x num_ways records that keeps a copy of each id;
    // empty (false) when creation is refused, memory is short, or the
    // records would be misaligned.
    static cache create(uint32_t num_sets, uint32_t num_ways, allocator a = {}) noexcept
    {
        return make(num_sets, num_ways, nullptr, nullptr, a);
    }

    // A cache whose ids live in the records, in the member Key (the caller
    // mapping): the cache keeps no copy, and insert and insert2 store the
    // id there when they give a record a new one.
    template <Id Record::*Key>
    static cache create_mapped(uint32_t num_sets, uint32_t num_ways, allocator a = {}) noexcept
    {
        return make(num_sets, num_ways, id_in_record<Key>, Key, a);
    }

    cache() noexcept = default;
    cache(cache &&other) noexcept
        : c_(std::exchange(other.c_, nullptr)), key_(std::exchange(other.key_, nullptr))
    {
    }
    cache &operator=(cache &&other) noexcept
    {
        if (this != &other) {
            reset();
            c_ = std::exchange(other.c_, nullptr);
            key_ = std::exchange(other.key_, nullptr);
        }
        return *this;
    }
    cache(const cache &) = delete;
    cache &operator=(const cache &) = delete;
    ~cache() { reset(); }

    explicit operator bool() const noexcept { return c_ != nullptr; }
    tovrick_cache *get() const noexcept { return c_; }

    // tovrick_insert: the record holding id (found or given), or null.
    // Under the caller mapping it asks tovrick_insert2 with the same choice,
    // which tells a hit, whose stored id stays, from a record given the id.
    Record *insert(const Id &id) noexcept
    {
        if (!key_)
            return record(tovrick_insert(c_, &id));
        int how = TOVRICK_FULL;
        Record *r = record(tovrick_insert2(c_, &id, 0, &how, nullptr));
        return how == TOVRICK_FOUND ? r : store_key(r, id);
    }

    // tovrick_insert2: the record, what the insertion did, and the id a
    // taken-over record held.
    insert_result insert2(const Id &id, policy p = policy::mru) noexcept
    {
        insert_result r{nullptr, outcome::full, Id{}};
        int how = TOVRICK_FULL;
        r.record = record(tovrick_insert2(c_, &id, static_cast<unsigned>(p), &how, &r.old_id));
        r.what = static_cast<outcome>(how);
        if (key_ && r.what != outcome::found)
            store_key(r.record, id);
        return r;
    }

    Record *lookup(const Id &id) const noexcept { return record(tovrick_lookup(c_, &id)); }
    bool remove(const Id &id) noexcept { return tovrick_remove_id(c_, &id) == 0; }
    bool remove(Record *r) noexcept { return tovrick_remove_tag(c_, tag(r)) == 0; }

    void set_dirty(Record *r) noexcept { tovrick_set_dirty(c_, tag(r)); }
    void clear_dirty(Record *r) noexcept { tovrick_clear_dirty(c_, tag(r)); }
    void clear_dirty2(Record *r, place p) noexcept
    {
        tovrick_clear_dirty2(c_, tag(r), static_cast<unsigned>(p));
    }
    static bool is_dirty(const Record *r) noexcept { return tovrick_is_dirty(tag(r)) != 0; }
    uint32_t num_dirty() const noexcept { return tovrick_num_dirty(c_); }
    Record *flush() noexcept { return record(tovrick_flush(c_)); }
    Record *purge(const Id &id) noexcept { return record(tovrick_purge(c_, &id)); }
    Record *purge2(const Id &id, policy p) noexcept
    {
        return record(tovrick_purge2(c_, &id, static_cast<unsigned>(p)));
    }

    // The first dirty record, in flush order, for which accept(Record &) is true.
    template <class F>
    Record *flush_if(F &&accept) noexcept
    {
        using Fn = std::remove_reference_t<F>;
        auto thunk = [](void *ctx, tovrick_tag *t) noexcept -> int {
            return (*static_cast<Fn *>(ctx))(*record(t)) ? 1 : 0;
        };
        return record(tovrick_flush_if(c_, thunk, const_cast<void *>(static_cast<const void *>(&accept))));
    }

    bool lock(Record *r) noexcept { return tovrick_lock_tag(c_, tag(r)) == 0; }
    bool unlock(Record *r) noexcept { return tovrick_unlock_tag(c_, tag(r)) == 0; }
    static uint32_t refcount(const Record *r) noexcept { return tovrick_get_refcount(tag(r)); }

    // Calls visit(Record &, const Id &) for every record in use, in walk order.
    template <class F>
    void visit(F &&fn) noexcept
    {
        using Fn = std::remove_reference_t<F>;
        auto thunk = [](void *ctx, tovrick_cache *, tovrick_tag *t, const void *id) noexcept -> int {
            Id value;
            std::memcpy(&value, id, sizeof(Id));
            (*static_cast<Fn *>(ctx))(*record(t), static_cast<const Id &>(value));
            return 0;
        };
        tovrick_visit_tags(c_, thunk, const_cast<void *>(static_cast<const void *>(&fn)));
    }

private:
    // malloc's guarantee; records aligned beyond it get std::aligned_alloc.
    static constexpr bool kOverAligned = alignof(Record) > alignof(std::max_align_t);

    cache(tovrick_cache *c, Id Record::*key) noexcept : c_(c), key_(key) {}

    static cache make(uint32_t num_sets, uint32_t num_ways, tovrick_tag_id_fn tag_id,
                      Id Record::*key, allocator a) noexcept
    {
        if (!a.alloc && kOverAligned)
            a = allocator{nullptr, aligned_block, release_block};
        tovrick_cache *c =
            a.alloc ? tovrick_create2(num_sets, num_ways, sizeof(Id), sizeof(Record), tag_id,
                                      hash_id, compare_ids, a.ctx, a.alloc, a.release)
                    : tovrick_create(num_sets, num_ways, sizeof(Id), sizeof(Record), tag_id,
                                     hash_id, compare_ids);
        if (c && reinterpret_cast<uintptr_t>(c->tags) % alignof(Record) != 0) {
            tovrick_destroy(c); // the records would be misaligned: refuse
            c = nullptr;
        }
        return cache(c, c ? key : nullptr);
    }

    static void *aligned_block(void *, uint32_t size) noexcept
    {
        const size_t align = alignof(Record);
        if (size_t{size} > SIZE_MAX - align) // a 32-bit size_t could wrap
            return nullptr;
        return std::aligned_alloc(align, (size_t{size} + align - 1) / align * align);
    }
    static void release_block(void *, void *block) noexcept { std::free(block); }

    template <Id Record::*Key>
    static const void *id_in_record(const tovrick_cache *, const tovrick_tag *t) noexcept
    {
        return &(reinterpret_cast<const Record *>(t)->*Key);
    }

    Record *store_key(Record *r, const Id &id) const noexcept
    {
        if (r)
            r->*key_ = id;
        return r;
    }

    void reset() noexcept
    {
        tovrick_destroy(std::exchange(c_, nullptr));
        key_ = nullptr;
    }

    static uint32_t hash_id(const void *id) noexcept
    {
        Id value;
        std::memcpy(&value, id, sizeof(Id));
        return Hash{}(value);
    }

    static int compare_ids(const void *stored, const void *id) noexcept
    {
        Id a, b;
        std::memcpy(&a, stored, sizeof(Id));
        std::memcpy(&b, id, sizeof(Id));
        return Equal{}(a, b) ? 0 : 1;
    }

    // A record's address is its tag header's.
    static Record *record(tovrick_tag *t) noexcept { return reinterpret_cast<Record *>(t); }
    static tovrick_tag *tag(Record *r) noexcept { return reinterpret_cast<tovrick_tag *>(r); }
    static const tovrick_tag *tag(const Record *r) noexcept
    {
        return reinterpret_cast<const tovrick_tag *>(r);
    }

    tovrick_cache *c_ = nullptr;
    Id Record::*key_ = nullptr; // the id's member under the caller mapping, else null
};

} // namespace tovrick

#endif // TOVRICK_HPP
