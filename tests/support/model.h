/* SPDX-License-Identifier: MIT */
// A reference model of a whole cache, written from the behaviour the
// library promises and sharing none of its code: per set, the in-use and
// free orders as plain arrays (front first), each tag's id, flags and lock
// count, and the dirty counts.  Tags are named by their index in the tag
// array; -1 stands for "none".
#ifndef TOVRICK_TEST_MODEL_H
#define TOVRICK_TEST_MODEL_H

#include <cstdint>
#include <functional>
#include <vector>

namespace th {

class Model {
public:
    using Key = uint64_t;

    struct Tag {
        Key id = 0;
        uint16_t flags = 0; // 1 dirty, 2 locked
        uint32_t refs = 0;
    };

    Model(uint32_t num_sets, uint32_t num_ways);

    // What one insertion did: the tag that holds the id afterwards (-1 when
    // the set is full), how it came to hold it, and the id a tag taken over
    // held before.
    struct Placed {
        int tag = -1;
        int outcome = 0; // TOVRICK_FOUND, _FRESH, _TAKEN or _FULL
        Key old_id = 0;  // for TOVRICK_TAKEN only
    };

    int lookup(uint32_t set, Key id) const;
    // Takes over the clean, unlocked tag nearest the front of the in-use
    // list, or with `lru` nearest the back.
    Placed insert(uint32_t set, Key id, bool lru = false);
    int remove_id(uint32_t set, Key id);
    int remove_tag(int tag);
    void set_dirty(int tag);
    // Marks clean and moves to the front, or with `keep_place` leaves the
    // tag where it stands.
    void clear_dirty(int tag, bool keep_place = false);
    int lock(int tag);
    int unlock(int tag);
    // The first dirty tag (sets ascending, lists front first) that `accept`
    // takes; every dirty tag offered is passed to it in order.
    int flush(const std::function<bool(int)> &accept) const;
    int purge(uint32_t set, bool lru = false) const;
    std::vector<int> in_use() const; // the walk's order

    uint32_t set_of(int tag) const { return uint32_t(tag) / ways_; }
    bool is_free(int tag) const;

    uint32_t num_sets() const { return sets_; }
    const std::vector<int> &used(uint32_t set) const { return used_[set]; }
    const std::vector<int> &free_list(uint32_t set) const { return free_[set]; }
    const Tag &tag(int t) const { return tags_[size_t(t)]; }
    uint32_t dirty(uint32_t set) const { return dirty_[set]; }
    uint32_t total_dirty() const { return total_dirty_; }

private:
    static void erase(std::vector<int> &list, int tag);
    static void push_front(std::vector<int> &list, int tag);
    void mark(int tag, bool dirty, bool move);

    uint32_t sets_, ways_;
    std::vector<Tag> tags_;
    std::vector<std::vector<int>> used_, free_;
    std::vector<uint32_t> dirty_;
    uint32_t total_dirty_ = 0;
};

} // namespace th

#endif
