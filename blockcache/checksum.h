/* SPDX-License-Identifier: MIT */
/*
 * checksum.h - CRC-32C (Castagnoli), the checksum of the cache file: of its
 * superblock, of each metadata entry, and of a clean block's data.
 */
#ifndef BLOCKCACHE_CHECKSUM_H
#define BLOCKCACHE_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>

/*
 * The CRC-32C of n bytes at p, continuing from `crc` (0 to start).  Uses the
 * processor's CRC32 instruction where it has one, else tables; both give
 * the same value.  Thread-safe.
 */
uint32_t bcache_crc32c(uint32_t crc, const void *p, size_t n);

#endif /* BLOCKCACHE_CHECKSUM_H */
