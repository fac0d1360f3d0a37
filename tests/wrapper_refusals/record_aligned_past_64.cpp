// SPDX-License-Identifier: MIT
// expect: aligned to at most 64
// Tags start at most 64-byte aligned in the cache's block.
#include "tovrick.hpp"
struct alignas(128) rec { tovrick_tag hdr; };
int main() { return !tovrick::cache<long, rec>::create(16, 2); }
