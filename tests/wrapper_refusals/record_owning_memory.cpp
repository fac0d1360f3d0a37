// SPDX-License-Identifier: MIT
// expect: never constructs or destroys its records
// A record that owns memory would never be constructed nor destroyed.
#include <string>
#include "tovrick.hpp"
struct rec { tovrick_tag hdr; std::string name; };
int main() { return !tovrick::cache<long, rec>::create(16, 2); }
