// SPDX-License-Identifier: MIT
// bench - libtovrick against the alternatives a program would use, on the
// same pre-generated operation streams.
//
// For each workload and geometry the stream is generated once; each round
// runs it through every implementation in turn (the order rotates from
// round to round), so all implementations see the same machine state, and
// the median of the rounds is reported beside its ratio to libtovrick
// with the default mapping.
//
//   bench [--rounds N] [--ops N] [--quick] [--only TEXT]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench.h"
#include "tovrick.h"

namespace bench {
namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The processor, as the kernel names it, with its family and model numbers
// (virtual machines often report a generic name).
std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line, name = "unknown CPU", family, model;
    auto value = [](const std::string &l) { return l.substr(l.find(':') + 2); };
    while (std::getline(in, line) && line.find("flags") != 0) {
        if (line.find("model name") == 0)
            name = value(line);
        else if (line.find("cpu family") == 0)
            family = value(line);
        else if (line.find("model\t") == 0)
            model = value(line);
    }
    if (!family.empty())
        name += ", family " + family + " model " + model;
    return name;
}

struct Result {
    std::vector<double> ns;
    double hit_ratio = -1;
    bool supported = true;
};

std::vector<Factory> implementations()
{
    std::vector<Factory> f;
    add_tovrick_impls(f);
    add_std_lru_impls(f);
    add_sqlite_impls(f);
    add_flat_impls(f);
    return f;
}

// Fresh implementations of one geometry, full of the keys [0, capacity).
Impls fresh_impls(const std::vector<Factory> &factories, const Workload &w, const Geometry &g)
{
    Impls impls;
    const size_t capacity = size_t{g.sets} * g.ways;
    for (Factory f : factories) {
        auto impl = f(g.sets, g.ways);
        if (impl->drain_variant() && !w.drains)
            continue;
        for (Key k = 0; k < capacity * 4; ++k)
            impl->access(k % capacity, false);
        impls.push_back(std::move(impl));
    }
    return impls;
}

void print_table(const Workload &w, const Geometry &g, const std::string &cpu, const Impls &impls,
                 const std::vector<Result> &results)
{
    std::printf("%s, %u sets x %u ways [%s]:\n", w.name, g.sets, g.ways, cpu.c_str());
    const double base = median(results[0].ns);
    for (size_t i = 0; i < impls.size(); ++i) {
        if (!results[i].supported) {
            std::printf("  %-40s %10s\n", impls[i]->name(), "n/a");
            continue;
        }
        const double m = median(results[i].ns);
        std::printf("  %-40s %8.1f ns  %5.2fx", impls[i]->name(), m, m / base);
        if (results[i].hit_ratio >= 0)
            std::printf("  hit ratio %.3f", results[i].hit_ratio);
        std::printf("\n");
    }
    std::printf("\n");
}

void run_workload(const Workload &w, const Geometry &g, const std::vector<Factory> &factories,
                  int rounds, size_t ops, const std::string &cpu)
{
    Impls impls = fresh_impls(factories, w, g);
    std::mt19937_64 rng(g.sets * 31 + std::hash<std::string>()(w.name));
    const Stream s = w.build(g, impls, ops, rounds, rng);
    std::vector<Result> results(impls.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t j = 0; j < impls.size(); ++j) {
            const size_t i = (j + size_t(r)) % impls.size();
            uint64_t hits = 0;
            const double ns = w.run(*impls[i], s, r, hits);
            if (ns < 0)
                results[i].supported = false;
            results[i].ns.push_back(ns);
            if (w.reports_hit_ratio && r == 0) // later rounds replay what is cached
                results[i].hit_ratio = double(hits) / double(s.keys.size());
        }
    }
    print_table(w, g, cpu, impls, results);
}

void print_memory(const std::vector<Factory> &factories)
{
    std::printf("memory per entry, 16384 sets x 4 ways (8-byte ids, 32-byte tag records):\n");
    for (Factory f : factories) {
        auto impl = f(16384, 4);
        if (impl->bytes_per_entry() > 0 && !impl->drain_variant())
            std::printf("  %-40s %8.1f bytes\n", impl->name(), impl->bytes_per_entry());
    }
}

} // namespace
} // namespace bench

int main(int argc, char **argv)
{
    using namespace bench;
    int rounds = 7;
    size_t ops = 200000;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--ops" && i + 1 < argc)
            ops = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--quick")
            rounds = 3, ops = 50000;
        else {
            std::fprintf(stderr, "usage: bench [--rounds N] [--ops N] [--quick] [--only TEXT]\n");
            return 2;
        }
    }
    const std::vector<Factory> factories = implementations();
    const std::string cpu = cpu_model();
    std::printf("libtovrick %s benchmark: median of %d rounds, %zu operations a stream\n", tovrick_version_str,
                rounds, ops);
    std::printf("CPU: %s\n\n", cpu.c_str());
    for (const Workload &w : workloads()) {
        if (!only.empty() && std::string(w.name).find(only) == std::string::npos)
            continue;
        for (const Geometry &g : w.geometries)
            run_workload(w, g, factories, rounds, ops, cpu);
    }
    if (only.empty())
        print_memory(factories);
    return 0;
}
