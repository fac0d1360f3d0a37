/* SPDX-License-Identifier: MIT */
/*
 * checksum.c - CRC-32C, by the SSE 4.2 instruction on x86-64 processors
 * that have it, else by eight tables of 256 entries (eight bytes a step).
 *
 * The tables are built once, on the first call; the processor is asked
 * once too.  CRC-32C catches every burst of up to 32 wrong bits and any
 * other change but for one chance in 2^32, which is what a torn write
 * looks like: the reason the cache file uses it.
 */
#define _POSIX_C_SOURCE 200809L

#include "checksum.h"

#include <pthread.h>
#include <string.h>

#define POLY 0x82F63B78u /* Castagnoli's polynomial, bit-reversed */

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CRC_INSTRUCTION 1 /* the processor may have SSE 4.2's crc32 */
#else
#define CRC_INSTRUCTION 0
#endif

static uint32_t table[8][256];
#if CRC_INSTRUCTION
static int have_sse42;
#endif
static pthread_once_t ready = PTHREAD_ONCE_INIT;

static void build(void)
{
    uint32_t k, j, crc;
    for (k = 0; k < 256; k++) {
        crc = k;
        for (j = 0; j < 8; j++)
            crc = crc & 1 ? (crc >> 1) ^ POLY : crc >> 1;
        table[0][k] = crc;
    }
    for (k = 0; k < 256; k++)
        for (j = 1; j < 8; j++)
            table[j][k] = (table[j - 1][k] >> 8) ^ table[0][table[j - 1][k] & 0xFF];
#if CRC_INSTRUCTION
    __builtin_cpu_init();
    have_sse42 = __builtin_cpu_supports("sse4.2");
#endif
}

static uint32_t by_tables(uint32_t crc, const unsigned char *p, size_t n)
{
    while (n >= 8) {
        uint32_t lo = crc ^ ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                             (uint32_t)p[3] << 24);
        crc = table[7][lo & 0xFF] ^ table[6][(lo >> 8) & 0xFF] ^ table[5][(lo >> 16) & 0xFF] ^
              table[4][lo >> 24] ^ table[3][p[4]] ^ table[2][p[5]] ^ table[1][p[6]] ^
              table[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        crc = (crc >> 8) ^ table[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if CRC_INSTRUCTION
__attribute__((target("sse4.2"))) static uint32_t by_instruction(uint32_t crc,
                                                                  const unsigned char *p,
                                                                  size_t n)
{
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t word;
        memcpy(&word, p, sizeof word); /* x86 is little-endian, as the tables assume */
        c = __builtin_ia32_crc32di(c, word);
        p += 8;
        n -= 8;
    }
    crc = (uint32_t)c;
    while (n-- > 0)
        crc = __builtin_ia32_crc32qi(crc, *p++);
    return crc;
}
#endif

uint32_t bcache_crc32c(uint32_t crc, const void *p, size_t n)
{
    pthread_once(&ready, build);
    crc = ~crc;
#if CRC_INSTRUCTION
    if (have_sse42)
        return ~by_instruction(crc, p, n);
#endif
    return ~by_tables(crc, p, n);
}
