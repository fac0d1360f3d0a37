// SPDX-License-Identifier: MIT
// Cache destruction: the block goes back in one call, whatever it holds.
// Like free(), it accepts NULL and does nothing with it.
#include "core.h"

extern "C" TOVRICK_API void tovrick_destroy(tovrick_cache *cache)
{
    if (cache)
        cache->free_fn(cache->alloc_ctx, cache);
}
