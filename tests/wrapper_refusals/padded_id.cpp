// SPDX-License-Identifier: MIT
// expect: give Hash and Equal of your own
// An id with padding bytes: two equal ids may differ in their bytes.
#include "tovrick.hpp"
struct id { char kind; int number; };
struct rec { tovrick_tag hdr; };
int main() { return !tovrick::cache<id, rec>::create(16, 2); }
