// SPDX-License-Identifier: MIT
// Heap accounting, for the memory per entry of the heap-based
// implementations: every operator new adds its size, every sized delete
// takes it back.
#include <cstdlib>
#include <new>

#include "bench.h"

namespace {
size_t g_heap_bytes = 0;
}

size_t bench::heap_bytes()
{
    return g_heap_bytes;
}

void *operator new(size_t n)
{
    g_heap_bytes += n;
    if (void *p = std::malloc(n))
        return p;
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, size_t n) noexcept
{
    g_heap_bytes -= n;
    std::free(p);
}
