/* SPDX-License-Identifier: MIT */
/*
 * create.c - the index's callbacks, the configuration, creation and
 * destruction, and the statistics.
 *
 * Memory, all obtained at creation:
 *
 *   index     libtovrick's one block: num_sets * num_ways tags, each tag the
 *             head of a struct buffer; the block number is the id.  The
 *             index lays its tags out set after set, so set s owns tags
 *             s * num_ways .. (s + 1) * num_ways - 1.
 *   memory    num_sets * num_ways buffers of block_size bytes, one per tag,
 *             never moved: buffer k's data is memory + k * block_size.  A
 *             cache in a file has none: buffer k's bytes are its slot's
 *             (cachefile.c), and what RAM holds per block is its tag
 *             record, its pointer in `dirty`, and in the file's `changed`
 *             8 bytes and `versions` 4.
 *   dirty     num_sets * num_ways buffer pointers: a flush sweep's or a
 *             background round's list of dirty buffers, sorted by block
 *             number (and a zero's or a large discard's cached buffers).
 *   staging   max_run blocks (BCACHE_FLUSH_RUN_BYTES, fewer when the cache
 *             is smaller; none when a run is one block, in RAM): a sweep
 *             without a pool copies a run of consecutive blocks here to
 *             write it with one call.
 *   pool      writeback_jobs areas of max_run blocks: each write-back
 *             thread's staging area.
 *   slots     SLOTS areas of max_fill blocks (FILE_SLOTS in a file): a
 *             request's run of fills (or of write-backs to make room) that
 *             the client's buffer cannot hold lands here; without a free
 *             slot the run is one block (in a file, the request waits for
 *             one).
 *   zeroes    max_run zeroed blocks: zeroing without zero_blocks.
 *   transients  num_sets counters of transient buffers (internal.h).
 *   region_end  one end of store per region (config.regions, one without
 *             them): where readahead stops.
 *
 * Nothing allocates after creation, so no request, flush or discard can
 * fail for lack of memory.
 */
#define _POSIX_C_SOURCE 200809L

#include "internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- The index's callbacks ---- */

/*
 * The set index: the index masks the hash's low bits.  For a cache of 2^n
 * sets the hash is the block number XOR a mix of its bits from n up, so
 * each aligned window of 2^n consecutive blocks meets every set exactly
 * once (the mix is the same for the whole window), while the mix, which
 * differs from window to window, spreads strided patterns over all sets.
 * One function per n, since the index hands its hash nothing but the id.
 */
static uint64_t mix(uint64_t z) /* the finalizer of splitmix64 */
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

#define SPREAD(n)                                                                  \
    static uint32_t spread_##n(const void *id)                                     \
    {                                                                              \
        uint64_t block;                                                            \
        memcpy(&block, id, sizeof block);                                          \
        return (uint32_t)(block ^ mix((block >> (n)) + 1));                        \
    }
SPREAD(0) SPREAD(1) SPREAD(2) SPREAD(3) SPREAD(4) SPREAD(5) SPREAD(6) SPREAD(7) SPREAD(8)
SPREAD(9) SPREAD(10) SPREAD(11) SPREAD(12) SPREAD(13) SPREAD(14) SPREAD(15) SPREAD(16)

static const tovrick_hash_fn spread_for_sets[17] = {
    spread_0, spread_1, spread_2, spread_3, spread_4, spread_5, spread_6, spread_7, spread_8,
    spread_9, spread_10, spread_11, spread_12, spread_13, spread_14, spread_15, spread_16};

static uint32_t log2_of(uint32_t power_of_two)
{
    uint32_t n = 0;
    while ((1u << n) < power_of_two)
        n++;
    return n;
}

static int cmp_block(const void *stored, const void *id)
{
    return memcmp(stored, id, sizeof(uint64_t));
}

static const void *block_id(const tovrick_cache *index, const tovrick_tag *tag)
{
    (void)index;
    return &((const struct buffer *)(const void *)tag)->number;
}

/* ---- Configuration ---- */

/* The first fault of a configuration; in_ram: the buffers' bytes are in RAM. */
static const char *config_error(const bcache_config *config, int in_ram)
{
    uint64_t buffers = (uint64_t)config->num_sets * config->num_ways;
    if (config->block_size == 0)
        return "the block size must be at least 1 byte";
    if (config->num_sets == 0 || config->num_sets > 65536 ||
        (config->num_sets & (config->num_sets - 1)))
        return "the number of sets must be a power of two from 1 to 65536";
    if (config->num_ways == 0 || config->num_ways > config->num_sets)
        return "the number of ways must be from 1 to the number of sets";
    if (buffers > (1u << 24))
        return "the cache may hold at most 16777216 buffers";
    if (in_ram && buffers * config->block_size > (uint64_t)SIZE_MAX / 2)
        return "the buffers would not fit in this address space";
    if (config->policy != BCACHE_LRU && config->policy != BCACHE_MRU)
        return "the policy must be BCACHE_LRU or BCACHE_MRU";
    if (config->mapping != BCACHE_CALLER_MAPPING && config->mapping != BCACHE_DEFAULT_MAPPING)
        return "the mapping must be BCACHE_CALLER_MAPPING or BCACHE_DEFAULT_MAPPING";
    if (config->writeback_jobs > BCACHE_WRITEBACK_JOBS_MAX)
        return "the write-back jobs must be at most 64";
    if (config->regions > BCACHE_REGIONS_MAX || (config->regions & (config->regions - 1)))
        return "the number of regions must be 0 or a power of two up to 4096";
    if (config->regions > 1 && (config->block_size & (config->block_size - 1)))
        return "regions need a block size that is a power of two";
    return NULL;
}

const char *bcache_config_error(const bcache_config *config)
{
    return config_error(config, 1);
}

/* The longest run one backend call moves: BCACHE_FLUSH_RUN_BYTES, no more
 * blocks than the cache holds, at least one block. */
static uint32_t run_blocks(const bcache_config *config)
{
    uint32_t total = config->num_sets * config->num_ways;
    uint32_t max = BCACHE_FLUSH_RUN_BYTES / config->block_size;
    return max == 0 ? 1 : max < total ? max : total;
}

/* ---- Creation and destruction ---- */

static int init_conds(bcache *c)
{
    pthread_cond_t *conds[] = {&c->idle, &c->wake, &c->work, &c->done, &c->swept};
    size_t k, n = sizeof conds / sizeof conds[0];
    for (k = 0; k < n; k++) {
        if (pthread_cond_init(conds[k], NULL) != 0) {
            while (k-- > 0)
                pthread_cond_destroy(conds[k]);
            return ENOMEM;
        }
    }
    return 0;
}

static void destroy_locks(bcache *c)
{
    pthread_cond_destroy(&c->swept);
    pthread_cond_destroy(&c->done);
    pthread_cond_destroy(&c->work);
    pthread_cond_destroy(&c->wake);
    pthread_cond_destroy(&c->idle);
    pthread_mutex_destroy(&c->flush_mutex);
    pthread_mutex_destroy(&c->mutex);
}

static int init_locks(bcache *c)
{
    if (bcache_init_mutex(&c->mutex) != 0)
        return ENOMEM;
    if (bcache_init_mutex(&c->flush_mutex) != 0) {
        pthread_mutex_destroy(&c->mutex);
        return ENOMEM;
    }
    if (init_conds(c) != 0) {
        pthread_mutex_destroy(&c->flush_mutex);
        pthread_mutex_destroy(&c->mutex);
        return ENOMEM;
    }
    return 0;
}

/* The index and every area of the memory map above.  EINVAL when the
 * index refuses the geometry, ENOMEM when memory runs out. */
static int create_parts(bcache *c, const bcache_config *config, int in_ram)
{
    size_t run_bytes = (size_t)c->max_run * config->block_size;
    uint32_t k;
    void *memory;
    c->index = tovrick_create(config->num_sets, config->num_ways, sizeof(uint64_t),
                              sizeof(struct buffer),
                              config->mapping == BCACHE_CALLER_MAPPING ? block_id : NULL,
                              spread_for_sets[log2_of(config->num_sets)], cmp_block);
    if (!c->index) /* the geometry passed bcache_config_error: the index's memory ran out */
        return ENOMEM;
    c->dirty = malloc((size_t)c->total * sizeof *c->dirty);
    if (c->max_run > 1 || !in_ram)
        c->staging = malloc(run_bytes);
    if (c->max_fill > 1 || !in_ram)
        c->slots = malloc((size_t)c->num_slots * c->max_fill * config->block_size);
    if (c->pool_size > 0)
        c->pool_staging = malloc(c->pool_size * run_bytes);
    c->zeroes = calloc(c->max_run, config->block_size);
    c->transients = calloc(config->num_sets, sizeof *c->transients);
    c->region_end = malloc(((size_t)1 << c->region_bits) * sizeof *c->region_end);
    if (!c->dirty || ((c->max_run > 1 || !in_ram) && !c->staging) ||
        ((c->max_fill > 1 || !in_ram) && !c->slots) || (c->pool_size > 0 && !c->pool_staging) ||
        !c->zeroes || !c->transients || !c->region_end)
        return ENOMEM;
    if (in_ram && posix_memalign(&memory, 4096, (size_t)c->total * config->block_size) != 0)
        return ENOMEM;
    c->memory = in_ram ? memory : NULL;
    for (k = 0; k < (1u << c->region_bits); k++)
        c->region_end[k] = bcache_region_start(c, k); /* sizes untold */
    for (k = 0; k < c->total; k++) {
        bcache_buffer_at(c, k)->data = in_ram ? c->memory + (size_t)k * config->block_size : NULL;
        BCACHE_CHECK(bcache_buffer_at(c, k)->hdr.set == k / config->num_ways);
    }
    return init_locks(c);
}

static void free_parts(bcache *c)
{
    bcache_file_close(c);
    tovrick_destroy(c->index);
    free(c->dirty);
    free(c->staging);
    free(c->slots);
    free(c->pool_staging);
    free(c->zeroes);
    free(c->transients);
    free(c->region_end);
    free(c->memory);
    free(c);
}

/* A cache in RAM (file NULL) or in a file. */
static bcache *create(const bcache_config *config, const bcache_backend *backend,
                      const bcache_file *file, bcache_file_report *report, int *err)
{
    bcache *c;
    if (config_error(config, !file) || !backend->read_blocks || !backend->write_blocks) {
        *err = EINVAL;
        return NULL;
    }
    c = calloc(1, sizeof *c);
    if (!c) {
        *err = ENOMEM;
        return NULL;
    }
    c->backend = *backend;
    c->block_size = config->block_size;
    c->total = config->num_sets * config->num_ways;
    c->max_run = run_blocks(config);
    c->max_fill = c->max_run < FILL_RUN_MAX ? c->max_run : FILL_RUN_MAX;
    c->take_flags = config->policy == BCACHE_LRU ? TOVRICK_TAKE_LRU : 0;
    c->cutoff = bcache_scan_cutoff(config);
    c->readahead_max = config->readahead_max;
    c->pool_size = config->writeback_jobs;
    c->region_bits = config->regions > 1 ? log2_of(config->regions) : 0;
    c->num_slots = file ? FILE_SLOTS : SLOTS;
    c->native_fua = backend->write_blocks_fua != NULL;
    if (config->dirty_high > 0 && config->dirty_high < 100) {
        c->high_water = (uint32_t)((uint64_t)c->total * config->dirty_high / 100);
        c->low_water = c->high_water > c->total / 8 ? c->high_water - c->total / 8 : 0;
    }
    if ((*err = create_parts(c, config, !file)) != 0) {
        free_parts(c);
        return NULL;
    }
    if (file && (*err = bcache_file_open(c, config, file, report)) != 0) {
        destroy_locks(c);
        free_parts(c);
        return NULL;
    }
    return c;
}

bcache *bcache_create(const bcache_config *config, const bcache_backend *backend, int *err)
{
    return create(config, backend, NULL, NULL, err);
}

bcache *bcache_create_on_file(const bcache_config *config, const bcache_backend *backend,
                              const bcache_file *file, bcache_file_report *report, int *err)
{
    memset(report, 0, sizeof *report);
    if (config_error(config, 0)) {
        snprintf(report->refused, sizeof report->refused, "%s", config_error(config, 0));
        *err = EINVAL;
        return NULL;
    }
    return create(config, backend, file, report, err);
}

void bcache_destroy(bcache *c)
{
    if (!c)
        return;
    bcache_stop_writeback(c);
    bcache_stop_pool(c);
    bcache_file_close(c);
    destroy_locks(c);
    free_parts(c);
}

/* ---- Queries ---- */

void bcache_set_size(bcache *c, uint64_t bytes)
{
    bcache_set_region_size(c, 0, bytes);
}

void bcache_set_region_size(bcache *c, uint32_t region, uint64_t bytes)
{
    uint64_t start, span, blocks = bytes / c->block_size + (bytes % c->block_size != 0);
    if (region >> c->region_bits != 0)
        return;
    start = bcache_region_start(c, region);
    span = c->region_bits ? (UINT64_C(1) << (64 - c->region_bits)) / c->block_size : UINT64_MAX;
    bcache_lock(c);
    c->region_end[region] = start + (blocks < span ? blocks : span);
    bcache_unlock(c);
}

void bcache_set_fua(bcache *c, int native)
{
    bcache_lock(c);
    c->native_fua = native && c->backend.write_blocks_fua;
    bcache_unlock(c);
}

void bcache_get_stats(bcache *c, bcache_stats *out)
{
    bcache_lock(c);
    out->hits = c->stats.hits;
    out->misses = c->stats.misses;
    out->fills = c->stats.fills;
    out->writebacks = c->stats.writebacks;
    out->writeback_errors = c->stats.writeback_errors;
    out->waits = c->stats.waits;
    out->pinned_full = c->stats.pinned_full;
    out->bypassed = c->stats.bypassed;
    out->readahead = c->stats.readahead;
    out->read_calls = __atomic_load_n(&c->stats.read_calls, __ATOMIC_RELAXED);
    out->write_calls = __atomic_load_n(&c->stats.write_calls, __ATOMIC_RELAXED);
    out->zero_calls = __atomic_load_n(&c->stats.zero_calls, __ATOMIC_RELAXED);
    out->flush_calls = __atomic_load_n(&c->stats.flush_calls, __ATOMIC_RELAXED);
    out->file_syncs = __atomic_load_n(&c->stats.file_syncs, __ATOMIC_RELAXED);
    out->entries_written = __atomic_load_n(&c->stats.entries_written, __ATOMIC_RELAXED);
    bcache_unlock(c);
}

uint32_t bcache_num_dirty(bcache *c)
{
    uint32_t n;
    bcache_lock(c);
    n = tovrick_num_dirty(c->index);
    bcache_unlock(c);
    return n;
}
