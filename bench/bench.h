// SPDX-License-Identifier: MIT
// The benchmark's shared pieces: the key type and its callbacks, the
// interface every implementation offers, and the workload table's record.
//
// An implementation lives in its own impl_*.cpp and adds its factories to
// the list in add_*_impls; a workload is one entry of the table in
// workloads.cpp.  main.cpp runs every workload through every implementation.
#ifndef TOVRICK_BENCH_H
#define TOVRICK_BENCH_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace bench {

using Key = uint64_t;

// The splitmix64 finalizer: every key bit reaches the low bits that choose
// a set.
inline uint32_t mix(Key z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return uint32_t(z ^ (z >> 31));
}

// The C callbacks over 8-byte keys.
inline uint32_t hash_key(const void *id)
{
    Key k;
    std::memcpy(&k, id, sizeof k);
    return mix(k);
}

inline int cmp_key(const void *stored, const void *id)
{
    Key x, y;
    std::memcpy(&x, stored, sizeof x);
    std::memcpy(&y, id, sizeof y);
    return x != y;
}

// Bytes allocated through operator new and not yet freed (heap_hooks.cpp).
size_t heap_bytes();

// A cache as a program uses it.
struct Impl {
    virtual ~Impl() = default;
    virtual const char *name() const = 0;
    // Places or finds key; true on a hit.  With `dirty` the entry is marked
    // dirty.  A full set of dirty entries is written back first.
    virtual bool access(Key key, bool dirty) = 0;
    // Writes back (marks clean) every dirty entry.
    virtual void drain() = 0;
    virtual uint32_t num_dirty() const = 0;
    // Finds one dirty entry; false when the implementation cannot.
    virtual bool find_dirty() { return false; }
    // Visits every entry; false when the implementation cannot.
    virtual bool walk(uint64_t &) { return false; }
    virtual double bytes_per_entry() const = 0;
    virtual bool supports_dirty() const { return true; }
    // True for a variant that differs from another implementation only in
    // how it drains: it takes part only in the workloads that drain.
    virtual bool drain_variant() const { return false; }
};

using Factory = std::unique_ptr<Impl> (*)(uint32_t sets, uint32_t ways);

void add_tovrick_impls(std::vector<Factory> &out);
void add_std_lru_impls(std::vector<Factory> &out);
void add_sqlite_impls(std::vector<Factory> &out); // adds none without SQLite
void add_flat_impls(std::vector<Factory> &out);

using Impls = std::vector<std::unique_ptr<Impl>>;

struct Geometry {
    uint32_t sets, ways;
};

// What a workload runs: keys (with a dirty mark each, where it matters).
// With per_round set, round r uses the keys [r * per_round, (r+1) * per_round).
struct Stream {
    std::vector<Key> keys;
    std::vector<uint8_t> dirty;
    size_t per_round = 0;
};

struct Workload {
    const char *name;
    std::vector<Geometry> geometries;
    // Builds the stream for fresh implementations, each already full of
    // the keys [0, capacity); it may prepare them further.
    Stream (*build)(const Geometry &g, Impls &impls, size_t ops, int rounds,
                    std::mt19937_64 &rng);
    // One timed pass: ns per unit, or a negative number when the
    // implementation has no such operation.  Adds the hits met to `hits`.
    double (*run)(Impl &impl, const Stream &s, int round, uint64_t &hits);
    bool reports_hit_ratio; // hits over keys, from the first round
    bool drains;            // drain variants take part
};

const std::vector<Workload> &workloads();

using Clock = std::chrono::steady_clock;

inline double ns_since(Clock::time_point start)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

} // namespace bench

#endif // TOVRICK_BENCH_H
