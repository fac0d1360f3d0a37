// SPDX-License-Identifier: MIT
// expect: first member must be a tovrick_tag
// A record with the tag after a member of its own: standard-layout, trivially
// copyable, and the cache would read its first bytes as the tag.
#include <cstdint>
#include "tovrick.hpp"
struct rec { std::uint64_t mine; tovrick_tag hdr; };
int main() { return !tovrick::cache<long, rec>::create(16, 2); }
