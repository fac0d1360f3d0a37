// SPDX-License-Identifier: MIT
// The floor: the same geometry and victim rule as libtovrick's
// tovrick_insert, keys inline, no callbacks, no lists.  Recency is a
// per-way stamp; the victim is the clean way with the newest stamp, as
// libtovrick takes the clean tag nearest the front.
#include <cstring>

#include "bench.h"

namespace bench {
namespace {

class Flat : public Impl {
public:
    Flat(uint32_t sets, uint32_t ways)
        : sets_(sets), ways_(ways), keys_(size_t{sets} * ways), stamps_(size_t{sets} * ways),
          dirty_flags_(size_t{sets} * ways), counters_(sets)
    {
    }
    const char *name() const override { return "flat set-associative array (floor)"; }
    bool access(Key key, bool dirty) override
    {
        const size_t base = size_t(mix(key) & (sets_ - 1)) * ways_;
        size_t way = ways_, victim = ways_;
        uint32_t victim_stamp = 0;
        for (size_t w = 0; w < ways_; ++w) {
            if (stamps_[base + w] && keys_[base + w] == key) {
                way = w;
                break;
            }
            if (!stamps_[base + w]) { // a free way beats any used one
                if (victim == ways_ || stamps_[base + victim])
                    victim = w, victim_stamp = UINT32_MAX;
            } else if (!dirty_flags_[base + w] && stamps_[base + w] > victim_stamp) {
                victim = w, victim_stamp = stamps_[base + w];
            }
        }
        bool hit = way != ways_;
        if (!hit) {
            if (victim == ways_) { // all dirty: write back the newest
                for (size_t w = 0; w < ways_; ++w)
                    if (victim == ways_ || stamps_[base + w] > stamps_[base + victim])
                        victim = w;
                clear(base + victim);
            }
            way = victim;
            keys_[base + way] = key;
        }
        stamps_[base + way] = ++clock_;
        if (dirty && !dirty_flags_[base + way]) {
            dirty_flags_[base + way] = 1;
            ++counters_[base / ways_];
            ++total_dirty_;
        }
        return hit;
    }
    void drain() override
    {
        for (size_t i = 0; i < keys_.size(); ++i)
            if (dirty_flags_[i])
                clear(i);
    }
    uint32_t num_dirty() const override { return total_dirty_; }
    // The counters are scanned eight at a time, as four 64-bit words: a
    // plain wide scan, with no vector instructions.
    bool find_dirty() override
    {
        if (!total_dirty_)
            return false;
        uint32_t s = 0;
        for (; s + 8 <= sets_; s += 8) {
            uint64_t w[4];
            std::memcpy(w, &counters_[s], sizeof w);
            if (w[0] | w[1] | w[2] | w[3])
                break;
        }
        for (; s < sets_; ++s)
            if (counters_[s])
                for (uint32_t w = 0; w < ways_; ++w)
                    if (dirty_flags_[size_t{s} * ways_ + w])
                        return true;
        return false;
    }
    bool walk(uint64_t &sum) override
    {
        for (size_t i = 0; i < keys_.size(); ++i)
            if (stamps_[i])
                sum += keys_[i];
        return true;
    }
    double bytes_per_entry() const override
    {
        return double(sizeof(Key) + sizeof(uint32_t) + 1) + 4.0 / ways_;
    }

private:
    void clear(size_t i)
    {
        dirty_flags_[i] = 0;
        --counters_[i / ways_];
        --total_dirty_;
    }
    uint32_t sets_, ways_;
    std::vector<Key> keys_;
    std::vector<uint32_t> stamps_; // 0: free
    std::vector<uint8_t> dirty_flags_;
    std::vector<uint32_t> counters_;
    uint32_t total_dirty_ = 0, clock_ = 0;
};

} // namespace

void add_flat_impls(std::vector<Factory> &out)
{
    out.push_back([](uint32_t s, uint32_t w) -> std::unique_ptr<Impl> {
        return std::make_unique<Flat>(s, w);
    });
}

} // namespace bench
