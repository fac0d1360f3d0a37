// SPDX-License-Identifier: MIT
// expect: must be a plain struct \(an aggregate\)
// A record with a constructor: which member comes first cannot be checked.
#include "tovrick.hpp"
struct rec { rec() {} tovrick_tag hdr; };
int main() { return !tovrick::cache<long, rec>::create(16, 2); }
