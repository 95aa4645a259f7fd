// SPDX-License-Identifier: Apache-2.0
// The local register copy: block cache lookups (multi-station) must cost
// the same whatever the cache holds; image reads (single-station) cost one
// array access per word.
// A cached word must cost little heap. Every time is beside a floor
// measured in the same run with nothing of ours in it (a memcpy of the same
// bytes); repetitions are interleaved at random, and the summary gives
// their median and range. The instruction figures of the same goals come
// from bench/callgrind.sh.
#include "fixture.h"
#include "image/store.h"
#include "summary.h"

#include <malloc.h>

#include <cstring>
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
constexpr int kHeapWords = 1000000, kHeapStations = 16;

struct Key {
    int station, area, word;
};

// Word i of a cache of `entries` words: words fastest, then areas, then
// stations 1, 2, ... A cache smaller than an area lies at its top, so that
// its address texts are as long as a large cache's.
Key keyOf(int i, int entries) {
    const int base = std::max(0, tarvik::kAreaWords - entries);
    return {1 + i / (4 * tarvik::kAreaWords), (i / tarvik::kAreaWords) % 4, base + i % tarvik::kAreaWords};
}

// Gives words [first, first + n) of (station, area) their entries.
void addWords(tarvik::BlockCache &cache, int station, int area, int64_t first, int64_t n) {
    tarvik::CacheStore store{cache, station, area};
    for (int64_t w = first; w < first + n;) w += store.run(w, first + n - w).length;
}

// A driver whose block cache holds `entries` words, with random keys of
// words that exist and random 10-word reads that stay inside them.
struct CacheFixture {
    Driver d{1};
    std::vector<Key> keys;
    std::vector<std::pair<Key, QString>> reads;

    explicit CacheFixture(int entries) {
        for (int i = 0; i < entries; i += tarvik::kAreaWords) {
            const Key k = keyOf(i, entries);
            addWords(d.t->blockCache, k.station, k.area, k.word, std::min(entries - i, tarvik::kAreaWords));
        }
        std::mt19937 rng(11);
        for (int i = 0; i < kKeys; ++i) keys.push_back(keyOf(int(rng() % unsigned(entries)), entries));
        for (int i = 0; i < kKeys; ++i) {
            Key k = keyOf(int(rng() % unsigned(entries - kReadWords)), entries);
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
    tarvik::BlockCache &cache = f.d.t->blockCache;
    const size_t before = cache.pageCount();
    size_t i = 0;
    for (auto _ : state) {
        const Key &k = f.keys[i++ % keys];
        benchmark::DoNotOptimize(&cache.findOrAddPage(k.station, k.area, k.word / tarvik::CachePage::kWords));
    }
    if (cache.pageCount() != before) state.SkipWithError("a lookup added a page");
}
void BM_FindPage_Hot(benchmark::State &state) { lookups(state, kHotKeys); }
void BM_FindPage(benchmark::State &state) { lookups(state, kKeys); }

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

// The floor: the same bytes copied into a caller's byte array.
void BM_Copy_Words(benchmark::State &state) {
    const int words = int(state.range(0));
    std::vector<uint16_t> area(size_t(tarvik::kAreaWords), 7);
    QByteArray out(2 * words, '\0');
    size_t at = 100;
    for (auto _ : state) {
        std::memcpy(out.data(), area.data() + at, size_t(2 * words));
        at = (at + 997) % size_t(tarvik::kAreaWords - words);
        benchmark::ClobberMemory();
    }
}

size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Heap per cached word. Dense: 1,000,000 words over 16 stations, each
// station's words from 0 in area 2, as a host reading whole stations leaves
// them. Sparse: 100,000 words 64 apart, each alone on its page, over as
// many stations and areas as they need: the worst case of the pages.
void BM_CacheHeap(benchmark::State &state) {
    const bool sparse = state.range(0) != 0;
    const int words = sparse ? 100000 : kHeapWords;
    double perWord = 0;
    for (auto _ : state) {
        const size_t before = heapInUse();
        auto cache = std::make_unique<tarvik::BlockCache>();
        if (sparse) {
            for (int i = 0; i < words; ++i) addWords(*cache, 1 + i / 4096, i / 1024 % 4, int64_t(i % 1024) * 64, 1);
        } else {
            for (int s = 1; s <= kHeapStations; ++s) addWords(*cache, s, 2, 0, words / kHeapStations);
        }
        perWord = double(heapInUse() - before) / words;
        if (cache->size() != size_t(words)) state.SkipWithError("the cache lost words");
    }
    state.counters["bytes_per_word"] = perWord;
}

void cacheSizes(benchmark::internal::Benchmark *b) {
    for (int n : kCacheSizes) b->Arg(n);
}
BENCHMARK(BM_FindPage_Hot)->Apply(cacheSizes);
BENCHMARK(BM_FindPage)->Apply(cacheSizes);
BENCHMARK(BM_Copy_Words)->Arg(kReadWords);
BENCHMARK(BM_GetRegisterData_Cache)->Apply(cacheSizes);
BENCHMARK(BM_GetRegisterData_Image)->RangeMultiplier(10)->Range(1, 10000);
BENCHMARK(BM_CacheHeap)->Arg(0)->Arg(1)->Iterations(1);

std::string rangeOf(const Results &r, const std::string &name) {
    const auto [lo, hi] = r.range(name);
    return std::isnan(lo) ? std::string() : format(", range %.1f", lo) + format("..%.1f ns", hi);
}

void summariseCache(const Results &r) {
    const std::pair<const char *, const char *> cacheRows[] = {
        {"BM_FindPage_Hot", "block cache page lookup, 4096 hot keys"},
        {"BM_FindPage", "block cache page lookup, 262144 keys"},
        {"BM_GetRegisterData_Cache", "getRegisterData cache, 10 words"}};
    const std::string floor = "BM_Copy_Words/" + std::to_string(kReadWords);
    row("memcpy of 10 words into a byte array", "20 B", r.ns(floor), "floor" + rangeOf(r, floor));
    for (const auto &[name, label] : cacheRows) {
        const double base = r.ns(std::string(name) + "/" + std::to_string(kCacheSizes[0]));
        for (int n : kCacheSizes) {
            const std::string key = std::string(name) + "/" + std::to_string(n);
            const double ns = r.ns(key);
            std::string ratio = n == kCacheSizes[0] ? "-" : times(ns / base) + " vs 100";
            if (std::string(name) == "BM_GetRegisterData_Cache") ratio += ", " + times(ns / r.ns(floor)) + " vs memcpy";
            row(label, std::to_string(n) + " entries", ns, ratio + rangeOf(r, key));
        }
    }
}

void summarise(const Results &r) {
    summariseCache(r);
    for (int words = 1; words <= 10000; words *= 10) {
        const double ns = r.ns("BM_GetRegisterData_Image/" + std::to_string(words));
        row("getRegisterData image", std::to_string(words) + " words", ns, format("%.2f ns/word", ns / words));
    }
    const std::string dense = "BM_CacheHeap/0/iterations:1", sparse = "BM_CacheHeap/1/iterations:1";
    row("block cache heap, 1,000,000 words over 16 stations", "fill time", r.ns(dense),
        format("%.2f bytes per word (goal <= 4; the values alone: 2)", r.counter(dense, "bytes_per_word")));
    row("block cache heap, 100,000 words each alone on its page", "fill time", r.ns(sparse),
        format("%.1f bytes per word (worst case)", r.counter(sparse, "bytes_per_word")));
}

}  // namespace

// Repetitions interleaved at random unless the caller says otherwise.
int main(int argc, char **argv) {
    std::vector<char *> args{argv[0], const_cast<char *>("--benchmark_repetitions=5"),
                             const_cast<char *>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    int n = int(args.size());
    return runAll(n, args.data(), summarise);
}
