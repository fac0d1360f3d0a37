// SPDX-License-Identifier: MIT
// The workloads: one entry of the table each, with its name, its cache
// geometries, how its stream is built and how one timed pass runs.
#include <algorithm>
#include <cmath>

#include "bench.h"

namespace bench {
namespace {

const std::vector<Geometry> kBothSizes = {{256, 4}, {16384, 4}};

size_t capacity(const Geometry &g)
{
    return size_t{g.sets} * g.ways;
}

// Warm keys need not all be held (sets fill unevenly): streams that must
// hit use only keys that every implementation holds.
std::vector<Key> held_by_all(const Geometry &g, Impls &impls)
{
    std::vector<Key> held;
    for (Key k = 0; k < capacity(g); ++k) {
        bool all = true;
        for (auto &impl : impls)
            all = all && impl->access(k, false);
        if (all)
            held.push_back(k);
    }
    return held;
}

// Keys [0, n) drawn by Zipf(s), by inverse transform over the CDF.
std::vector<Key> zipf_keys(size_t count, size_t n, double s, std::mt19937_64 &rng)
{
    std::vector<double> cdf(n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        cdf[i] = sum += 1.0 / std::pow(double(i + 1), s);
    std::uniform_real_distribution<double> u(0, sum);
    std::vector<Key> keys(count);
    for (Key &k : keys)
        k = Key(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()) * 2654435761u;
    return keys;
}

// ---- Stream builders. ----------------------------------------------------

Stream uniform_held(const Geometry &g, Impls &impls, size_t ops, int, std::mt19937_64 &rng)
{
    const std::vector<Key> held = held_by_all(g, impls);
    Stream s;
    for (size_t i = 0; i < ops; ++i)
        s.keys.push_back(held[rng() % held.size()]);
    return s;
}

// New keys every round, below 2^32 for SQLite.
Stream never_seen(const Geometry &, Impls &, size_t ops, int rounds, std::mt19937_64 &)
{
    Stream s;
    s.per_round = ops;
    for (size_t i = 0; i < ops * size_t(rounds); ++i)
        s.keys.push_back(0x80000000u + i);
    return s;
}

// Long enough to cycle the capacity.
Stream zipf_16x(const Geometry &g, Impls &, size_t ops, int, std::mt19937_64 &rng)
{
    Stream s;
    s.keys = zipf_keys(std::max(ops, capacity(g) * 16), capacity(g) * 16, 0.99, rng);
    return s;
}

Stream fifth_dirty(const Geometry &g, Impls &, size_t, int, std::mt19937_64 &rng)
{
    Stream s;
    for (size_t i = 0; i < capacity(g) * 64; ++i) {
        s.keys.push_back(rng() % (capacity(g) * 4));
        s.dirty.push_back(rng() % 5 == 0);
    }
    return s;
}

// Every fifth key that every implementation holds.
Stream fifth_of_held(const Geometry &g, Impls &impls, size_t, int, std::mt19937_64 &)
{
    Stream s;
    for (Key k : held_by_all(g, impls))
        if (k % 5 == 0)
            s.keys.push_back(k);
    return s;
}

// One dirty entry, in the last set.
Stream one_dirty_in_last_set(const Geometry &g, Impls &impls, size_t, int, std::mt19937_64 &)
{
    Key k = 0;
    while ((mix(k) & (g.sets - 1)) != g.sets - 1)
        ++k;
    for (auto &impl : impls)
        impl->access(k, true);
    return {};
}

Stream entry_count(const Geometry &g, Impls &, size_t, int, std::mt19937_64 &)
{
    Stream s;
    s.keys.assign(capacity(g), 0); // only its length counts
    return s;
}

// ---- Runners. ------------------------------------------------------------

double accesses(Impl &impl, const Stream &s, int round, uint64_t &hits)
{
    const Key *first = s.keys.data() + (s.per_round ? s.per_round * size_t(round) : 0);
    const size_t n = s.per_round ? s.per_round : s.keys.size();
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i)
        hits += impl.access(first[i], false);
    return ns_since(start) / double(n);
}

// Accesses with a fifth marked dirty, draining everything whenever half
// the capacity is dirty.
double write_back_cycle(Impl &impl, const Stream &s, int, uint64_t &hits)
{
    if (!impl.supports_dirty())
        return -1;
    const uint32_t limit = uint32_t(s.keys.size() / 128); // the stream is 64 times the capacity
    const auto start = Clock::now();
    for (size_t i = 0; i < s.keys.size(); ++i) {
        hits += impl.access(s.keys[i], s.dirty[i]);
        if (impl.num_dirty() >= limit)
            impl.drain();
    }
    return ns_since(start) / double(s.keys.size());
}

// The keys are marked dirty untimed (all hits); the drain is timed.
double drain_marked(Impl &impl, const Stream &s, int, uint64_t &hits)
{
    if (!impl.supports_dirty())
        return -1;
    for (Key k : s.keys)
        hits += impl.access(k, true);
    const uint32_t dirty = impl.num_dirty();
    const auto start = Clock::now();
    impl.drain();
    return ns_since(start) / double(dirty);
}

double find_dirty_calls(Impl &impl, const Stream &, int, uint64_t &)
{
    constexpr int kCalls = 1000;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i)
        if (!impl.find_dirty())
            return -1;
    return ns_since(start) / kCalls;
}

double walk_entries(Impl &impl, const Stream &s, int, uint64_t &hits)
{
    constexpr int kWalks = 20;
    uint64_t sum = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kWalks; ++i)
        if (!impl.walk(sum))
            return -1;
    const double ns = ns_since(start);
    hits += sum & 1;
    return ns / (double(kWalks) * double(s.keys.size()));
}

} // namespace

const std::vector<Workload> &workloads()
{
    static const std::vector<Workload> table = {
        {"all hits", kBothSizes, uniform_held, accesses, false, false},
        {"all misses (every access takes a tag over)", kBothSizes, never_seen, accesses, false,
         false},
        {"Zipf 0.99 over 16x the capacity", kBothSizes, zipf_16x, accesses, true, false},
        {"write-back cycle (a fifth dirty, drain at half)", kBothSizes, fifth_dirty,
         write_back_cycle, false, true},
        {"draining a fifth of the entries (ns per dirty entry)", {{16384, 4}}, fifth_of_held,
         drain_marked, false, true},
        {"find the one dirty entry (ns per call)", {{65536, 1}}, one_dirty_in_last_set,
         find_dirty_calls, false, false},
        {"walk every entry (ns per entry)", kBothSizes, entry_count, walk_entries, false, false},
    };
    return table;
}

} // namespace bench
