// SPDX-License-Identifier: MIT
#include "invariants.h"

#include "walk.h"

namespace th {

std::string check_invariants(const tovrick_cache *cache)
{
    const tovrick_walk::fault fault = tovrick_walk::check_cache(cache);
    if (!fault)
        return {};
    char text[256];
    tovrick_walk::describe(fault, text, sizeof text);
    return text;
}

} // namespace th
