/* SPDX-License-Identifier: MIT */
/*
 * fullio.h - whole reads and writes of a file descriptor: retried after
 * EINTR and after short transfers, so a caller sees all or an error.
 */
#ifndef FULLIO_H
#define FULLIO_H

#include <stddef.h>
#include <stdint.h>

/*
 * Reads n bytes at offset into buf.  Returns the number of bytes read,
 * which is below n only where the file ends, or -1 with errno set.
 */
int64_t fullio_pread(int fd, void *buf, size_t n, uint64_t offset);

/* Writes n bytes from buf at offset.  Returns 0, or -1 with errno set. */
int fullio_pwrite(int fd, const void *buf, size_t n, uint64_t offset);

#endif /* FULLIO_H */
