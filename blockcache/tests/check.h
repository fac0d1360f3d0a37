/* SPDX-License-Identifier: MIT */
/*
 * check.h - the engine tests' CHECK: a failed condition is printed with its
 * line and counted in `failures`, on any thread, and the test goes on;
 * main returns 1 when any failed.
 */
#ifndef BLOCKCACHE_TESTS_CHECK_H
#define BLOCKCACHE_TESTS_CHECK_H

#include <stdatomic.h>
#include <stdio.h>

static atomic_int failures;

#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
            failures++;                                                                \
        }                                                                              \
    } while (0)

#endif /* BLOCKCACHE_TESTS_CHECK_H */
