// SPDX-License-Identifier: Apache-2.0
// Rebuilding the cyclic read list from the host's variables: grouping,
// sorting and merging should grow as n log n with the number of variables.
#include "fixture.h"
#include "summary.h"

#include <cmath>
#include <map>

namespace {

using namespace tarvik::bench;

constexpr int kSizes[] = {1000, 10000, 100000};

// Built once per size and shared by both modes.
const HostVars &varsOf(int n, int stations) {
    static std::map<std::pair<int, int>, std::unique_ptr<HostVars>> made;
    auto &slot = made[{n, stations}];
    if (!slot) slot = std::make_unique<HostVars>(n, stations);
    return *slot;
}

void rebuild(benchmark::State &state, int multiStation, int stations) {
    const int n = int(state.range(0));
    const HostVars &vars = varsOf(n, stations);
    Driver d(multiStation);
    for (auto _ : state) benchmark::DoNotOptimize(tarvik::reCreatReadVarList(*d, &vars.list));
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["blocks"] = double(d.t->cyclicReadList.size());
}

// One station, bit and word variables of all four areas.
void BM_ReCreatReadVarList_Single(benchmark::State &state) { rebuild(state, 0, 1); }
// Eight stations and eight register types: up to 64 groups.
void BM_ReCreatReadVarList_Multi(benchmark::State &state) { rebuild(state, 1, 8); }

BENCHMARK(BM_ReCreatReadVarList_Single)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_ReCreatReadVarList_Multi)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])
    ->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oNLogN);

// Growth from the size ten times smaller, beside what n log n predicts.
void summarise(const Results &r) {
    for (const char *mode : {"Single", "Multi"}) {
        const std::string base = std::string("BM_ReCreatReadVarList_") + mode + "/";
        for (size_t i = 0; i < std::size(kSizes); ++i) {
            const int n = kSizes[i];
            const double ns = r.ns(base + std::to_string(n));
            std::string ratio = "-";
            if (i > 0) {
                const int m = kSizes[i - 1];
                const double nlogn = (n * std::log(double(n))) / (m * std::log(double(m)));
                ratio = times(ns / r.ns(base + std::to_string(m))) + " vs " + std::to_string(m) +
                        " (n log n: " + times(nlogn) + ")";
            }
            row(std::string("reCreatReadVarList ") + (mode[0] == 'S' ? "single-station" : "multi-station"),
                std::to_string(n) + " vars", ns, ratio);
        }
    }
}

}  // namespace

int main(int argc, char **argv) { return runAll(argc, argv, summarise); }
