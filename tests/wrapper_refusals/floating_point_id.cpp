// SPDX-License-Identifier: MIT
// expect: give Hash and Equal of your own
// A floating-point id: 0.0 and -0.0 are equal with different bytes.
#include "tovrick.hpp"
struct rec { tovrick_tag hdr; };
int main() { return !tovrick::cache<double, rec>::create(16, 2); }
