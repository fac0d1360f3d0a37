/* SPDX-License-Identifier: MIT */
// The structural invariants of a cache, checked by the library's own
// walker (src/walk.h), the code the checking build runs after every call
// that changes a set.  Usable without GoogleTest (the fuzz target uses it
// too).
#ifndef TOVRICK_TEST_INVARIANTS_H
#define TOVRICK_TEST_INVARIANTS_H

#include <string>

#include "tovrick.h"

namespace th {

// An empty string when every invariant holds, else the first fault found,
// as "set 1 in-use list: tag 5: <rule>":
//   - each tag is on exactly one list of its own set, with links that lead
//     back both ways, and its `set` field names that set;
//   - no list holds more than num_ways tags or a node that is not a tag of
//     its set;
//   - each set's counter equals its dirty tags, num_dirty their sum;
//   - the locked flag is set exactly when refcount is non-zero;
//   - free tags are clean and unlocked; no flag bit but dirty and locked.
std::string check_invariants(const tovrick_cache *cache);

} // namespace th

#endif
