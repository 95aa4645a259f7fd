// SPDX-License-Identifier: Apache-2.0
// The local register copy: block cache lookups (multi-station) must cost
// the same whatever the cache holds; image reads (single-station) cost one
// array access per word.
#include "fixture.h"
#include "summary.h"

#include <map>

namespace {

using namespace tarvik::bench;

constexpr int kCacheSizes[] = {100, 1000, 10000, 100000, 1000000};
constexpr int kReadWords = 10;  // words per GetRegisterData call on the cache path
// Lookups cycle through a fixed list of random existing keys: a short list
// stays in the processor caches and shows the instruction cost alone, a long
// one also pays for the memory that a large cache spreads over.
constexpr int kHotKeys = 4096;
constexpr int kKeys = 1 << 18;

struct Key {
    int station, area, word;
};

// Entry i of the cache: words fastest, then areas, then stations 1, 2, ...
Key keyOf(int i) { return {1 + i / (4 * tarvik::kAreaWords), (i / tarvik::kAreaWords) % 4, i % tarvik::kAreaWords}; }

// A driver whose block cache holds `entries` entries, with random keys of
// entries that exist and random 10-word reads that stay inside them.
struct CacheFixture {
    Driver d{1};
    std::vector<Key> keys;
    std::vector<std::pair<Key, QString>> reads;

    explicit CacheFixture(int entries) {
        for (int i = 0; i < entries; ++i) {
            const Key k = keyOf(i);
            tarvik::findOrAddCacheEntry(*d, k.station, k.area, k.word);
        }
        std::mt19937 rng(11);
        for (int i = 0; i < kKeys; ++i) keys.push_back(keyOf(int(rng() % unsigned(entries))));
        for (int i = 0; i < kKeys; ++i) {
            Key k = keyOf(int(rng() % unsigned(entries - kReadWords)));
            k.word = std::min(k.word, tarvik::kAreaWords - kReadWords);
            reads.emplace_back(k, addressText(4 + k.area, k.word, 0));
        }
    }
};

// Kept across the repeated calls that Google Benchmark makes of one
// benchmark: the million-entry cache takes a while to fill.
CacheFixture &cacheOf(int entries) {
    static std::map<int, std::unique_ptr<CacheFixture>> made;
    auto &slot = made[entries];
    if (!slot) slot = std::make_unique<CacheFixture>(entries);
    return *slot;
}

void lookups(benchmark::State &state, size_t keys) {
    CacheFixture &f = cacheOf(int(state.range(0)));
    const size_t before = f.d.t->blockCache.size();
    size_t i = 0;
    for (auto _ : state) {
        const Key &k = f.keys[i++ % keys];
        benchmark::DoNotOptimize(tarvik::findOrAddCacheEntry(*f.d, k.station, k.area, k.word));
    }
    if (size_t(f.d.t->blockCache.size()) != before) state.SkipWithError("a lookup added an entry");
}
void BM_FindOrAddCacheEntry_Hot(benchmark::State &state) { lookups(state, kHotKeys); }
void BM_FindOrAddCacheEntry(benchmark::State &state) { lookups(state, kKeys); }

void BM_GetRegisterData_Cache(benchmark::State &state) {
    CacheFixture &f = cacheOf(int(state.range(0)));
    QByteArray out;
    size_t i = 0;
    for (auto _ : state) {
        const auto &[k, text] = f.reads[i++ % kKeys];
        benchmark::DoNotOptimize(tarvik::getRegisterData(*f.d, 4 + k.area, &text, k.station, &out, kReadWords));
    }
    state.counters["entries"] = double(f.d.t->blockCache.size());
    state.SetItemsProcessed(state.iterations() * kReadWords);
}

void BM_GetRegisterData_Image(benchmark::State &state) {
    const int words = int(state.range(0));
    Driver d(0);
    for (int w = 0; w < tarvik::kAreaWords; ++w) d.t->image.area[0][w] = uint16_t(w * 7);
    const QString text = QStringLiteral("100");
    QByteArray out;
    for (auto _ : state) benchmark::DoNotOptimize(tarvik::getRegisterData(*d, 4, &text, 1, &out, words));
    state.SetItemsProcessed(state.iterations() * words);
    state.SetBytesProcessed(state.iterations() * words * 2);
}

void cacheSizes(benchmark::internal::Benchmark *b) {
    for (int n : kCacheSizes) b->Arg(n);
}
BENCHMARK(BM_FindOrAddCacheEntry_Hot)->Apply(cacheSizes);
BENCHMARK(BM_FindOrAddCacheEntry)->Apply(cacheSizes);
BENCHMARK(BM_GetRegisterData_Cache)->Apply(cacheSizes);
BENCHMARK(BM_GetRegisterData_Image)->RangeMultiplier(10)->Range(1, 10000);

void summarise(const Results &r) {
    const std::pair<const char *, const char *> cacheRows[] = {
        {"BM_FindOrAddCacheEntry_Hot", "findOrAddCacheEntry, 4096 hot keys"},
        {"BM_FindOrAddCacheEntry", "findOrAddCacheEntry, 262144 keys"},
        {"BM_GetRegisterData_Cache", "getRegisterData cache, 10 words"}};
    for (const auto &[name, label] : cacheRows) {
        const double base = r.ns(std::string(name) + "/" + std::to_string(kCacheSizes[0]));
        for (int n : kCacheSizes) {
            const double ns = r.ns(std::string(name) + "/" + std::to_string(n));
            row(label,
                std::to_string(n) + " entries", ns, n == kCacheSizes[0] ? "-" : times(ns / base) + " vs 100");
        }
    }
    for (int words = 1; words <= 10000; words *= 10) {
        const double ns = r.ns("BM_GetRegisterData_Image/" + std::to_string(words));
        row("getRegisterData image", std::to_string(words) + " words", ns, format("%.2f ns/word", ns / words));
    }
}

}  // namespace

int main(int argc, char **argv) { return runAll(argc, argv, summarise); }
