// SPDX-License-Identifier: MIT
// SQLite's own page cache, used standalone: a trusted fixed-capacity
// pinning cache (least recently unpinned out).  It has no dirty state.
// Built only when SQLite's development files are found.
#include "bench.h"

#ifdef TOVRICK_BENCH_SQLITE
#include <sqlite3.h>

namespace bench {
namespace {

class Sqlite : public Impl {
public:
    explicit Sqlite(uint32_t capacity)
    {
        static sqlite3_pcache_methods2 methods = [] {
            sqlite3_pcache_methods2 m{};
            sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &m); // before initialization
            sqlite3_initialize();                          // which initializes the cache
            return m;
        }();
        m_ = &methods;
        sqlite3_int64 before = sqlite3_memory_used();
        cache_ = m_->xCreate(8, sizeof(Key), 1);
        m_->xCachesize(cache_, int(capacity));
        for (uint32_t i = 0; i < capacity; ++i)
            access(Key(1) << 31 | i, false);
        bytes_ = double(sqlite3_memory_used() - before) / capacity;
    }
    ~Sqlite() override { m_->xDestroy(cache_); }
    const char *name() const override { return "SQLite page cache (pcache1)"; }
    bool access(Key key, bool) override
    {
        const unsigned page = unsigned(key) + 1; // page numbers start at 1
        sqlite3_pcache_page *p = m_->xFetch(cache_, page, 2);
        if (!p)
            return false;
        Key *held = static_cast<Key *>(p->pExtra); // key + 1: a new page's extra starts at 0
        bool hit = *held == key + 1;
        *held = key + 1;
        m_->xUnpin(cache_, p, 0);
        return hit;
    }
    void drain() override {}
    uint32_t num_dirty() const override { return 0; }
    double bytes_per_entry() const override { return bytes_; }
    bool supports_dirty() const override { return false; }

private:
    sqlite3_pcache_methods2 *m_;
    sqlite3_pcache *cache_;
    double bytes_ = 0;
};

} // namespace

void add_sqlite_impls(std::vector<Factory> &out)
{
    out.push_back([](uint32_t s, uint32_t w) -> std::unique_ptr<Impl> {
        return std::make_unique<Sqlite>(s * w);
    });
}

} // namespace bench

#else

void bench::add_sqlite_impls(std::vector<Factory> &) {}

#endif
