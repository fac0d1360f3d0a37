/* SPDX-License-Identifier: MIT */
/*
 * tovrick-demo - runs a workload through the write-back block cache
 * (blockcache/) over a real file and verifies the file byte for byte
 * against an in-memory shadow of every write.
 *
 * Every read is also checked against the shadow as it happens, so a stale
 * buffer is caught at once; the final check catches lost write-backs.
 * With --cache-file the cache keeps its blocks in that file: after the
 * workload it is closed and opened again, every block is read back
 * through the reopened cache, and only then written back and verified.
 *
 * Exit status: 0 verified; 1 verification failed or I/O failed (the
 * message names the file and the system's reason); 2 bad usage.
 */
#define _POSIX_C_SOURCE 200809L
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "blockcache.h"
#include "fullio.h"
#include "tovrick.h"

#define EXIT_USAGE 2
#define MAX_OPS 1000000000ULL  /* a billion operations run for minutes already */
#define MAX_HOLD (1ULL << 20)

static const char usage[] =
    "usage: tovrick-demo [options]\n"
    "\n"
    "Runs a skewed mix of block reads and writes through a write-back block\n"
    "cache indexed by libtovrick, closes it, and verifies the file byte for\n"
    "byte against a shadow copy of every write.\n"
    "\n"
    "  --file PATH         regular file to use; it is overwritten (default: a temporary file)\n"
    "  --size BYTES        file size; K, M, G suffixes allowed (default 4M)\n"
    "  --block-size BYTES  block size, 1 to 64M (default 4096)\n"
    "  --sets N            sets of the index, a power of two up to 65536 (default 64)\n"
    "  --ways N            buffers per set, at most --sets (default 4)\n"
    "  --policy P          'lru' or 'mru': which buffer a new block takes over and\n"
    "                      which dirty one is written back for it (default lru)\n"
    "  --ops N             operations of the built-in workload, up to 10^9 (default 200000)\n"
    "  --write-ratio R     share of writes, 0 to 1 (default 0.3)\n"
    "  --hold N            blocks pinned across operations at most, up to 2^20 (default 2)\n"
    "  --seed N            workload seed (default 1)\n"
    "  --mapping M         'caller' (the block number lives in the tag record) or\n"
    "                      'default' (the index keeps its own copy) (default caller)\n"
    "  --trace PATH        replay a trace instead: one operation per line, 'R n' or\n"
    "                      'W n' for block n; blank lines and '#' comments skipped\n"
    "  --cache-file PATH   keep the cache's blocks in this file instead of RAM (made\n"
    "                      anew each run); the cache is reopened from it before the end\n"
    "  --skip-writeback    lose every write-back (shows that verification fails)\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 verified, 1 verification or I/O failure, 2 bad usage.\n";

struct options {
    const char *file;
    const char *cache_file;
    uint64_t size;
    uint64_t block_size;
    uint64_t sets, ways, ops, hold, seed;
    double write_ratio;
    enum bcache_policy policy;
    enum bcache_mapping mapping;
    const char *trace;
    int skip_writeback;
};

struct op {
    char kind; /* 'R' or 'W' */
    uint64_t block;
};

static void die_usage(const char *fmt, const char *arg)
{
    fprintf(stderr, "tovrick-demo: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\ntry 'tovrick-demo --help'\n");
    exit(EXIT_USAGE);
}

/* An I/O failure: names what failed, the file and the system's reason. */
static void die_io(const char *what, const char *path, int err)
{
    fprintf(stderr, "tovrick-demo: %s %s: %s\n", what, path, strerror(err));
    exit(1);
}

static void die_no_memory(const char *what)
{
    fprintf(stderr, "tovrick-demo: out of memory for %s\n", what);
    exit(1);
}

/* A whole number with an optional K/M/G suffix, at most max, or exit 2. */
static uint64_t parse_count(const char *name, const char *text, int suffixes, uint64_t max)
{
    char *end;
    unsigned long long v;
    uint64_t scale = 1;
    errno = 0;
    if (text[0] < '0' || text[0] > '9')
        die_usage("%s needs a whole number", name);
    v = strtoull(text, &end, 10);
    if (suffixes && *end) {
        switch (*end++) {
        case 'K': case 'k': scale = 1ULL << 10; break;
        case 'M': case 'm': scale = 1ULL << 20; break;
        case 'G': case 'g': scale = 1ULL << 30; break;
        default: die_usage("%s: unknown size suffix", name);
        }
    }
    if (errno || *end || v > UINT64_MAX / scale)
        die_usage("%s needs a whole number", name);
    if (v * scale > max) {
        fprintf(stderr, "tovrick-demo: %s must be at most %" PRIu64 "\n", name, max);
        exit(EXIT_USAGE);
    }
    return (uint64_t)v * scale;
}

/* The options that take a value; anything else but the flags is unknown. */
static const char *const valued[] = {"--file", "--trace", "--size", "--block-size", "--sets",
                                     "--ways", "--ops", "--hold", "--seed", "--write-ratio",
                                     "--mapping", "--policy", "--cache-file", NULL};

static int takes_value(const char *name)
{
    int k;
    for (k = 0; valued[k]; k++)
        if (strcmp(name, valued[k]) == 0)
            return 1;
    return 0;
}

static void parse_choice(const char *name, const char *value, struct options *o)
{
    if (strcmp(name, "--mapping") == 0) {
        if (strcmp(value, "caller") == 0) o->mapping = BCACHE_CALLER_MAPPING;
        else if (strcmp(value, "default") == 0) o->mapping = BCACHE_DEFAULT_MAPPING;
        else die_usage("--mapping is 'caller' or 'default', not '%s'", value);
    } else if (strcmp(name, "--policy") == 0) {
        if (strcmp(value, "lru") == 0) o->policy = BCACHE_LRU;
        else if (strcmp(value, "mru") == 0) o->policy = BCACHE_MRU;
        else die_usage("--policy is 'lru' or 'mru', not '%s'", value);
    } else {
        char *end;
        o->write_ratio = strtod(value, &end);
        if (*end || end == value || !(o->write_ratio >= 0 && o->write_ratio <= 1))
            die_usage("--write-ratio needs a number from 0 to 1, not '%s'", value);
    }
}

static void parse_option(const char *name, const char *value, struct options *o)
{
    if (strcmp(name, "--file") == 0) o->file = value;
    else if (strcmp(name, "--cache-file") == 0) o->cache_file = value;
    else if (strcmp(name, "--trace") == 0) o->trace = value;
    else if (strcmp(name, "--size") == 0) o->size = parse_count(name, value, 1, UINT64_MAX);
    else if (strcmp(name, "--block-size") == 0) o->block_size = parse_count(name, value, 1, 1u << 26);
    else if (strcmp(name, "--sets") == 0) o->sets = parse_count(name, value, 0, 65536);
    else if (strcmp(name, "--ways") == 0) o->ways = parse_count(name, value, 0, 65536);
    else if (strcmp(name, "--ops") == 0) o->ops = parse_count(name, value, 0, MAX_OPS);
    else if (strcmp(name, "--hold") == 0) o->hold = parse_count(name, value, 0, MAX_HOLD);
    else if (strcmp(name, "--seed") == 0) o->seed = parse_count(name, value, 0, UINT64_MAX);
    else parse_choice(name, value, o);
}

static void check_geometry(const struct options *o)
{
    bcache_config config = {.block_size = (uint32_t)o->block_size, .num_sets = (uint32_t)o->sets,
                            .num_ways = (uint32_t)o->ways, .policy = o->policy,
                            .mapping = o->mapping};
    const char *why;
    if (o->block_size == 0)
        die_usage("%s must be from 1 to 64M", "--block-size");
    if (o->size < o->block_size || o->size % o->block_size)
        die_usage("%s must be a non-zero multiple of the block size", "--size");
    if (o->sets == 0 || (o->sets & (o->sets - 1)))
        die_usage("%s must be a power of two from 1 to 65536", "--sets");
    if (o->ways == 0 || o->ways > o->sets)
        die_usage("%s must be from 1 to --sets", "--ways");
    if (o->sets * o->ways * o->block_size > (1ULL << 32))
        die_usage("%s: the buffers would take more than 4 GiB", "--ways");
    if ((why = bcache_config_error(&config)) != NULL)
        die_usage("%s", why);
}

static void parse_options(int argc, char **argv, struct options *o)
{
    int i;
    for (i = 1; i < argc; i++) {
        const char *name = argv[i];
        if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
            fputs(usage, stdout);
            exit(0);
        }
        if (strcmp(name, "--skip-writeback") == 0) {
            o->skip_writeback = 1;
            continue;
        }
        if (strncmp(name, "--", 2) != 0)
            die_usage("unexpected argument '%s'", name);
        if (!takes_value(name))
            die_usage("unknown option '%s'", name);
        if (i + 1 >= argc)
            die_usage("%s needs a value", name);
        parse_option(name, argv[++i], o);
    }
    check_geometry(o);
}

/* xorshift64*: a small, seedable generator for the workload and data. */
static uint64_t next_random(uint64_t *state)
{
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

static double uniform(uint64_t *state)
{
    return (double)(next_random(state) >> 11) * (1.0 / 9007199254740992.0);
}

static void fill_random(unsigned char *p, size_t n, uint64_t seed)
{
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1, r = 0;
    size_t i;
    for (i = 0; i < n; i++) {
        if (i % 8 == 0)
            r = next_random(&state);
        p[i] = (unsigned char)(r >> (8 * (i % 8)));
    }
}

/* ---- Workloads: the built-in one is generated as it runs ---- */

struct workload {
    const struct op *trace; /* the replayed trace, or NULL */
    uint64_t count;         /* operations in all */
    uint64_t state;         /* the built-in generator */
    uint64_t blocks;
    double write_ratio;
};

/* Operation i: a skewed mix, low block numbers hottest; or the trace's. */
static struct op next_op(struct workload *w, uint64_t i)
{
    struct op op;
    double u;
    if (w->trace)
        return w->trace[i];
    u = uniform(&w->state);
    op.block = (uint64_t)(u * u * u * (double)w->blocks);
    if (op.block >= w->blocks)
        op.block = w->blocks - 1;
    op.kind = uniform(&w->state) < w->write_ratio ? 'W' : 'R';
    return op;
}

/* Parses one line of a trace: 1 for an operation, 0 for a blank line or a
 * comment, -1 for a bad line with *why saying what is wrong. */
static int parse_trace_line(const char *line, size_t length, uint64_t blocks, struct op *op,
                            const char **why)
{
    char kind, extra;
    unsigned long long block;
    *why = NULL;
    if (strlen(line) != length)
        *why = "contains a NUL byte";
    else if (line[strspn(line, " \t\r\n")] == '\0' || line[strspn(line, " \t")] == '#')
        return 0;
    else if (sscanf(line, " %c %llu %c", &kind, &block, &extra) != 2 || (kind != 'R' && kind != 'W'))
        *why = "expected 'R n' or 'W n'";
    else if (block >= blocks)
        *why = "block number beyond the end of the file";
    if (*why)
        return -1;
    op->kind = kind;
    op->block = block;
    return 1;
}

static const char trace_too_large[] = "out of memory for the trace";

/* A growing array of operations. */
struct trace {
    struct op *ops;
    uint64_t count, cap;
};

static const char *append_op(struct trace *t, struct op op)
{
    if (t->count == t->cap) {
        struct op *grown;
        if (t->cap >= MAX_OPS)
            return "more than 10^9 operations";
        if (t->cap > SIZE_MAX / 2 / sizeof *t->ops) /* the size would wrap (32-bit) */
            return trace_too_large;
        t->cap = t->cap ? t->cap * 2 : 1024;
        grown = realloc(t->ops, (size_t)t->cap * sizeof *t->ops);
        if (!grown)
            return trace_too_large;
        t->ops = grown;
    }
    t->ops[t->count++] = op;
    return NULL;
}

/* Reads a whole trace, or exits: 1 when it cannot be read, 2 when a line is wrong. */
static struct op *read_trace(const char *path, uint64_t blocks, uint64_t *count)
{
    FILE *f = fopen(path, "r");
    char *line = NULL;
    size_t line_cap = 0;
    ssize_t length;
    struct trace t = {NULL, 0, 0};
    struct op op;
    uint64_t lineno = 0;
    const char *why = NULL;
    int read_error;
    if (!f)
        die_io("cannot open trace", path, errno);
    while (!why && (length = getline(&line, &line_cap, f)) >= 0) {
        lineno++;
        if (parse_trace_line(line, (size_t)length, blocks, &op, &why) == 1)
            why = append_op(&t, op);
    }
    read_error = ferror(f) ? errno : 0;
    free(line);
    fclose(f);
    if (why || read_error)
        free(t.ops);
    if (read_error)
        die_io("cannot read trace", path, read_error);
    if (why == trace_too_large)
        die_no_memory("the trace");
    if (why) {
        fprintf(stderr, "tovrick-demo: %s:%" PRIu64 ": %s\n", path, lineno, why);
        exit(EXIT_USAGE);
    }
    *count = t.count;
    return t.ops;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* ---- The file backend ---- */

struct file_backend {
    int fd;
    uint32_t block_size;
    int skip_writeback;
};

static int file_read_blocks(void *ctx, uint64_t first, uint32_t count, void *buf)
{
    const struct file_backend *f = ctx;
    size_t n = (size_t)count * f->block_size;
    int64_t got = fullio_pread(f->fd, buf, n, first * f->block_size);
    if (got < 0)
        return errno;
    return (uint64_t)got == n ? 0 : EIO; /* the file shrank under us */
}

static int file_write_blocks(void *ctx, uint64_t first, uint32_t count, const void *buf)
{
    const struct file_backend *f = ctx;
    if (f->skip_writeback)
        return 0;
    return fullio_pwrite(f->fd, buf, (size_t)count * f->block_size, first * f->block_size) == 0
               ? 0 : errno;
}

static int file_flush(void *ctx)
{
    const struct file_backend *f = ctx;
    return fsync(f->fd) == 0 ? 0 : errno;
}

/* ---- A run ---- */

/* Blocks pinned across operations, oldest first. */
struct held {
    uint64_t *blocks;
    uint64_t count, max;
};

static void release_oldest(bcache *bc, struct held *h)
{
    bcache_unpin(bc, h->blocks[0]);
    memmove(h->blocks, h->blocks + 1, (size_t)(h->count - 1) * sizeof *h->blocks);
    h->count--;
}

static void release_all(bcache *bc, struct held *h)
{
    while (h->count)
        release_oldest(bc, h);
}

/* Everything one run owns, released in one place. */
struct run {
    struct options o;
    const char *path;
    uint64_t blocks;
    struct workload work;
    struct op *trace;
    unsigned char *shadow; /* what the file must hold */
    unsigned char *block;  /* one block read through the cache */
    struct held held;
    struct file_backend file;
    bcache *bc;
};

/* One operation through the cache; a set full of pinned blocks makes the
 * run give its pins back and try again. */
static int run_op(struct run *r, const struct op *op, unsigned char *want)
{
    const uint64_t bs = r->o.block_size;
    int err;
    for (;;) {
        if (op->kind == 'W')
            err = bcache_write(r->bc, want, bs, op->block * bs, 0);
        else
            err = bcache_read(r->bc, r->block, bs, op->block * bs);
        if (err != EDEADLK || r->held.count == 0)
            return err;
        release_all(r->bc, &r->held);
    }
}

static void maybe_hold(struct run *r, uint64_t block, uint64_t *hold_state)
{
    if (!r->o.hold || next_random(hold_state) % 8 != 0)
        return;
    if (r->held.count == r->held.max)
        release_oldest(r->bc, &r->held);
    if (bcache_pin(r->bc, block) == 0)
        r->held.blocks[r->held.count++] = block;
}

static void print_results(const struct run *r, uint64_t reads, uint64_t writes, double elapsed,
                          const bcache_stats *st, uint64_t at_close)
{
    uint64_t asked = st->hits + st->misses;
    printf("ran:      %" PRIu64 " reads, %" PRIu64 " writes in %.3f s (%.0f ops/s)\n", reads,
           writes, elapsed, elapsed > 0 ? (double)r->work.count / elapsed : 0.0);
    printf("hits:     %" PRIu64 " of %" PRIu64 " (%.1f%%), %" PRIu64 " blocks read from the file\n",
           st->hits, asked, asked ? 100.0 * (double)st->hits / (double)asked : 0.0, st->fills);
    printf("writes:   %" PRIu64 " write-backs to free a full set, %" PRIu64
           " at close; a set was full of held blocks %" PRIu64 " times\n",
           st->writebacks - at_close, at_close, st->pinned_full);
}

/* Runs the operations through the cache, checking every read against the
 * shadow and applying every write to it.  Returns 0, or 1 on a failure. */
static int run_workload(struct run *r)
{
    const uint64_t bs = r->o.block_size;
    uint64_t i, reads = 0, writes = 0, hold_state = r->o.seed * 4 + 3;
    double started = now(), last_progress = started, elapsed;
    int progress = 0, err;
    bcache_stats before, after;

    for (i = 0; i < r->work.count; i++) {
        struct op op = next_op(&r->work, i);
        unsigned char *want = r->shadow + op.block * bs;
        if (op.kind == 'W') {
            fill_random(want, (size_t)bs, r->o.seed * 1000003 + i);
            writes++;
        } else {
            reads++;
        }
        if ((err = run_op(r, &op, want)) != 0)
            die_io("block I/O on", r->path, err);
        if (op.kind == 'R' && memcmp(r->block, want, (size_t)bs) != 0) {
            printf("FAILED:   operation %" PRIu64 ": read of block %" PRIu64
                   " returned stale data\n", i, op.block);
            return 1;
        }
        maybe_hold(r, op.block, &hold_state);
        if ((i & 4095) == 0 && isatty(2) && now() - last_progress > 1 && now() - started > 2) {
            last_progress = now();
            fprintf(stderr, "\r%" PRIu64 " / %" PRIu64 " operations", i, r->work.count);
            progress = 1;
        }
    }
    release_all(r->bc, &r->held);
    elapsed = now() - started;
    if (progress)
        fprintf(stderr, "\r%*s\r", 40, "");

    bcache_get_stats(r->bc, &before);
    if ((err = bcache_flush(r->bc)) != 0)
        die_io("flushing the cache to", r->path, err);
    bcache_get_stats(r->bc, &after);
    print_results(r, reads, writes, elapsed, &after, after.writebacks - before.writebacks);
    return 0;
}

/* Compares the file with the shadow, block by block. */
static int verify(const struct run *r)
{
    const uint64_t bs = r->o.block_size;
    unsigned char *disk = malloc((size_t)r->o.size);
    int64_t got;
    uint64_t i;
    int failed = 0;
    if (!disk)
        die_no_memory("reading the file back");
    got = fullio_pread(r->file.fd, disk, (size_t)r->o.size, 0);
    if (got < 0)
        die_io("reading back", r->path, errno);
    if ((uint64_t)got != r->o.size) {
        printf("FAILED:   %s holds %" PRId64 " bytes, not %" PRIu64 "\n", r->path, got, r->o.size);
        failed = 1;
    }
    for (i = 0; i < r->blocks && !failed; i++) {
        if (memcmp(disk + i * bs, r->shadow + i * bs, (size_t)bs) != 0) {
            printf("FAILED:   block %" PRIu64 " differs from what was written\n", i);
            failed = 1;
        }
    }
    if (!failed)
        printf("verified: %" PRIu64 " blocks match the shadow copy byte for byte\n", r->blocks);
    free(disk);
    return failed;
}

static void print_setup(const struct run *r)
{
    const struct options *o = &r->o;
    printf("tovrick-demo: libtovrick %s\n", tovrick_version_str);
    printf("file:     %s, %" PRIu64 " blocks of %" PRIu64 " bytes%s\n", r->path, r->blocks,
           o->block_size, o->file ? "" : " (temporary)");
    if (o->cache_file)
        printf("cache:    blocks in %s\n", o->cache_file);
    printf("cache:    %" PRIu64 " sets x %" PRIu64 " ways = %" PRIu64 " buffers, %s mapping, %s\n",
           o->sets, o->ways, o->sets * o->ways,
           o->mapping == BCACHE_CALLER_MAPPING ? "caller" : "default",
           o->policy == BCACHE_LRU ? "lru" : "mru");
    if (o->trace)
        printf("workload: trace %s, %" PRIu64 " operations, up to %" PRIu64 " blocks held\n",
               o->trace, r->work.count, o->hold);
    else
        printf("workload: %" PRIu64 " operations, %.0f%% writes, seed %" PRIu64
               ", up to %" PRIu64 " blocks held\n",
               r->work.count, o->write_ratio * 100, o->seed, o->hold);
    fflush(stdout);
}

/* Opens the named regular file, or a temporary one gone at exit. */
static int open_file(struct run *r, char *temp_path)
{
    struct stat st;
    int fd;
    if (!r->o.file) {
        r->path = temp_path;
        if ((fd = mkstemp(temp_path)) < 0)
            die_io("cannot create", temp_path, errno);
        unlink(temp_path); /* gone with the descriptor, whatever happens */
        return fd;
    }
    r->path = r->o.file;
    if (stat(r->path, &st) == 0 && !S_ISREG(st.st_mode))
        die_usage("--file must name a regular file; '%s' is not one", r->path);
    if ((fd = open(r->path, O_RDWR | O_CREAT | O_TRUNC, 0644)) < 0)
        die_io("cannot open", r->path, errno);
    return fd;
}

/* The cache on --cache-file: made anew (reset) at start, since the file
 * under it is rewritten; reopened as it is later.  Exits 1 when refused. */
static bcache *create_on_file(struct run *r, const bcache_config *config,
                              const bcache_backend *backend, int reset)
{
    char identity[BCACHE_IDENTITY_MAX + 1];
    bcache_file file = {r->o.cache_file, NULL, identity, reset};
    bcache_file_report report;
    bcache *bc;
    int err;
    snprintf(identity, sizeof identity, "tovrick-demo %s", r->path);
    bc = bcache_create_on_file(config, backend, &file, &report, &err);
    if (!bc) {
        fprintf(stderr, "tovrick-demo: %s\n", report.refused[0] ? report.refused : strerror(err));
        exit(1);
    }
    if (!reset)
        printf("reopened: %s: %" PRIu64 " clean and %" PRIu64 " dirty blocks restored\n",
               r->o.cache_file, report.clean, report.dirty);
    return bc;
}

static void create_cache(struct run *r, int reset)
{
    bcache_config config = {.block_size = (uint32_t)r->o.block_size,
                            .num_sets = (uint32_t)r->o.sets, .num_ways = (uint32_t)r->o.ways,
                            .policy = r->o.policy, .mapping = r->o.mapping};
    bcache_backend backend = {&r->file, file_read_blocks, file_write_blocks, NULL, file_flush, NULL};
    int err = ENOMEM;
    r->bc = r->o.cache_file ? create_on_file(r, &config, &backend, reset)
                            : bcache_create(&config, &backend, &err);
    if (r->bc)
        return;
    if (err == ENOMEM)
        die_no_memory("the cache");
    fprintf(stderr, "tovrick-demo: libtovrick refused %" PRIu64 " sets x %" PRIu64
            " ways of this size (its block would pass 4 GiB)\n", r->o.sets, r->o.ways);
    exit(EXIT_USAGE);
}

/* With --cache-file: the cache closed and opened again from its file (a
 * restart), and every block read back through it; 0, or 1 when one
 * differs from the shadow. */
static int reopen_and_read_back(struct run *r)
{
    const uint64_t bs = r->o.block_size;
    uint64_t i;
    int err;
    bcache_destroy(r->bc);
    create_cache(r, 0);
    for (i = 0; i < r->blocks; i++) {
        if ((err = bcache_read(r->bc, r->block, bs, i * bs)) != 0)
            die_io("block I/O on", r->path, err);
        if (memcmp(r->block, r->shadow + i * bs, (size_t)bs) != 0) {
            printf("FAILED:   block %" PRIu64 " differs after the cache was reopened\n", i);
            return 1;
        }
    }
    printf("restart:  %" PRIu64 " blocks read back through the reopened cache\n", r->blocks);
    return 0;
}

int main(int argc, char **argv)
{
    struct run r;
    char temp_path[] = "/tmp/tovrick-demo-XXXXXX";
    int status, err;

    memset(&r, 0, sizeof r);
    r.o = (struct options){NULL, NULL, 4u << 20, 4096, 64, 4, 200000, 2, 1, 0.3, BCACHE_LRU,
                           BCACHE_CALLER_MAPPING, NULL, 0};
    parse_options(argc, argv, &r.o);
    r.blocks = r.o.size / r.o.block_size;
    r.work = (struct workload){NULL, r.o.ops, r.o.seed * 2 + 1, r.blocks, r.o.write_ratio};
    if (r.o.trace)
        r.work.trace = r.trace = read_trace(r.o.trace, r.blocks, &r.work.count);
    if (r.o.size > SIZE_MAX / 2 || !(r.shadow = malloc((size_t)r.o.size)))
        die_no_memory("the shadow copy (--size)");
    r.block = malloc((size_t)r.o.block_size);
    r.held.max = r.o.hold;
    r.held.blocks = malloc((size_t)(r.o.hold + 1) * sizeof *r.held.blocks);
    if (!r.block || !r.held.blocks)
        die_no_memory("the run");

    r.file.fd = open_file(&r, temp_path);
    r.file.block_size = (uint32_t)r.o.block_size;
    fill_random(r.shadow, (size_t)r.o.size, r.o.seed ^ 0xF11EULL);
    if (fullio_pwrite(r.file.fd, r.shadow, (size_t)r.o.size, 0) != 0)
        die_io("cannot write", r.path, errno);
    create_cache(&r, 1);
    r.file.skip_writeback = r.o.skip_writeback;
    print_setup(&r);

    status = run_workload(&r);
    release_all(r.bc, &r.held);
    if (status == 0 && r.o.cache_file)
        status = reopen_and_read_back(&r);
    if ((err = bcache_write_back(r.bc)) != 0 && status == 0)
        die_io("flushing the cache to", r.path, err);
    bcache_destroy(r.bc);
    if (status == 0)
        status = verify(&r);
    close(r.file.fd);
    free(r.trace);
    free(r.shadow);
    free(r.block);
    free(r.held.blocks);
    return status;
}
