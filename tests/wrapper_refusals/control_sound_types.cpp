// SPDX-License-Identifier: MIT
// expect: (compiles)
// The same shapes made sound: the refusals above are about their types alone.
#include "tovrick.hpp"
struct id { int kind; int number; };
struct rec { tovrick_tag hdr; char name[16]; };
struct wide_rec { alignas(64) tovrick_tag hdr; };
struct head { tovrick_tag hdr; unsigned owner; };
struct nested_rec { head h; char name[16]; }; // the tag first in a first plain struct
struct derived_rec : tovrick_tag {};          // the tag as the only base
struct id_hash { uint32_t operator()(double d) const noexcept { return uint32_t(d); } };
struct id_equal { bool operator()(double a, double b) const noexcept { return a == b; } };
int main()
{
    return !tovrick::cache<id, rec>::create(16, 2) || !tovrick::cache<long, wide_rec>::create(16, 2) ||
           !tovrick::cache<double, rec, id_hash, id_equal>::create(16, 2) ||
           !tovrick::cache<long, nested_rec>::create(16, 2) ||
           !tovrick::cache<long, derived_rec>::create(16, 2);
}
