// SPDX-License-Identifier: MIT
// The two version constants: the library's only global data, read-only.
#include "tovrick.h"

static_assert(TOVRICK_VERSION_NUMBER == 0x00090000, "version macros and constant disagree");

namespace {
constexpr int kVersionStrBytes = 16;
} // namespace

extern "C" {

// Sized beyond its text: a program that reads the array gets a copy of
// the symbol's size, fixed when it was linked, so later and longer version
// strings must still fit in it with their NUL.
const char tovrick_version_str[kVersionStrBytes] = "0.9.0";
const uint32_t tovrick_version = TOVRICK_VERSION_NUMBER;

} // extern "C"
