/* SPDX-License-Identifier: MIT */
/*
 * nbdkit-tovrick-filter - a fixed amount of RAM, or a cache file on local
 * disk, used as a write-back block cache in front of any nbdkit plugin.
 *
 *   nbdkit --filter=tovrick PLUGIN [tovrick-size=64M] [tovrick-block-size=4K]
 *          [tovrick-ways=8] [tovrick-mode=writeback|writethrough]
 *          [tovrick-policy=lru|mru] [tovrick-exports=default|all]
 *          [tovrick-file=PATH] ...
 *
 * One cache serves every connection.  It reaches the plugin's default
 * export through one shared plugin context, opened at the first client's
 * connection once the plugin has accepted that client's default export
 * (never at start: see tovrick_open) and closed at cleanup, so a block
 * written by one client can be written back while serving another, and the
 * dirty blocks left when the last client goes are still written back at
 * shutdown.  With tovrick-exports=all an export's plugin calls go through
 * the contexts of its connected clients instead (see struct client).
 *
 * What it serves: the plugin's default export, or with tovrick-exports=all
 * every export the plugin accepts (the plugin's list passed through), each
 * at the size the plugin had at its first client.  nbdkit 1.32
 * lets a filter read the plugin's list only when a client asks for it, and
 * most plugins serve the same data under any name: two names of one data
 * would be two sets of blocks in the cache, so serving each name apart is
 * the operator's choice.  The exports share the cache's memory; each
 * export's blocks are its own (see struct export), so no export's data
 * reaches another.  It refuses a connection whose plugin size differs from
 * the cache's, so a plugin whose size changes is refused, never truncated;
 * and a write-back past that size fails rather than report blocks written
 * that the plugin never got.
 * (nbdkit 1.32 tells a refused client only that the export is not
 * available; the reason goes to the log.)  Block status is the plugin's,
 * with data over every block the cache holds dirty.
 *
 * With tovrick-file the blocks live in that file, which survives restarts:
 * in writeback mode a flush (or FUA) makes writes durable in the file and
 * the plugin gets them later, in the background, with its flush after
 * each round; shutdown writes back what the plugin takes and keeps the
 * rest in the file, pending.  The file records the plugin's size and an
 * identity of the plugin (tovrick-file-id, by default the parameters
 * handed on to it), and a file of another disk is refused.  One file
 * serves one export: tovrick-exports=all takes no file.
 *
 * Durability: a write is acknowledged once it is in the cache (writeback
 * mode) or in the plugin (writethrough mode, or FUA in RAM).  In RAM, NBD
 * flush writes back every dirty block and flushes the plugin; so does
 * every client's disconnect and nbdkit's shutdown.  With tovrick-file, a
 * flush or FUA commits the file instead (above).  Only a crash of the RAM
 * cache loses unflushed writes, as NBD allows.  A failed write-back keeps
 * the block dirty and reports the error to the request that needed it; it
 * is tried again later.
 *
 * What it tells operators: every parameter once (a second one is refused),
 * and with tovrick-statsfile its counters in a file rewritten whole at an
 * interval by a thread of its own, which no request waits for.
 */
#define _GNU_SOURCE /* strerrordesc_np */

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nbdkit-filter.h>

#include "blockcache.h"
#include "fullio.h"

/* -D tovrick.stats=1: print the counters at exit. */
NBDKIT_DLL_PUBLIC int tovrick_debug_stats;

/* Parameters, as given or defaulted; fixed once configuration completes. */
static uint64_t cache_size = 64 << 20;
static char cache_size_text[32] = "64M";
static uint32_t block_size = 4096;
static uint32_t ways = 8;
static uint32_t dirty_high = 50;
static uint64_t sequential_cutoff = 4 << 20;
static uint64_t readahead_max = 1 << 20;
static uint32_t writeback_jobs = 16;
static int writethrough;
static enum bcache_policy policy = BCACHE_LRU;
static char *stats_path;            /* tovrick-statsfile, made absolute; NULL: none */
static uint32_t stats_interval = 10; /* seconds between its rewrites */
static char *file_path;             /* tovrick-file, made absolute; NULL: the cache is in RAM */
static char *file_id;               /* tovrick-file-id; NULL: identity_text */
static int file_reset;              /* tovrick-file-reset=true */

/*
 * The default identity of the backing store in a cache file: every
 * parameter the filter hands on (the plugin's and those of the filters
 * below it), "key=value" each, a space apart, a value that names an
 * existing file as its absolute path; but for the parameters of nbdkit's
 * filters that change only timing, faults or logging (timing_keys), so
 * that adding or tuning those under the cache keeps its file.  Past
 * BCACHE_IDENTITY_MAX bytes, the text is cut and its length and checksum
 * end it instead.
 */
static char identity_text[BCACHE_IDENTITY_MAX + 1];
static size_t identity_length;
static uint64_t identity_sum = 14695981039346656037u; /* FNV-1a of all of it */

/* Set in get_ready, torn down in cleanup; the cache guards itself. */
static bcache_config geometry;
static bcache *cache;

/*
 * Calls into the plugin and the bytes they moved, by kind, for the
 * statistics file: counted beside each call, failed or not, by whichever
 * thread makes it, with relaxed atomic adds, in the export the call went
 * to.  The file's writer loads each counter on its own, so a line may be
 * a call or two behind in some.
 */
enum plugin_call { CALL_READ, CALL_WRITE, CALL_ZERO, CALL_TRIM, CALL_FLUSH, CALL_EXTENTS, CALLS };

/*
 * The exports served: with tovrick-exports=default (the default) the
 * plugin's default export alone, as "", index 0; with tovrick-exports=all
 * every export the plugin accepts, each name its own export, indexed in
 * the order their first clients came.
 *
 * One cache holds them all.  Export k owns the cache's byte offsets
 * k << EXPORT_SHIFT onwards, region k of the engine (its readahead stops
 * at the export's own end), so a block is keyed by export and block number
 * and no block of one export is ever written back to another.  With one
 * export the region is every offset: its size is bounded only by nbdkit's.
 *
 * An export's record holds the plugin's answers, read once at its first
 * client, once that client's own context accepted the name (never at
 * start: see tovrick_open), and for the default export alone its shared
 * plugin context.  open_lock guards making them: a record is filled under
 * it and then published by export_count (a release store; a failed opening
 * publishes nothing and the next client tries again).  From then until
 * cleanup a record never changes but for its counters and its live
 * clients (e->lock), and requests read it without a lock: each connection
 * took open_lock in its .open or .prepare, after it was filled, and each
 * block reaches the cache through a request of such a connection.
 */
#define EXPORT_SHIFT 52                          /* each export: at most 4P */
#define MAX_EXPORT_SIZE (UINT64_C(1) << EXPORT_SHIFT)
#define MAX_EXPORTS (BCACHE_REGIONS_MAX - 1) /* the last region, whose last block the
                                              * cache refuses, unused */

struct client;

struct export {
    uint32_t index;         /* its region */
    char *name;             /* as the plugin calls it */
    nbdkit_next *plugin;    /* the shared context; NULL with tovrick-exports=all */
    int64_t size;           /* what every client of it sees as its size */
    int can_flush, can_fua, can_trim, can_extents, can_zero, can_fast_zero;
    uint64_t calls[CALLS], bytes[CALLS]; /* atomic: see enum plugin_call */
    pthread_mutex_t lock;   /* guards `live` and each live client's `calls` */
    pthread_cond_t idle;    /* a live client's calls fell to 0 */
    struct client *live;    /* tovrick-exports=all: its clients now served */
};

/*
 * A connection (the handle of .open): its export and, with
 * tovrick-exports=all, its own context into the plugin.  nbdkit 1.32
 * opens the plugin once per connection and stops in a shared open of a
 * plugin that picks its data by export name (the file plugin's dir= mode
 * reads the name from the connection), so an export's plugin calls go
 * through the context of one of its clients, lent for each call: from
 * .prepare until .finalize, which waits until no call uses it.  Every
 * client's disconnect writes back every dirty block first, so an export
 * whose last client left holds none, unless that write-back failed: those
 * blocks wait, dirty, for its next client (their write-backs fail with
 * ESHUTDOWN meanwhile, and at shutdown they are reported lost).
 */
struct client {
    struct export *e;       /* from .prepare on (from .open, for the default export) */
    char *name;             /* tovrick-exports=all: the export asked for */
    nbdkit_next *next;      /* its context, while live */
    uint32_t calls;         /* e->lock: plugin calls using it now */
    struct client *link;    /* e->lock: the next live client of e */
};

static int all_exports;                  /* tovrick-exports=all */
static int all_fua_native = 1;           /* open_lock: every export opened has native FUA */
static pthread_mutex_t open_lock = PTHREAD_MUTEX_INITIALIZER;
static struct export *exports[MAX_EXPORTS]; /* open_lock; the first export_count published */
static uint32_t export_count;            /* atomic: stored under open_lock */
static struct export the_default_export; /* tovrick-exports=default: exports[0] */

static uint32_t exports_open(void)
{
    return __atomic_load_n(&export_count, __ATOMIC_ACQUIRE);
}

/* The cache's byte offset of an export's first byte. */
static uint64_t export_base(const struct export *e)
{
    return (uint64_t)e->index << EXPORT_SHIFT;
}

/* The export holding the cache's byte offset `at` (of a published one). */
static struct export *export_at(uint64_t at)
{
    return all_exports ? exports[at >> EXPORT_SHIFT] : exports[0];
}

/*
 * The byte ranges whose write-back failed while armed, during the flush at
 * shutdown: the data lost when nbdkit exits.  Ranges are kept in order,
 * touching ones merged; past LOST_RANGES_SHOWN ranges, only how many more
 * is kept.  lost_lock guards
 * every field; the flush at shutdown runs when no client is left.
 */
#define LOST_RANGES_SHOWN 8
static pthread_mutex_t lost_lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    int armed;                           /* set during the flush at shutdown */
    uint32_t shown;                      /* ranges in start/end */
    uint64_t more;                       /* further ranges, not kept */
    uint64_t start[LOST_RANGES_SHOWN];   /* first byte of each range */
    uint64_t end[LOST_RANGES_SHOWN];     /* one past its last byte */
} lost;

/* Set at cleanup when the flush at shutdown failed; makes nbdkit's exit status 1. */
static int lost_at_shutdown;

/*
 * Every request of every connection reaches the plugin through a shared
 * or lent context, where nbdkit serialises nothing.  A plugin that asked
 * for its requests to be serialised gets that from this mutex, held across
 * each call into it; a parallel plugin is called without it.
 */
static int serialize_plugin;
static pthread_mutex_t plugin_lock = PTHREAD_MUTEX_INITIALIZER;

/* The context for one call into export e's plugin, until plugin_leave:
 * the shared one, or one lent by a live client (*lent); NULL when e has
 * no client now. */
static nbdkit_next *plugin_enter(struct export *e, struct client **lent)
{
    *lent = NULL;
    if (all_exports) {
        pthread_mutex_lock(&e->lock);
        if ((*lent = e->live) != NULL)
            (*lent)->calls++;
        pthread_mutex_unlock(&e->lock);
        if (!*lent)
            return NULL;
    }
    if (serialize_plugin)
        pthread_mutex_lock(&plugin_lock);
    return *lent ? (*lent)->next : e->plugin;
}

static void plugin_leave(struct export *e, struct client *lent)
{
    if (serialize_plugin)
        pthread_mutex_unlock(&plugin_lock);
    if (lent) {
        pthread_mutex_lock(&e->lock);
        if (--lent->calls == 0)
            pthread_cond_broadcast(&e->idle);
        pthread_mutex_unlock(&e->lock);
    }
}

static void count_call(struct export *e, enum plugin_call kind, uint64_t bytes)
{
    __atomic_fetch_add(&e->calls[kind], 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&e->bytes[kind], bytes, __ATOMIC_RELAXED);
}

static int power_of_two(uint64_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

/*
 * The most blocks per set.  A set index never has fewer sets than ways, so
 * the cache holds at least ways x ways blocks, and it holds at most
 * MAX_BLOCKS: ways may be at most the square root of MAX_BLOCKS.
 */
#define MAX_BLOCKS (UINT64_C(1) << 24)
#define MAX_WAYS 4096u

/*
 * Reads text as a whole decimal number, followed by one of nbdkit's size
 * suffixes when with_suffix is set (b = 1, s = 512, K, M, G, T, P, E =
 * 2^10 .. 2^60, either case).  Returns 0 with *out set, or -1 when the
 * text is anything else or the number passes INT64_MAX.  It prints
 * nothing: the caller's message names the parameter, and is the only one.
 */
static int read_number(const char *text, int with_suffix, uint64_t *out)
{
    static const char suffixes[] = "bskmgtpe";
    static const unsigned shifts[] = {0, 9, 10, 20, 30, 40, 50, 60};
    const char *at = text, *suffix;
    uint64_t v = 0;
    unsigned shift = 0;
    if (*at < '0' || *at > '9')
        return -1;
    for (; *at >= '0' && *at <= '9'; at++) {
        if (v > ((uint64_t)INT64_MAX - (uint64_t)(*at - '0')) / 10)
            return -1;
        v = v * 10 + (uint64_t)(*at - '0');
    }
    if (*at != '\0') {
        char c = (char)(*at >= 'A' && *at <= 'Z' ? *at - 'A' + 'a' : *at);
        if (!with_suffix || at[1] != '\0' || !(suffix = strchr(suffixes, c)))
            return -1;
        shift = shifts[suffix - suffixes];
    }
    if (shift > 0 && v > (uint64_t)INT64_MAX >> shift)
        return -1;
    *out = v << shift;
    return 0;
}

/*
 * The numeric parameters.  Each is read by read_number (with a size suffix
 * where `size` is set) into the variable it names, and refused, with one
 * message saying what it must be, outside [min, max] or, where `pow2` is
 * set, when not a power of two.
 */
static const struct number_param {
    const char *key;
    int size, pow2;
    uint64_t min, max;
    const char *must_be;
    uint64_t *out64; /* where the value goes: one of the two */
    uint32_t *out32;
} number_params[] = {
    {"tovrick-size", 1, 0, 1, INT64_MAX, "a size such as 64M", &cache_size, NULL},
    {"tovrick-block-size", 1, 1, 512, 1 << 20, "a power of two from 512 to 1M", NULL,
     &block_size},
    {"tovrick-ways", 0, 0, 1, MAX_WAYS, "a whole number from 1 to 4096", NULL, &ways},
    {"tovrick-dirty-high", 0, 0, 0, 100, "a percentage from 0 to 100", NULL, &dirty_high},
    {"tovrick-sequential-cutoff", 1, 0, 0, INT64_MAX, "a size such as 4M, or 0",
     &sequential_cutoff, NULL},
    {"tovrick-readahead", 1, 0, 0, 64 << 20, "a size from 0 to 64M", &readahead_max, NULL},
    {"tovrick-writeback-jobs", 0, 0, 1, BCACHE_WRITEBACK_JOBS_MAX, "a whole number from 1 to 64",
     NULL, &writeback_jobs},
    {"tovrick-stats-interval", 0, 0, 1, 86400, "a whole number of seconds from 1 to 86400",
     NULL, &stats_interval},
};

/*
 * Every parameter of the filter, and whether it was given: another
 * tovrick-* key is refused, and so is one given twice, since nbdkit hands
 * on every key=value as given and a second value would silently replace
 * the first.
 */
static const char *const parameter_names[] = {
    "tovrick-size", "tovrick-block-size", "tovrick-ways", "tovrick-dirty-high",
    "tovrick-sequential-cutoff", "tovrick-readahead", "tovrick-writeback-jobs", "tovrick-mode",
    "tovrick-policy", "tovrick-statsfile", "tovrick-stats-interval", "tovrick-exports",
    "tovrick-file", "tovrick-file-id", "tovrick-file-reset",
};
#define PARAMETERS (sizeof parameter_names / sizeof parameter_names[0])
static unsigned char parameter_given[PARAMETERS];

/* The index of a parameter in parameter_names, or PARAMETERS when unknown. */
static size_t parameter_index(const char *key)
{
    size_t k;
    for (k = 0; k < PARAMETERS && strcmp(key, parameter_names[k]) != 0; k++)
        continue;
    return k;
}

static int given(const char *key)
{
    return parameter_given[parameter_index(key)];
}

/* Notes a tovrick-* key as given: 0, or -1 (with its message) when it is
 * unknown or was given before. */
static int note_given(const char *key, const char *value)
{
    size_t k = parameter_index(key);
    if (k == PARAMETERS) {
        nbdkit_error("unknown parameter %s", key);
        return -1;
    }
    if (parameter_given[k]) {
        nbdkit_error("%s is given twice (the second time as '%s'): give it once", key, value);
        return -1;
    }
    parameter_given[k] = 1;
    return 0;
}

/* Reads `value` for a numeric parameter: 0 when stored, -1 when refused
 * (with its message), 1 when `key` is not one of them. */
static int parse_number(const char *key, const char *value)
{
    size_t k;
    for (k = 0; k < sizeof number_params / sizeof number_params[0]; k++) {
        const struct number_param *p = &number_params[k];
        uint64_t v;
        if (strcmp(key, p->key) != 0)
            continue;
        if (read_number(value, p->size, &v) == -1 || v < p->min || v > p->max ||
            (p->pow2 && !power_of_two(v))) {
            nbdkit_error("%s must be %s, not '%s'", key, p->must_be, value);
            return -1;
        }
        if (p->out64)
            *p->out64 = v;
        else
            *p->out32 = (uint32_t)v;
        return 0;
    }
    return 1;
}

static int parse_choice(const char *key, const char *value, const char *one, const char *other,
                        int *is_other)
{
    if (strcmp(value, one) != 0 && strcmp(value, other) != 0) {
        nbdkit_error("%s must be '%s' or '%s', not '%s'", key, one, other, value);
        return -1;
    }
    *is_other = strcmp(value, other) == 0;
    return 0;
}

static const char *error_text(int err);

/* Adds n bytes of text to the default identity. */
static void add_identity(const char *text, size_t n)
{
    size_t k;
    for (k = 0; k < n; k++) {
        identity_sum = (identity_sum ^ (unsigned char)text[k]) * 1099511628211u;
        if (identity_length < BCACHE_IDENTITY_MAX - 40)
            identity_text[identity_length++] = text[k];
    }
}

/* Key prefixes of the delay, retry, rate, error, log and stats filters. */
static const char *const timing_keys[] = {
    "delay-", "rdelay", "wdelay", "retries", "retry-", "rate", "connection-rate",
    "burstiness", "error", "log", "stats",
};

/* A parameter handed on, added to the default identity. */
static void note_identity(const char *key, const char *value)
{
    char *path;
    const char *shown;
    size_t k;
    for (k = 0; k < sizeof timing_keys / sizeof timing_keys[0]; k++)
        if (strncmp(key, timing_keys[k], strlen(timing_keys[k])) == 0)
            return;
    path = realpath(value, NULL);
    shown = path ? path : value;
    if (identity_length > 0)
        add_identity(" ", 1);
    add_identity(key, strlen(key));
    add_identity("=", 1);
    add_identity(shown, strlen(shown));
    free(path);
}

/* The identity the cache file gets: tovrick-file-id, else the default. */
static const char *backend_identity(void)
{
    size_t n = identity_length;
    if (file_id)
        return file_id;
    if (n == BCACHE_IDENTITY_MAX - 40) /* cut: say how long, and what all of it sums to */
        snprintf(identity_text + n, sizeof identity_text - n, "...(%zu bytes, %016" PRIx64 ")",
                 n, identity_sum);
    return identity_text;
}

/* tovrick-file and tovrick-file-id, kept; tovrick-file made absolute,
 * since nbdkit changes directory when it forks. */
static int parse_file_parameter(const char *key, const char *value)
{
    if (value[0] == '\0') {
        nbdkit_error("%s must not be empty", key);
        return -1;
    }
    if (strcmp(key, "tovrick-file-id") == 0) {
        if (strlen(value) > BCACHE_IDENTITY_MAX) {
            nbdkit_error("tovrick-file-id must be at most %d bytes", BCACHE_IDENTITY_MAX);
            return -1;
        }
        return (file_id = strdup(value)) ? 0 : -1;
    }
    file_path = nbdkit_absolute_path(value);
    return file_path ? 0 : -1;
}

/* Every bad value, and a parameter given twice, is refused here, with one
 * message naming the parameter. */
static int tovrick_config(nbdkit_next_config *next, nbdkit_backend *nxdata, const char *key,
                          const char *value)
{
    int other, r;
    if (strncmp(key, "tovrick-", 8) != 0) {
        note_identity(key, value);
        return next(nxdata, key, value);
    }
    if (note_given(key, value) == -1)
        return -1;
    r = parse_number(key, value);
    if (r != 1) {
        /* the start-up line quotes tovrick-size as it was given */
        if (r == 0 && strcmp(key, "tovrick-size") == 0)
            snprintf(cache_size_text, sizeof cache_size_text, "%s", value);
        return r;
    }
    if (strcmp(key, "tovrick-mode") == 0) {
        if (parse_choice(key, value, "writeback", "writethrough", &other) == -1)
            return -1;
        writethrough = other;
        return 0;
    }
    if (strcmp(key, "tovrick-policy") == 0) {
        if (parse_choice(key, value, "lru", "mru", &other) == -1)
            return -1;
        policy = other ? BCACHE_MRU : BCACHE_LRU;
        return 0;
    }
    if (strcmp(key, "tovrick-exports") == 0)
        return parse_choice(key, value, "default", "all", &all_exports);
    if (strcmp(key, "tovrick-file-reset") == 0)
        return parse_choice(key, value, "false", "true", &file_reset);
    if (strncmp(key, "tovrick-file", 12) == 0)
        return parse_file_parameter(key, value);
    /* The one left, tovrick-statsfile: made absolute, since nbdkit changes
     * directory when it forks. */
    if (value[0] == '\0') {
        nbdkit_error("tovrick-statsfile must name a file");
        return -1;
    }
    stats_path = nbdkit_absolute_path(value);
    return stats_path ? 0 : -1;
}

/*
 * The geometry.  Sets are a power of two, at most 65536; ways may not
 * exceed sets; the cache holds at most MAX_BLOCKS blocks; the RAM used is
 * sets x ways x block size, at most tovrick-size.
 *   - tovrick-ways given: exactly that many ways, as many sets as fit.
 *   - not given: the layout that uses the most of tovrick-size, and among
 *     those the one with the fewest ways from 8 up (else the most ways),
 *     so ways start at 8 and rise to use the budget: 24M of 4K blocks is
 *     512 sets x 12 ways.
 */
static void choose_ways(uint64_t buffers, uint64_t *out_sets, uint32_t *out_ways)
{
    uint64_t sets, best_sets = 1, best_used = 0;
    uint32_t best_ways = 1;
    for (sets = 1; sets <= 65536; sets *= 2) {
        uint64_t w = buffers / sets < sets ? buffers / sets : sets;
        int better_ways = best_ways < 8 ? w > best_ways : (w >= 8 && w < best_ways);
        if (w == 0)
            break;
        if (sets * w > best_used || (sets * w == best_used && better_ways)) {
            best_used = sets * w;
            best_sets = sets;
            best_ways = (uint32_t)w;
        }
    }
    *out_sets = best_sets;
    *out_ways = best_ways;
}

/* Says at start, without -v, when the cache uses less than 15/16 of tovrick-size. */
static void report_unused(uint64_t buffers_asked)
{
    uint64_t used = (uint64_t)geometry.num_sets * geometry.num_ways * block_size;
    const char *why;
    if (used >= (uint64_t)cache_size / 16 * 15)
        return;
    if (buffers_asked > MAX_BLOCKS)
        why = "the cache holds at most 16777216 blocks; raise tovrick-block-size to use more";
    else if (geometry.num_sets == 65536 && !given("tovrick-ways"))
        why = "at most 65536 sets of at most 65536 ways";
    else if (given("tovrick-ways"))
        why = "tovrick-ways is honoured exactly, and sets are a power of two at most 65536";
    else
        why = "sets are a power of two and ways at most sets";
    fprintf(stderr, "nbdkit: tovrick: tovrick-size=%s uses %" PRIu64 " bytes: %s\n",
            cache_size_text, used, why);
}

static int derive_geometry(void)
{
    uint64_t asked = (uint64_t)cache_size / block_size, buffers = asked, sets = 1;
    const char *why;
    if (buffers > MAX_BLOCKS)
        buffers = MAX_BLOCKS;
    if (buffers == 0) {
        nbdkit_error("tovrick-size=%" PRIu64 " is smaller than one block of tovrick-block-size=%"
                     PRIu32, cache_size, block_size);
        return -1;
    }
    if (!given("tovrick-ways")) {
        choose_ways(buffers, &sets, &ways);
    } else {
        while (sets * 2 <= buffers / ways && sets * 2 <= 65536)
            sets *= 2;
    }
    if (buffers / ways == 0 || ways > sets) {
        nbdkit_error("tovrick-size=%" PRIu64 " is too small for tovrick-ways=%" PRIu32
                     " of tovrick-block-size=%" PRIu32 ": it must hold ways x ways blocks",
                     cache_size, ways, block_size);
        return -1;
    }
    geometry = (bcache_config){.block_size = block_size, .num_sets = (uint32_t)sets,
                               .num_ways = ways, .policy = policy,
                               .mapping = BCACHE_CALLER_MAPPING, .dirty_high = dirty_high,
                               .sequential_cutoff = (uint64_t)sequential_cutoff,
                               .readahead_max = (uint32_t)readahead_max,
                               .writeback_jobs = writeback_jobs,
                               .regions = all_exports ? BCACHE_REGIONS_MAX : 0};
    if ((why = bcache_config_error(&geometry)) != NULL) {
        nbdkit_error("tovrick: %s", why);
        return -1;
    }
    report_unused(asked);
    return 0;
}

/* Without tovrick-block-size, doubles the block size from 4K until `bytes`
 * hold at most MAX_BLOCKS blocks. */
static void choose_file_block_size(uint64_t bytes)
{
    if (!given("tovrick-block-size"))
        while (bytes / block_size > MAX_BLOCKS && block_size < (1u << 20))
            block_size *= 2;
}

/*
 * A cache file's size and block size, when not given: an existing cache
 * file keeps its own geometry (returns 1: nothing to derive); a block
 * device is filled; and without tovrick-block-size the block size doubles
 * from 4K until the file holds at most MAX_BLOCKS blocks, so that a large
 * file keeps its RAM within bounds (1T: 64K blocks).  0, or -1 refused.
 */
static int size_the_file(void)
{
    bcache_file file = {file_path, NULL, NULL, 0};
    bcache_config found;
    char why[600];
    struct stat st;
    if (!file_reset && !given("tovrick-size") && !given("tovrick-block-size") &&
        !given("tovrick-ways") && bcache_file_geometry(&file, &found, why, sizeof why) == 0) {
        block_size = found.block_size;
        ways = found.num_ways;
        geometry = (bcache_config){.block_size = block_size, .num_sets = found.num_sets,
                                   .num_ways = ways};
        cache_size = (uint64_t)found.num_sets * ways * block_size;
        return 1;
    }
    if (!given("tovrick-size") && stat(file_path, &st) == 0 && S_ISBLK(st.st_mode)) {
        int fd = open(file_path, O_RDONLY | O_CLOEXEC);
        off_t end = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
        uint64_t reserved;
        if (fd >= 0)
            close(fd);
        if (end < 0) {
            nbdkit_error("tovrick-file: cannot size %s: %s", file_path, error_text(errno));
            return -1;
        }
        choose_file_block_size((uint64_t)end);
        /* each block takes 64 bytes of metadata too, after 8K of header,
         * and the data starts at a multiple of the block size */
        reserved = 8192 + (uint64_t)block_size;
        cache_size = ((uint64_t)end > reserved + block_size
                          ? ((uint64_t)end - reserved) / (block_size + 64) : 0) * block_size;
    }
    choose_file_block_size(cache_size);
    return 0;
}

static int tovrick_config_complete(nbdkit_next_config_complete *next, nbdkit_backend *nxdata)
{
    int sized = 0;
    if (given("tovrick-stats-interval") && !stats_path) {
        nbdkit_error("tovrick-stats-interval needs tovrick-statsfile");
        return -1;
    }
    if ((given("tovrick-file-id") || given("tovrick-file-reset")) && !file_path) {
        nbdkit_error("%s needs tovrick-file",
                     given("tovrick-file-id") ? "tovrick-file-id" : "tovrick-file-reset");
        return -1;
    }
    if (file_path && all_exports) {
        nbdkit_error("tovrick-file keeps one backing store: it does not go with "
                     "tovrick-exports=all");
        return -1;
    }
    if (file_path && (sized = size_the_file()) == -1)
        return -1;
    if (sized == 0 && derive_geometry() == -1)
        return -1;
    geometry.policy = policy;
    geometry.mapping = BCACHE_CALLER_MAPPING;
    geometry.dirty_high = dirty_high;
    geometry.sequential_cutoff = (uint64_t)sequential_cutoff;
    geometry.readahead_max = (uint32_t)readahead_max;
    geometry.writeback_jobs = writeback_jobs;
    geometry.regions = all_exports ? BCACHE_REGIONS_MAX : 0;
    return next(nxdata);
}

#define tovrick_config_help                                                            \
    "tovrick-size=SIZE         RAM for cached blocks (default 64M).\n"                  \
    "tovrick-block-size=SIZE   Cache block size, a power of two 512..1M (default 4K).\n" \
    "tovrick-ways=N            Blocks per set, 1 to 4096 (default: 8 or more, to use\n" \
    "                          tovrick-size).\n" \
    "tovrick-mode=writeback|writethrough  When writes reach the plugin (default writeback).\n" \
    "tovrick-policy=lru|mru    Which block makes room for a new one (default lru).\n" \
    "tovrick-dirty-high=PERCENT  Write back in the background above this share\n" \
    "                          of dirty blocks (default 50; 0 or 100: never).\n" \
    "tovrick-sequential-cutoff=SIZE  Sequential streams this long bypass the cache\n" \
    "                          (default 4M; 0: never).\n" \
    "tovrick-readahead=SIZE    Read ahead of small sequential reads up to this\n" \
    "                          much (default 1M; 0: never).\n" \
    "tovrick-writeback-jobs=N  Runs of blocks written back to the plugin at once,\n" \
    "                          1 to 64 (default 16).\n" \
    "tovrick-statsfile=PATH    Keep the counters in this file, one JSON line per\n" \
    "                          export, rewritten whole (default: none).\n" \
    "tovrick-stats-interval=SECONDS  How often it is rewritten, and at exit\n" \
    "                          (default 10).\n" \
    "tovrick-exports=default|all  Serve the plugin's default export only (default),\n" \
    "                          or every export it has, each name its own data.\n" \
    "tovrick-file=PATH         Keep the cached blocks in this file or block device,\n" \
    "                          tovrick-size of them, across restarts; a flush makes\n" \
    "                          writes durable there (default: in RAM).\n" \
    "tovrick-file-id=TEXT      The backing store's identity kept in the file\n" \
    "                          (default: the parameters handed to the plugin).\n" \
    "tovrick-file-reset=true   Start the file empty, throwing away what it holds."

static int tovrick_thread_model(void)
{
    return NBDKIT_THREAD_MODEL_PARALLEL;
}

/*
 * The text of an error number.  strerrordesc_np is thread-safe and reads no
 * locale; strerror is neither, and a sanitizer runtime preloaded into
 * nbdkit intercepts it and then hangs nbdkit's exit.
 */
static const char *error_text(int err)
{
    const char *text = strerrordesc_np(err);
    return text ? text : "unknown error";
}

/* Reports a failed request. */
static int failed(int err, const char *what)
{
    nbdkit_error("tovrick: %s: %s", what, error_text(err));
    return -1;
}

/* ---- The backend: whole blocks of an export, clipped at its end ---- */

/*
 * Blocks first .. first + count - 1 of the cache, as the engine hands them
 * over: a run never spans two exports, whose regions lie far apart.
 */
struct blocks {
    struct export *e;
    uint64_t offset; /* in the export */
    uint32_t n;      /* bytes of the export in them: fewer at its end */
};

static struct blocks blocks_of(uint64_t first, uint32_t count)
{
    uint64_t at = first * block_size, bytes = (uint64_t)count * block_size;
    struct blocks b = {export_at(at), 0, 0};
    b.offset = at - export_base(b.e);
    if (b.offset < (uint64_t)b.e->size)
        b.n = (uint32_t)((uint64_t)b.e->size - b.offset < bytes ? (uint64_t)b.e->size - b.offset
                                                                 : bytes);
    return b;
}

static int plugin_read_blocks(void *ctx, uint64_t first, uint32_t count, void *buf)
{
    struct blocks b = blocks_of(first, count);
    struct client *lent;
    nbdkit_next *next;
    uint32_t n = b.n;
    int err = 0, r = 0;
    (void)ctx;
    if (n > 0) {
        if (!(next = plugin_enter(b.e, &lent)))
            return ESHUTDOWN;
        count_call(b.e, CALL_READ, n);
        r = next->pread(next, buf, n, b.offset, 0, &err);
        plugin_leave(b.e, lent);
    }
    if (r == -1)
        return err ? err : EIO;
    memset((char *)buf + n, 0, (size_t)count * block_size - n);
    return 0;
}

/* Adds bytes start .. end - 1 to the lost ranges, kept in order and
 * merged, since parallel write-backs fail in any order. */
static void add_lost_range(uint64_t start, uint64_t end)
{
    uint32_t k = 0, j;
    while (k < lost.shown && lost.end[k] < start)
        k++;
    if (k < lost.shown && lost.start[k] <= end) { /* overlaps or touches range k */
        if (start < lost.start[k])
            lost.start[k] = start;
        if (end > lost.end[k])
            lost.end[k] = end;
        while (k + 1 < lost.shown && lost.start[k + 1] <= lost.end[k]) {
            if (lost.end[k + 1] > lost.end[k])
                lost.end[k] = lost.end[k + 1];
            for (j = k + 1; j + 1 < lost.shown; j++) {
                lost.start[j] = lost.start[j + 1];
                lost.end[j] = lost.end[j + 1];
            }
            lost.shown--;
        }
        return;
    }
    if (lost.shown == LOST_RANGES_SHOWN) {
        lost.more++;
        return;
    }
    for (j = lost.shown; j > k; j--) {
        lost.start[j] = lost.start[j - 1];
        lost.end[j] = lost.end[j - 1];
    }
    lost.start[k] = start;
    lost.end[k] = end;
    lost.shown++;
}

/* Notes bytes offset .. offset + n - 1 as lost, when armed; returns err. */
static int note_failed_write_back(uint64_t offset, uint64_t n, int err)
{
    pthread_mutex_lock(&lost_lock);
    if (lost.armed)
        add_lost_range(offset, offset + n);
    pthread_mutex_unlock(&lost_lock);
    return err;
}

/*
 * Every block of a write-back lies within the plugin's size, the last one
 * clipped at its end.  A block wholly past the end fails the write-back
 * with ENOSPC, NBD's answer to a write past the end: no block is ever
 * reported written that the plugin did not receive.
 */
static int write_to_plugin(uint64_t first, uint32_t count, const void *buf, uint32_t flags)
{
    struct blocks b = blocks_of(first, count);
    struct client *lent;
    nbdkit_next *next;
    int err = 0, r;
    if (blocks_of(first + count - 1, 1).n == 0)
        return note_failed_write_back(first * block_size, (uint64_t)count * block_size, ENOSPC);
    if (!(next = plugin_enter(b.e, &lent)))
        return note_failed_write_back(first * block_size, b.n, ESHUTDOWN);
    count_call(b.e, CALL_WRITE, b.n);
    r = next->pwrite(next, buf, b.n, b.offset, flags, &err);
    plugin_leave(b.e, lent);
    return r == -1 ? note_failed_write_back(first * block_size, b.n, err ? err : EIO) : 0;
}

static int plugin_write_blocks(void *ctx, uint64_t first, uint32_t count, const void *buf)
{
    (void)ctx;
    return write_to_plugin(first, count, buf, 0);
}

/* The plugin's zero, or ENOTSUP when it has none (the cache then writes
 * zeroes) or cannot zero fast when asked to.  nbdkit caches the answers. */
static int plugin_zero_blocks(void *ctx, uint64_t first, uint32_t count, unsigned flags)
{
    struct blocks b = blocks_of(first, count);
    struct client *lent;
    nbdkit_next *next;
    uint32_t zflags = (flags & BCACHE_ZERO_MAY_TRIM ? NBDKIT_FLAG_MAY_TRIM : 0) |
                      (flags & BCACHE_ZERO_FAST ? NBDKIT_FLAG_FAST_ZERO : 0);
    int err = 0, r = 0;
    (void)ctx;
    if (b.e->can_zero <= NBDKIT_ZERO_NONE ||
        ((flags & BCACHE_ZERO_FAST) && b.e->can_fast_zero != 1))
        return ENOTSUP;
    if (b.n > 0) {
        if (!(next = plugin_enter(b.e, &lent)))
            return ESHUTDOWN;
        count_call(b.e, CALL_ZERO, b.n);
        r = next->zero(next, b.n, b.offset, zflags, &err);
        plugin_leave(b.e, lent);
    }
    return r == -1 ? (err ? err : EIO) : 0;
}

/* Flushes one export's plugin, when it can flush and has a context:
 * an export without a client has nothing written since its last flush. */
static int flush_export(struct export *e)
{
    struct client *lent;
    nbdkit_next *next;
    int err = 0, r = 0;
    if (e->can_flush && (next = plugin_enter(e, &lent)) != NULL) {
        count_call(e, CALL_FLUSH, 0);
        r = next->flush(next, 0, &err);
        plugin_leave(e, lent);
    }
    return r == -1 ? (err ? err : EIO) : 0;
}

/* The engine's flush names no blocks: every export's context is flushed,
 * each even when another failed; the first failure is returned. */
static int plugin_flush(void *ctx)
{
    uint32_t k, n = exports_open();
    int err = 0, e;
    (void)ctx;
    for (k = 0; k < n; k++)
        if ((e = flush_export(exports[k])) != 0 && err == 0)
            err = e;
    return err;
}

/* A write-back that must be durable when it returns, with the plugin's own
 * FUA: the cache calls it only while every export served has native FUA
 * (see bcache_set_fua in read_answers), and flushes the plugin after a
 * request's runs otherwise. */
static int plugin_write_blocks_fua(void *ctx, uint64_t first, uint32_t count, const void *buf)
{
    (void)ctx;
    return write_to_plugin(first, count, buf, NBDKIT_FLAG_FUA);
}

/* ---- The statistics file ---- */

/*
 * tovrick-statsfile: the counters, rewritten every stats_interval seconds
 * by a thread of their own and once more at exit, as one JSON object a
 * line, one line per export served (the default export "" from the start;
 * with tovrick-exports=all each export from its first client on, the file
 * rewritten at once), each line whole in itself:
 *
 *   {"export":"","time":1765432100.250,"pid":4242,"final":false,"hits":...}
 *
 * The plugin_* counters are the export's own; the others (hits to
 * readahead_bytes, dirty_blocks) are the one cache's, shared by all its
 * exports, and the same on every line of a rewrite.
 *
 * Each rewrite goes to a temporary file beside it (PATH.PID.tmp) that is
 * renamed over it once complete, so a reader opens the last file or the
 * new one, never part of one.  A rewrite reads the engine's counters under
 * its mutex once and the filter's by atomic loads: no request waits for
 * it.  The thread starts in .after_fork (no thread survives nbdkit's fork
 * into the background) and stops in .cleanup, before the last rewrite.
 */
static pthread_mutex_t stats_file_lock = PTHREAD_MUTEX_INITIALIZER; /* one rewrite at a time */
static char *stats_tmp;             /* stats_file_lock: room for the temporary file's name */
static int stats_failing;           /* stats_file_lock: the last rewrite failed, and said so */
static pthread_mutex_t stats_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stats_wake;   /* on CLOCK_MONOTONIC; signalled when the thread must stop */
static pthread_t stats_thread;
static int stats_running;           /* stats_lock: the thread runs and goes on */

/* The JSON names of the plugin call counters; NULL where bytes mean nothing. */
static const struct {
    const char *calls, *bytes;
} call_names[CALLS] = {
    {"plugin_reads", "plugin_read_bytes"},   {"plugin_writes", "plugin_write_bytes"},
    {"plugin_zeroes", "plugin_zero_bytes"},  {"plugin_trims", "plugin_trim_bytes"},
    {"plugin_flushes", NULL},                {"plugin_extents", NULL},
};

/* Appends ,"name":value at text + used; returns the new length, or size
 * when it does not fit. */
static size_t append_counter(char *text, size_t size, size_t used, const char *name,
                             uint64_t value)
{
    int n;
    if (used >= size)
        return size;
    n = snprintf(text + used, size - used, ",\"%s\":%" PRIu64, name, value);
    return n < 0 || (size_t)n >= size - used ? size : used + (size_t)n;
}

/* Appends `name` as the inside of a JSON string at text + used; returns
 * the new length, or size when it does not fit.  Bytes from 0x80 up pass
 * as they are (a name is UTF-8, as NBD has it). */
static size_t append_json_text(char *text, size_t size, size_t used, const char *name)
{
    const unsigned char *c;
    for (c = (const unsigned char *)name; *c && used + 7 < size; c++) {
        if (*c == '"' || *c == '\\') {
            text[used++] = '\\';
            text[used++] = (char)*c;
        } else if (*c < 0x20) {
            used += (size_t)snprintf(text + used, size - used, "\\u%04x", *c);
        } else {
            text[used++] = (char)*c;
        }
    }
    return *c ? size : used;
}

/* An export's line, with its newline; returns its length, or 0 when it
 * does not fit.  st and now are the rewrite's, the same for every line. */
static size_t format_stats_line(char *text, size_t size, struct export *e,
                                const bcache_stats *st, const struct timespec *now, int final)
{
    size_t used, k;
    int n;
    {
        const struct { const char *name; uint64_t value; } counters[] = {
            {"cache_bytes", (uint64_t)geometry.num_sets * geometry.num_ways * block_size},
            {"block_size", block_size},
            {"dirty_blocks", bcache_num_dirty(cache)},
            {"hits", st->hits},
            {"misses", st->misses},
            {"fills", st->fills},
            {"writebacks", st->writebacks},
            {"writeback_errors", st->writeback_errors},
            {"waits", st->waits},
            {"bypassed_bytes", st->bypassed * block_size},
            {"readahead_bytes", st->readahead * block_size},
            {"file_syncs", st->file_syncs},
            {"file_entries_written", st->entries_written},
        };
        used = append_json_text(text, size, 11, e->name);
        memcpy(text, "{\"export\":\"", 11);
        n = used < size ? snprintf(text + used, size - used,
                                   "\",\"time\":%lld.%03ld,\"pid\":%ld,\"final\":%s",
                                   (long long)now->tv_sec, now->tv_nsec / 1000000,
                                   (long)getpid(), final ? "true" : "false")
                        : -1;
        used = n < 0 || (size_t)n >= size - used ? size : used + (size_t)n;
        for (k = 0; k < sizeof counters / sizeof counters[0]; k++)
            used = append_counter(text, size, used, counters[k].name, counters[k].value);
    }
    for (k = 0; k < CALLS; k++) {
        used = append_counter(text, size, used, call_names[k].calls,
                              __atomic_load_n(&e->calls[k], __ATOMIC_RELAXED));
        if (call_names[k].bytes)
            used = append_counter(text, size, used, call_names[k].bytes,
                                  __atomic_load_n(&e->bytes[k], __ATOMIC_RELAXED));
    }
    if (used + 2 >= size)
        return 0;
    memcpy(text + used, "}\n", 3);
    return used + 2;
}

/* The exports the file lists: the default one from the start, or those
 * opened so far. */
static uint32_t exports_listed(void)
{
    return all_exports ? exports_open() : 1;
}

/* Room for a line: the counters, and a name of NBD's longest (4096 bytes),
 * each byte escaped at worst as \u00XX. */
#define STATS_LINE_MAX (1024 + 6 * 4096)

/* Writes each export's line to fd. */
static int write_stats_lines(int fd, int final)
{
    static char text[STATS_LINE_MAX]; /* stats_file_lock */
    bcache_stats st;
    struct timespec now;
    uint32_t k, listed = exports_listed();
    off_t at = 0;
    bcache_get_stats(cache, &st);
    clock_gettime(CLOCK_REALTIME, &now);
    for (k = 0; k < listed; k++) {
        size_t n = format_stats_line(text, sizeof text, exports[k], &st, &now, final);
        if (n == 0)
            return EOVERFLOW;
        if (fullio_pwrite(fd, text, n, at) == -1)
            return errno;
        at += (off_t)n;
    }
    return 0;
}

/* Writes the file whole under its temporary name, then renames it over
 * the file.  Returns 0 or an errno value; leaves no temporary file.
 * Under stats_file_lock. */
static int write_stats_file(int final)
{
    int fd, err;
    sprintf(stats_tmp, "%s.%ld.tmp", stats_path, (long)getpid());
    fd = open(stats_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return errno;
    err = write_stats_lines(fd, final);
    if (close(fd) == -1 && err == 0)
        err = errno;
    if (err == 0 && rename(stats_tmp, stats_path) == -1)
        err = errno;
    if (err != 0)
        unlink(stats_tmp);
    return err;
}

/* A rewrite from the thread, at an export's first client or at exit: a
 * failure is reported when rewriting starts to fail, not again until one
 * has worked. */
static void rewrite_stats_file(int final)
{
    int err;
    pthread_mutex_lock(&stats_file_lock);
    err = write_stats_file(final);
    if (err != 0 && !stats_failing)
        nbdkit_error("tovrick: cannot write the statistics file %s: %s", stats_path,
                     error_text(err));
    stats_failing = err != 0;
    pthread_mutex_unlock(&stats_file_lock);
}

static void *rewrite_stats_periodically(void *arg)
{
    struct timespec until;
    (void)arg;
    pthread_mutex_lock(&stats_lock);
    while (stats_running) {
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += stats_interval;
        while (stats_running &&
               pthread_cond_timedwait(&stats_wake, &stats_lock, &until) != ETIMEDOUT)
            continue;
        if (!stats_running)
            break;
        pthread_mutex_unlock(&stats_lock);
        rewrite_stats_file(0);
        pthread_mutex_lock(&stats_lock);
    }
    pthread_mutex_unlock(&stats_lock);
    return NULL;
}

static int start_stats_writer(void)
{
    pthread_condattr_t attr;
    int err;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&stats_wake, &attr);
    pthread_condattr_destroy(&attr);
    stats_running = 1;
    err = pthread_create(&stats_thread, NULL, rewrite_stats_periodically, NULL);
    if (err != 0) {
        stats_running = 0;
        nbdkit_error("tovrick: cannot start the thread that writes %s: %s", stats_path,
                     error_text(err));
        return -1;
    }
    return 0;
}

static void stop_stats_writer(void)
{
    int running;
    pthread_mutex_lock(&stats_lock);
    running = stats_running;
    stats_running = 0;
    if (running)
        pthread_cond_signal(&stats_wake);
    pthread_mutex_unlock(&stats_lock);
    if (running)
        pthread_join(stats_thread, NULL);
}

/* The statistics file is written once at start, all counters 0, so that
 * a path it cannot be written at stops nbdkit where the message is seen. */
static int first_stats_file(void)
{
    int err;
    stats_tmp = malloc(strlen(stats_path) + 32);
    if (!stats_tmp) {
        nbdkit_error("tovrick: %s", error_text(ENOMEM));
        return -1;
    }
    if ((err = write_stats_file(0)) != 0) {
        nbdkit_error("tovrick-statsfile: cannot write %s: %s", stats_path, error_text(err));
        return -1;
    }
    return 0;
}

/* Says at start what the cache file held, or why it is refused. */
static bcache *create_on_file(const bcache_backend *backend, int *err)
{
    bcache_file file = {file_path, NULL, backend_identity(), file_reset};
    bcache_file_report r;
    bcache *c = bcache_create_on_file(&geometry, backend, &file, &r, err);
    if (!c) {
        nbdkit_error("tovrick: %s%s", r.refused[0] ? r.refused : error_text(*err),
                     *err == EINVAL ? "; tovrick-file-reset=true starts it empty, throwing "
                                      "away what it holds" : "");
        return NULL;
    }
    if (file_reset)
        fprintf(stderr, "nbdkit: tovrick: %s was reset: %" PRIu64 " dirty blocks it held were "
                "thrown away\n", file_path, r.thrown_away);
    else if (r.created)
        fprintf(stderr, "nbdkit: tovrick: %s made for %" PRIu64 " blocks of %" PRIu32
                " bytes (%" PRIu64 " bytes with its metadata)\n", file_path,
                (uint64_t)geometry.num_sets * geometry.num_ways, geometry.block_size,
                bcache_file_bytes(&geometry));
    else
        fprintf(stderr, "nbdkit: tovrick: %s: %" PRIu64 " clean and %" PRIu64 " dirty blocks "
                "restored%s (%" PRIu64 " entries not restored)\n", file_path, r.clean, r.dirty,
                r.recovered ? " after a crash, clean ones checked" : "", r.dropped);
    return c;
}

static int tovrick_get_ready(int thread_model)
{
    const bcache_backend backend = {NULL, plugin_read_blocks, plugin_write_blocks,
                                    plugin_zero_blocks, plugin_flush, plugin_write_blocks_fua};
    int err;
    /* The shared context is a connection of its own, open beside the
     * clients': a plugin that serves one connection at a time cannot have it. */
    if (thread_model == NBDKIT_THREAD_MODEL_SERIALIZE_CONNECTIONS) {
        nbdkit_error("tovrick: the plugin serves one connection at a time, and the cache "
                     "needs a connection of its own beside the clients'");
        return -1;
    }
    serialize_plugin = thread_model < NBDKIT_THREAD_MODEL_PARALLEL;
    if (!all_exports)
        exports[0] = &the_default_export; /* listed from the start, published when opened */
    the_default_export.name = (char *)"";
    if (file_path) {
        if (!(cache = create_on_file(&backend, &err)))
            return -1;
    } else if (!(cache = bcache_create(&geometry, &backend, &err))) {
        nbdkit_error("tovrick: cannot create the cache: %s", error_text(err));
        return -1;
    }
    nbdkit_debug("tovrick: %" PRIu32 " sets x %" PRIu32 " ways of %" PRIu32
                 " bytes = %" PRIu64 " bytes of cache, %s, %s",
                 geometry.num_sets, geometry.num_ways, geometry.block_size,
                 (uint64_t)geometry.num_sets * geometry.num_ways * geometry.block_size,
                 writethrough ? "writethrough" : "writeback", policy == BCACHE_LRU ? "lru" : "mru");
    return stats_path ? first_stats_file() : 0;
}

/* The statistics file's writer: a thread, so after the fork. */
static int tovrick_after_fork(nbdkit_backend *backend)
{
    (void)backend;
    return stats_path ? start_stats_writer() : 0;
}

/* Closes a shared context, finalizing it first when it was prepared. */
static void close_context(nbdkit_next *next, int prepared)
{
    if (prepared)
        next->finalize(next);
    nbdkit_next_context_close(next);
}

/*
 * Reads export e's answers from `next`, a prepared context into the
 * plugin under e->name, and tells the cache its size; 0, or -1 with the
 * reason in the log.  Called with open_lock held, for the export's first
 * client.
 */
static int read_answers(struct export *e, nbdkit_next *next)
{
    char why[600];
    /* Each answer is -1 when the plugin failed to give one: refuse the
     * connection rather than take a failure for "no". */
    e->size = next->get_size(next);
    e->can_flush = next->can_flush(next);
    e->can_fua = next->can_fua(next);
    e->can_trim = next->can_trim(next);
    e->can_extents = next->can_extents(next);
    e->can_zero = next->can_zero(next);
    e->can_fast_zero = next->can_fast_zero(next);
    if (e->size < 0 || e->can_flush < 0 || e->can_fua < 0 || e->can_trim < 0 ||
        e->can_extents < 0 || e->can_zero < 0 || e->can_fast_zero < 0 ||
        next->can_write(next) < 0)
        return -1;
    if (all_exports && (uint64_t)e->size > MAX_EXPORT_SIZE) {
        nbdkit_error("tovrick: export '%s' has %" PRId64 " bytes: with tovrick-exports=all "
                     "an export may have at most 4P (%" PRIu64 " bytes)", e->name, e->size,
                     MAX_EXPORT_SIZE);
        return -1;
    }
    e->can_flush = e->can_flush == 1;
    e->can_trim = e->can_trim == 1;
    e->can_extents = e->can_extents == 1;
    if (bcache_file_check_size(cache, (uint64_t)e->size, why, sizeof why) != 0) {
        nbdkit_error("tovrick: %s: refused, so that no block of another disk reaches this one; "
                     "tovrick-file-reset=true starts it empty", why);
        return -1;
    }
    nbdkit_debug("tovrick: serving the plugin's export '%s', %" PRId64 " bytes", e->name,
                 e->size);
    bcache_set_region_size(cache, e->index, (uint64_t)e->size);
    /* nbdkit emulates FUA with a flush after each write: one flush after a
     * request's runs is cheaper.  The cache has one answer for all its
     * exports: native while every export's FUA is. */
    all_fua_native = all_fua_native && e->can_fua == NBDKIT_FUA_NATIVE;
    bcache_set_fua(cache, all_fua_native);
    return 0;
}

/*
 * The default export's shared context: opened and its answers read, at
 * the .open of a client whose own plugin context took the default export;
 * read-only when that client is (nbdkit -r: every client is), so that a
 * plugin serving a read-only file opens it as the client's context did.
 * 0, or -1 leaving e->plugin NULL.  Called with open_lock held.
 */
static int open_shared_context(struct export *e, nbdkit_backend *backend, int readonly)
{
    nbdkit_next *next = nbdkit_next_context_open(backend, readonly, e->name, 1);
    if (!next) {
        nbdkit_error("tovrick: cannot open a shared context into the plugin");
        return -1;
    }
    if (next->prepare(next) == -1) {
        close_context(next, 0);
        return -1;
    }
    if (read_answers(e, next) == -1) {
        close_context(next, 1);
        return -1;
    }
    e->plugin = next;
    bcache_start_writeback(cache); /* dirty blocks restored from a cache file */
    return 0;
}

/* tovrick-exports=all: a new export's record, index `index`, its answers
 * read from `next`, the prepared context of its first client; NULL with
 * the reason in the log. */
static struct export *new_export(const char *name, uint32_t index, nbdkit_next *next)
{
    struct export *e = calloc(1, sizeof *e);
    if (!e || !(e->name = strdup(name))) {
        free(e);
        nbdkit_error("tovrick: %s", error_text(ENOMEM));
        return NULL;
    }
    e->index = index;
    pthread_mutex_init(&e->lock, NULL);
    pthread_cond_init(&e->idle, NULL);
    if (read_answers(e, next) == 0)
        return e;
    free(e->name);
    free(e);
    return NULL;
}

/*
 * The export named `name`, published: found, or made (a new one is
 * listed by the statistics file at once, before its first client is
 * served).  NULL when it cannot be, with the reason in the log.  `next` is
 * the client's prepared context (tovrick-exports=all), or the backend is
 * where the default export's shared context opens.  Takes open_lock.
 */
static struct export *find_or_open_export(const char *name, nbdkit_next *next,
                                          nbdkit_backend *backend, int readonly)
{
    struct export *e = NULL;
    uint32_t k, n;
    pthread_mutex_lock(&open_lock);
    n = export_count;
    for (k = 0; k < n && !e; k++)
        if (strcmp(exports[k]->name, name) == 0)
            e = exports[k];
    if (e) {
        pthread_mutex_unlock(&open_lock);
        return e;
    }
    if (!all_exports) {
        if (open_shared_context(exports[0], backend, readonly) == 0)
            e = exports[0];
    } else if (n == MAX_EXPORTS) {
        nbdkit_error("tovrick: no room for export '%s': the cache serves at most %u exports",
                     name, MAX_EXPORTS);
    } else if ((e = new_export(name, n, next)) != NULL) {
        exports[n] = e;
    }
    if (e)
        __atomic_store_n(&export_count, n + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&open_lock);
    if (e && all_exports && stats_tmp)
        rewrite_stats_file(0);
    return e;
}

static void print_stats(void)
{
    bcache_stats st;
    uint64_t asked;
    bcache_get_stats(cache, &st);
    asked = st.hits + st.misses;
    fprintf(stderr,
            "tovrick: %" PRIu64 " hits, %" PRIu64 " misses (%.1f%% hits), %" PRIu64
            " fills, %" PRIu64 " write-backs, %" PRIu64 " waits, %" PRIu64 " plugin reads, %"
            PRIu64 " plugin writes, %" PRIu64 " blocks bypassed, %" PRIu64 " read ahead, %" PRIu64
            " failed write-backs, %" PRIu64 " file syncs, %" PRIu64 " file entries written\n",
            st.hits, st.misses, asked ? 100.0 * (double)st.hits / (double)asked : 0.0, st.fills,
            st.writebacks, st.waits, st.read_calls, st.write_calls, st.bypassed, st.readahead,
            st.writeback_errors, st.file_syncs, st.entries_written);
}

/* Appends "A-B" for each lost range (inclusive byte offsets of its
 * export, followed by " of 'NAME'" with tovrick-exports=all) to text. */
static void describe_lost_ranges(char *text, size_t size)
{
    size_t used = 0;
    uint32_t k;
    text[0] = '\0';
    for (k = 0; k < lost.shown && used < size; k++) {
        const struct export *e = export_at(lost.start[k]);
        used += (size_t)snprintf(text + used, size - used, "%s%" PRIu64 "-%" PRIu64,
                                 k ? ", " : "", lost.start[k] - export_base(e),
                                 lost.end[k] - 1 - export_base(e));
        if (all_exports && used < size)
            used += (size_t)snprintf(text + used, size - used, " of '%s'", e->name);
    }
    if (lost.more > 0 && used < size)
        snprintf(text + used, size - used, " and %" PRIu64 " more ranges", lost.more);
}

/*
 * The flush at shutdown, with the ranges whose write-back fails noted: a
 * failure (of a write-back, or of the plugin's flush) is reported, naming
 * the bytes lost, and makes nbdkit's exit status 1.
 */
static void write_back_at_shutdown(void)
{
    char ranges[LOST_RANGES_SHOWN * 300 + 64]; /* a long name is cut */
    int err;
    pthread_mutex_lock(&lost_lock);
    lost.armed = 1;
    pthread_mutex_unlock(&lost_lock);
    err = bcache_flush(cache);
    pthread_mutex_lock(&lost_lock);
    lost.armed = 0;
    pthread_mutex_unlock(&lost_lock);
    if (err == 0)
        return;
    lost_at_shutdown = 1;
    if (bcache_num_dirty(cache) == 0) {
        nbdkit_error("tovrick: flushing the plugin at shutdown failed: %s", error_text(err));
        return;
    }
    describe_lost_ranges(ranges, sizeof ranges);
    nbdkit_error("tovrick: %" PRIu32 " dirty blocks could not be written back at shutdown "
                 "and are lost (%s): bytes %s", bcache_num_dirty(cache), error_text(err), ranges);
}

/* Closes every export's shared context, once nothing is left to write back. */
static void close_exports(void)
{
    uint32_t k, n = exports_open();
    for (k = 0; k < n; k++) {
        if (exports[k]->plugin)
            close_context(exports[k]->plugin, 1);
        exports[k]->plugin = NULL;
        if (exports[k] != &the_default_export) {
            pthread_mutex_destroy(&exports[k]->lock);
            pthread_cond_destroy(&exports[k]->idle);
            free(exports[k]->name);
            free(exports[k]);
        }
    }
    __atomic_store_n(&export_count, 0, __ATOMIC_RELEASE);
}

/*
 * Shutdown with a cache file: every write is made durable in the file
 * first; then as much as the plugin takes is written back, and what it
 * does not stays in the file, dirty, for the next start: pending, not
 * lost, so nbdkit exits 0.  Only a failed commit of the file loses writes
 * (those since the last flush), which makes the exit status 1.
 */
static void keep_at_shutdown(void)
{
    int err = bcache_flush(cache);
    uint32_t dirty;
    if (err != 0) {
        lost_at_shutdown = 1;
        nbdkit_error("tovrick: %s could not be made durable at shutdown (%s): the writes "
                     "since the last flush may be lost", file_path, error_text(err));
        return;
    }
    if (exports_open() > 0)
        bcache_write_back(cache);
    if ((dirty = bcache_num_dirty(cache)) > 0)
        fprintf(stderr, "nbdkit: tovrick: %" PRIu32 " dirty blocks are pending: they could not "
                "be written back at shutdown, are kept in %s, and are written back after the "
                "next start\n", dirty, file_path);
}

/* Shutdown: write back what is left (or keep it in the cache file), then
 * let the plugin go. */
static void tovrick_cleanup(nbdkit_backend *backend)
{
    (void)backend;
    stop_stats_writer();
    if (cache)
        bcache_stop_writeback(cache); /* it must not reach the plugin once it is closed */
    if (cache && file_path)
        keep_at_shutdown();
    else if (exports_open() > 0 && cache)
        write_back_at_shutdown();
    if (cache && stats_tmp)
        rewrite_stats_file(1);
    if (cache && tovrick_debug_stats)
        print_stats();
    close_exports();
    bcache_destroy(cache);
    cache = NULL;
}

/*
 * nbdkit 1.32 exits 0 once its filters and plugin are unloaded, and gives a
 * filter no way to change that (cleanup returns nothing; nbdkit_shutdown
 * only asks for a shutdown).  .unload is the last call nbdkit makes into
 * this filter: on its main thread, after every connection has ended and
 * the plugin and the filters below this one are cleaned up and unloaded.
 * Exiting there with status 1 skips only what nbdkit does after it: the
 * unload of filters stacked above this one, freeing its memory, and
 * removing the socket of -U -.  A lost write is worth that.
 */
static void tovrick_unload(void)
{
    free(stats_tmp);
    free(stats_path);
    free(file_path);
    free(file_id);
    if (lost_at_shutdown)
        exit(EXIT_FAILURE);
}

/* ---- Connections: each export at the size it had at its first client ---- */

/* The plugin's list with tovrick-exports=all; else only the default export. */
static int tovrick_list_exports(nbdkit_next_list_exports *next, nbdkit_backend *nxdata,
                                int readonly, int is_tls, struct nbdkit_exports *exports)
{
    (void)is_tls;
    if (all_exports)
        return next(nxdata, readonly, exports);
    return nbdkit_add_export(exports, "", NULL);
}

/* The plugin's default export with tovrick-exports=all, so that "" and its
 * name are one export; else it keeps its name "", whatever the plugin
 * calls it. */
static const char *tovrick_default_export(nbdkit_next_default_export *next,
                                          nbdkit_backend *nxdata, int readonly, int is_tls)
{
    (void)is_tls;
    return all_exports ? next(nxdata, readonly) : "";
}

/*
 * With tovrick-exports=default, refuses any export but the default one,
 * before anything reaches the plugin.  Then opens the connection's own
 * plugin context, which answers the size check in .prepare; a name the
 * plugin does not have is refused there, with the plugin's reason.  Only
 * once the plugin has accepted the name there, in a connection, is the
 * export served: the default export's shared context opens here if no
 * client did yet (nbdkit opens a shared context with no connection in
 * sight of the plugin, and a plugin that picks its data by export name
 * cannot serve one: the file plugin's dir= mode refuses "" here, where it
 * can say so, instead of crashing nbdkit in the shared open); with
 * tovrick-exports=all the export is found or made in .prepare, from the
 * client's prepared context.  nbdkit hands .open the default export's name
 * for "" (see tovrick_default_export).  The handle is the connection's
 * struct client.
 */
static void *tovrick_open(nbdkit_next_open *next, nbdkit_context *context, int readonly,
                          const char *exportname, int is_tls)
{
    struct client *c;
    (void)is_tls;
    if (!all_exports && exportname[0] != '\0') {
        nbdkit_error("tovrick: no export '%s': the cache serves the plugin's default export "
                     "only (\"\"; tovrick-exports=all serves every export)", exportname);
        return NULL;
    }
    if (next(context, readonly, exportname) == -1) {
        if (!all_exports)
            nbdkit_error("tovrick: the plugin refused its default export, the only one the "
                         "cache serves (tovrick-exports=all serves every export)");
        return NULL;
    }
    if (!(c = calloc(1, sizeof *c))) {
        nbdkit_error("tovrick: %s", error_text(ENOMEM));
        return NULL;
    }
    if (!all_exports &&
        !(c->e = find_or_open_export("", NULL, nbdkit_context_get_backend(context), readonly))) {
        free(c);
        return NULL;
    }
    if (all_exports && !(c->name = strdup(exportname))) {
        free(c);
        nbdkit_error("tovrick: %s", error_text(ENOMEM));
        return NULL;
    }
    return c;
}

static void tovrick_close(void *handle)
{
    struct client *c = handle;
    free(c->name);
    free(c);
}

/* Makes a client's context one that its export's plugin calls may use. */
static void go_live(struct client *c, nbdkit_next *next)
{
    struct export *e = c->e;
    pthread_mutex_lock(&e->lock);
    c->next = next;
    c->link = e->live;
    e->live = c;
    pthread_mutex_unlock(&e->lock);
}

/* Takes a client's context back from its export, once no call uses it. */
static void leave_live(struct client *c)
{
    struct export *e = c->e;
    struct client **at;
    pthread_mutex_lock(&e->lock);
    for (at = &e->live; *at && *at != c; at = &(*at)->link)
        continue;
    if (*at)
        *at = c->link;
    while (c->calls > 0)
        pthread_cond_wait(&e->idle, &e->lock);
    c->next = NULL;
    pthread_mutex_unlock(&e->lock);
}

/* nbdkit lets a context make only the calls whose answers it gave:
 * asked once, a lent context may make any call its export makes. */
static int ask_answers(nbdkit_next *next)
{
    return next->can_write(next) < 0 || next->can_flush(next) < 0 ||
                   next->can_trim(next) < 0 || next->can_zero(next) < 0 ||
                   next->can_fast_zero(next) < 0 || next->can_fua(next) < 0 ||
                   next->can_extents(next) < 0
               ? -1
               : 0;
}

/* A client is served only while the plugin's size of its export is the
 * cache's.  With tovrick-exports=all its export is found or made here, and
 * its context lent to the export's plugin calls. */
static int tovrick_prepare(nbdkit_next *next, void *handle, int readonly)
{
    struct client *c = handle;
    int64_t size = next->get_size(next);
    if (size == -1)
        return -1;
    if (all_exports && !c->e && !(c->e = find_or_open_export(c->name, next, NULL, readonly)))
        return -1;
    if (size != c->e->size) {
        nbdkit_error("tovrick: the plugin's size is now %" PRId64 " bytes, not the %" PRId64
                     " bytes the cache serves: a plugin whose size changes while serving "
                     "is refused", size, c->e->size);
        return -1;
    }
    if (all_exports) {
        if (ask_answers(next) == -1)
            return -1;
        go_live(c, next);
    }
    return 0;
}

/* What NBD flush asks: every write acknowledged before it durable in the
 * plugin, or, with a cache file in writeback mode, in the file (the plugin
 * gets the blocks later, in the background). */
static int flush_cache(void)
{
    return file_path && writethrough ? bcache_write_back(cache) : bcache_flush(cache);
}

/* A client's disconnect flushes: a clean exit loses nothing.  Then its
 * context leaves its export. */
static int tovrick_finalize(nbdkit_next *next, void *handle)
{
    struct client *c = handle;
    int err = flush_cache();
    (void)next;
    if (all_exports && c->next)
        leave_live(c);
    return err ? failed(err, "writing back at disconnect") : 0;
}

/* The export of a prepared connection. */
static struct export *export_of(void *handle)
{
    return ((struct client *)handle)->e;
}

/* ---- What the client sees ---- */

static int64_t tovrick_get_size(nbdkit_next *next, void *handle)
{
    const struct export *e = export_of(handle);
    (void)next;
    return e->size;
}

static int tovrick_can_flush(nbdkit_next *next, void *handle)
{
    (void)next;
    (void)handle;
    return 1; /* flush is how a client makes cached writes durable */
}

static int tovrick_can_fua(nbdkit_next *next, void *handle)
{
    (void)next;
    (void)handle;
    return NBDKIT_FUA_NATIVE; /* durable before the reply, as a flush makes writes */
}

static int tovrick_can_zero(nbdkit_next *next, void *handle)
{
    (void)next;
    (void)handle;
    /* whole blocks go to the plugin's zero, partial ones through the cache */
    return NBDKIT_ZERO_NATIVE;
}

/* Fast only when the plugin zeroes fast: the whole blocks go to it. */
static int tovrick_can_fast_zero(nbdkit_next *next, void *handle)
{
    (void)handle;
    return next->can_fast_zero(next);
}

/* Block status when the plugin has it, corrected for the cache (tovrick_extents). */
static int tovrick_can_extents(nbdkit_next *next, void *handle)
{
    const struct export *e = export_of(handle);
    (void)next;
    return e->can_extents;
}

/* Every connection sees the one cache, so a flush on one covers all. */
static int tovrick_can_multi_conn(nbdkit_next *next, void *handle)
{
    (void)next;
    (void)handle;
    return 1;
}

static int tovrick_can_cache(nbdkit_next *next, void *handle)
{
    (void)next;
    (void)handle;
    return NBDKIT_CACHE_EMULATE; /* a prefetch is a read that fills the cache */
}

static int tovrick_pread(nbdkit_next *next, void *handle, void *buf, uint32_t count,
                         uint64_t offset, uint32_t flags, int *err)
{
    (void)next;
    (void)flags;
    if ((*err = bcache_read(cache, buf, count, export_base(export_of(handle)) + offset)) != 0)
        return failed(*err, "read");
    return 0;
}

/* Writethrough puts every write in the plugin before the reply; FUA also
 * flushes the plugin (with a cache file in writeback mode, the file). */
static unsigned write_flags(uint32_t flags)
{
    unsigned through = writethrough ? BCACHE_WRITE_THROUGH : 0;
    return flags & NBDKIT_FLAG_FUA ? BCACHE_FUA | through : through;
}

static int tovrick_pwrite(nbdkit_next *next, void *handle, const void *buf, uint32_t count,
                          uint64_t offset, uint32_t flags, int *err)
{
    (void)next;
    if ((*err = bcache_write(cache, buf, count, export_base(export_of(handle)) + offset,
                             write_flags(flags))) != 0)
        return failed(*err, "write");
    return 0;
}

static int tovrick_zero(nbdkit_next *next, void *handle, uint32_t count, uint64_t offset,
                        uint32_t flags, int *err)
{
    unsigned zflags = write_flags(flags) |
                      (flags & NBDKIT_FLAG_MAY_TRIM ? BCACHE_ZERO_MAY_TRIM : 0) |
                      (flags & NBDKIT_FLAG_FAST_ZERO ? BCACHE_ZERO_FAST : 0);
    (void)next;
    if ((*err = bcache_zero(cache, count, export_base(export_of(handle)) + offset, zflags)) != 0)
        return *err == ENOTSUP && (flags & NBDKIT_FLAG_FAST_ZERO) ? -1 : failed(*err, "zero");
    return 0;
}

static int tovrick_flush(nbdkit_next *next, void *handle, uint32_t flags, int *err)
{
    (void)next;
    (void)handle;
    (void)flags;
    if ((*err = flush_cache()) != 0)
        return failed(*err, "flush");
    return 0;
}

/*
 * Trim: the plugin trims the whole blocks of the range, then they leave
 * the cache, dirty or not (their contents are the plugin's business now).
 * In that order, so that no read can fill a block from the plugin's old
 * bytes after it left the cache and keep it, clean, over a trimmed range.
 * A failed trim leaves the cache as it was.  Partial blocks at the ends
 * keep their data: trim is only a hint.  An FUA trim is durable before the
 * reply: the plugin trims with FUA when it has FUA, else it is flushed
 * after the trim.
 */
static int tovrick_trim(nbdkit_next *next, void *handle, uint32_t count, uint64_t offset,
                        uint32_t flags, int *err)
{
    struct export *e = export_of(handle);
    uint64_t first = (offset + block_size - 1) / block_size, end = (offset + count) / block_size;
    int fua = (flags & NBDKIT_FLAG_FUA) != 0, plugin_fua = fua && e->can_fua > NBDKIT_FUA_NONE;
    int r;
    (void)next;
    if (first >= end)
        return 0;
    if (e->can_trim) {
        struct client *lent;
        nbdkit_next *ctx = plugin_enter(e, &lent); /* this client is live */
        count_call(e, CALL_TRIM, (end - first) * block_size);
        r = ctx->trim(ctx, (uint32_t)((end - first) * block_size), first * block_size,
                      plugin_fua ? NBDKIT_FLAG_FUA : 0, err);
        plugin_leave(e, lent);
        if (r == -1)
            return failed(*err, "trim");
        if (fua && !plugin_fua && (*err = flush_export(e)) != 0)
            return failed(*err, "trim");
    }
    bcache_discard(cache, export_base(e) / block_size + first, end - first);
    return 0;
}

/* ---- Block status: the plugin's extents, corrected for the cache ---- */

/*
 * A block the cache holds dirty is not in the plugin yet, so wherever the
 * plugin answers "hole" or "zero" over one, the client is told "data": a
 * client that skips holes (qemu-img convert, nbdcopy) must read it.
 * Everything else is the plugin's answer: a clean block holds the plugin's
 * bytes, and a block the cache zeroed went through the plugin's zero.
 *
 * The dirty blocks are looked for only inside the plugin's holes and
 * zeroes, a few queries of the cache each (bcache_dirty_in), within a
 * budget of lookups; past the budget, or past DIRTY_SPANS runs of dirty
 * blocks, the answer stops short, as NBD allows, and the client asks again
 * from there.
 */
#define DIRTY_SPANS 32

struct dirty_spans {
    uint64_t base; /* the cache's block number of the export's block 0 */
    uint64_t first[DIRTY_SPANS], end[DIRTY_SPANS]; /* runs of the export's dirty blocks,
                                                    * ascending */
    uint32_t n;
    uint64_t known_end; /* byte offset: the answer covers no further */
    uint64_t spent, budget; /* block lookups (a walk counts the cache's blocks) */
};

static int any_dirty(struct dirty_spans *d, uint64_t first, uint64_t count)
{
    uint64_t buffers = (uint64_t)geometry.num_sets * geometry.num_ways;
    d->spent += count < buffers ? count : buffers;
    return bcache_dirty_in(cache, d->base + first, count);
}

/* The first dirty block of first .. end - 1, or end when there is none:
 * halves a range longer than the cache, keeping the half that holds one,
 * then looks the blocks up one by one.  A block written back meanwhile
 * may make it return the end of a half, every block before which it found
 * clean. */
static uint64_t first_dirty(struct dirty_spans *d, uint64_t first, uint64_t end)
{
    uint64_t buffers = (uint64_t)geometry.num_sets * geometry.num_ways;
    if (!any_dirty(d, first, end - first))
        return end;
    while (end - first > buffers) {
        uint64_t half = (end - first) / 2;
        if (any_dirty(d, first, half))
            end = first + half;
        else
            first += half;
    }
    while (first < end && !any_dirty(d, first, 1))
        first++;
    return first;
}

/* Notes the runs of dirty blocks among those of bytes start .. end - 1 (a
 * hole or zero extent of the plugin); stops the answer short where the
 * budget or the room for runs ends. */
static void find_dirty_spans(struct dirty_spans *d, uint64_t start, uint64_t end)
{
    uint64_t block = start / block_size, last = (end + block_size - 1) / block_size;
    while (block < last) {
        uint64_t run;
        if (d->spent > d->budget || d->n == DIRTY_SPANS) {
            d->known_end = block * block_size > start ? block * block_size : start;
            return;
        }
        block = first_dirty(d, block, last);
        for (run = block; run < last && any_dirty(d, run, 1); run++)
            continue;
        if (run > block) {
            d->first[d->n] = block;
            d->end[d->n++] = run;
        }
        block = run;
    }
}

/* The plugin's extents of an export from offset on, in a list of their
 * own; NULL with *err set when it fails. */
static struct nbdkit_extents *plugin_extents(struct export *e, uint32_t count, uint64_t offset,
                                             uint32_t flags, int *err)
{
    struct nbdkit_extents *found = nbdkit_extents_new(offset, (uint64_t)e->size);
    struct client *lent;
    nbdkit_next *ctx;
    int r;
    if (!found) {
        *err = errno;
        return NULL;
    }
    ctx = plugin_enter(e, &lent); /* the asking client is live */
    count_call(e, CALL_EXTENTS, 0);
    r = ctx->extents(ctx, count, offset, flags, found, err);
    plugin_leave(e, lent);
    if (r == -1) {
        nbdkit_extents_free(found);
        return NULL;
    }
    return found;
}

/* Adds the plugin's extents up to d->known_end, data over every dirty run. */
static int add_corrected(struct nbdkit_extents *out, const struct nbdkit_extents *found,
                         const struct dirty_spans *d)
{
    size_t k;
    uint32_t s = 0;
    for (k = 0; k < nbdkit_extents_count(found); k++) {
        struct nbdkit_extent e = nbdkit_get_extent(found, k);
        uint64_t at = e.offset, end = e.offset + e.length < d->known_end ? e.offset + e.length
                                                                          : d->known_end;
        while (at < end) {
            uint64_t to = end;
            uint32_t type = e.type;
            while (s < d->n && d->end[s] * block_size <= at)
                s++;
            if (s < d->n && d->first[s] * block_size <= at) {
                type = 0;
                to = d->end[s] * block_size < end ? d->end[s] * block_size : end;
            } else if (s < d->n && d->first[s] * block_size < end) {
                to = d->first[s] * block_size;
            }
            if (nbdkit_add_extent(out, at, to - at, type) == -1)
                return -1;
            at = to;
        }
    }
    return 0;
}

/*
 * 1. Before asking the plugin, note how many write-backs have completed
 *    and whether any block is dirty: with none, the plugin's answer holds.
 * 2. Ask the plugin.
 * 3. Find the dirty runs in its holes and zeroes.
 * 4. A write-back that completed meanwhile may have cleaned a block after
 *    the plugin answered "hole" for it and before step 3 looked: then ask
 *    the plugin again, which now holds every block step 3 found clean.
 * 5. Answer the plugin's extents, data over the dirty runs.
 */
static int tovrick_extents(nbdkit_next *next, void *handle, uint32_t count, uint64_t offset,
                           uint32_t flags, struct nbdkit_extents *extents, int *err)
{
    struct export *e = export_of(handle);
    struct dirty_spans d = {.base = export_base(e) / block_size, .n = 0};
    struct nbdkit_extents *found;
    bcache_stats before, after;
    uint32_t dirty;
    size_t k;
    int r;
    (void)next;
    bcache_get_stats(cache, &before); /* 1. */
    dirty = bcache_num_dirty(cache);
    if (!(found = plugin_extents(e, count, offset, flags, err))) /* 2. */
        return -1;
    d.known_end = UINT64_MAX;
    if (dirty > 0 && nbdkit_extents_count(found) > 0) {
        struct nbdkit_extent last = nbdkit_get_extent(found, nbdkit_extents_count(found) - 1);
        d.known_end = last.offset + last.length; /* step 3 looks no further */
        d.budget = 8 * (uint64_t)geometry.num_sets * geometry.num_ways + 1024;
        for (k = 0; k < nbdkit_extents_count(found); k++) { /* 3. */
            struct nbdkit_extent e = nbdkit_get_extent(found, k);
            if (e.offset >= d.known_end) /* stopped short before it */
                break;
            if (e.type != 0)
                find_dirty_spans(&d, e.offset, e.offset + e.length);
        }
        bcache_get_stats(cache, &after);
        if (after.writebacks != before.writebacks) { /* 4. */
            nbdkit_extents_free(found);
            if (!(found = plugin_extents(e, count, offset, flags, err)))
                return -1;
        }
    }
    r = add_corrected(extents, found, &d); /* 5. */
    if (r == -1)
        *err = errno;
    nbdkit_extents_free(found);
    return r;
}

static struct nbdkit_filter filter = {
    .name = "tovrick",
    .longname = "nbdkit tovrick filter",
    .description = "A fixed-memory write-back block cache indexed by libtovrick",
    .config = tovrick_config,
    .config_complete = tovrick_config_complete,
    .config_help = tovrick_config_help,
    .thread_model = tovrick_thread_model,
    .get_ready = tovrick_get_ready,
    .after_fork = tovrick_after_fork,
    .cleanup = tovrick_cleanup,
    .unload = tovrick_unload,
    .list_exports = tovrick_list_exports,
    .default_export = tovrick_default_export,
    .open = tovrick_open,
    .close = tovrick_close,
    .prepare = tovrick_prepare,
    .finalize = tovrick_finalize,
    .get_size = tovrick_get_size,
    .can_flush = tovrick_can_flush,
    .can_fua = tovrick_can_fua,
    .can_zero = tovrick_can_zero,
    .can_fast_zero = tovrick_can_fast_zero,
    .can_extents = tovrick_can_extents,
    .can_multi_conn = tovrick_can_multi_conn,
    .can_cache = tovrick_can_cache,
    .extents = tovrick_extents,
    .pread = tovrick_pread,
    .pwrite = tovrick_pwrite,
    .zero = tovrick_zero,
    .flush = tovrick_flush,
    .trim = tovrick_trim,
};

NBDKIT_REGISTER_FILTER(filter)
