// SPDX-License-Identifier: MIT
// What most programs write: a hash map and a list, least recently used out.
#include <list>
#include <unordered_map>

#include "bench.h"

namespace bench {
namespace {

class StdLru : public Impl {
public:
    explicit StdLru(size_t capacity) : capacity_(capacity)
    {
        size_t before = heap_bytes();
        map_.reserve(capacity);
        for (size_t i = 0; i < capacity; ++i)
            access(Key(1) << 62 | i, false);
        bytes_ = double(heap_bytes() - before) / double(capacity);
    }
    const char *name() const override { return "std::unordered_map + std::list LRU"; }
    bool access(Key key, bool dirty) override
    {
        auto it = map_.find(key);
        bool hit = it != map_.end();
        if (hit) {
            list_.splice(list_.begin(), list_, it->second);
        } else {
            if (map_.size() == capacity_) { // the least recently used goes, written back if dirty
                Entry &victim = list_.back();
                dirty_ -= victim.dirty;
                map_.erase(victim.key);
                list_.pop_back();
            }
            list_.push_front({key, false});
            it = map_.emplace(key, list_.begin()).first;
        }
        if (dirty && !it->second->dirty) {
            it->second->dirty = true;
            ++dirty_;
        }
        return hit;
    }
    void drain() override
    {
        for (Entry &e : list_)
            e.dirty = false;
        dirty_ = 0;
    }
    uint32_t num_dirty() const override { return dirty_; }
    bool walk(uint64_t &sum) override
    {
        for (const Entry &e : list_)
            sum += e.key;
        return true;
    }
    double bytes_per_entry() const override { return bytes_; }

private:
    struct Entry {
        Key key;
        bool dirty;
    };
    size_t capacity_;
    std::list<Entry> list_;
    std::unordered_map<Key, std::list<Entry>::iterator> map_;
    uint32_t dirty_ = 0;
    double bytes_ = 0;
};

} // namespace

void add_std_lru_impls(std::vector<Factory> &out)
{
    out.push_back([](uint32_t s, uint32_t w) -> std::unique_ptr<Impl> {
        return std::make_unique<StdLru>(size_t{s} * w);
    });
}

} // namespace bench
