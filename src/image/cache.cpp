// SPDX-License-Identifier: Apache-2.0
// The block cache's page table: open addressing over one flat array of
// slots, at most half full, so a lookup is usually one probe.
#include "core/driver_state.h"

#include <algorithm>

namespace {

constexpr size_t kFirstChunkPages = 4;
constexpr size_t kLastChunkPages = 256;  // 36 KiB
constexpr size_t kFirstSlots = 64;

}  // namespace

namespace tarvik {

CachePage &BlockCache::addPage(uint64_t key) {
    if (2 * (pages_ + 1) > slots_.size()) grow();
    size_t i = slotOf(key);
    while (slots_[i].page) i = (i + 1) & mask_;
    slots_[i] = Slot{key, newPage()};
    ++pages_;
    return *slots_[i].page;
}

CachePage *BlockCache::newPage() {
    if (chunkFree_ == 0) {
        const size_t pages = chunks_.empty() ? kFirstChunkPages : std::min(kLastChunkPages, 2 * chunkSize_);
        // Value-initialised: every word 0, no entries, nothing emptied.
        chunks_.push_back(std::unique_ptr<CachePage[]>(new CachePage[pages]()));
        chunkSize_ = chunkFree_ = pages;
    }
    return &chunks_.back()[chunkSize_ - chunkFree_--];
}

void BlockCache::grow() {
    std::vector<Slot> old(std::max(kFirstSlots, 2 * slots_.size()), Slot{0, nullptr});
    old.swap(slots_);
    shift_ = unsigned(64 - __builtin_ctzll(slots_.size()));
    mask_ = slots_.size() - 1;
    for (const Slot &slot : old) {
        if (!slot.page) continue;
        size_t i = slotOf(slot.key);
        while (slots_[i].page) i = (i + 1) & mask_;
        slots_[i] = slot;
    }
}

CacheWord BlockCache::word(int32_t station, int32_t area, int32_t wordAddress) const {
    if (wordAddress < 0 || wordAddress >= kAreaWords) return CacheWord{false, false, 0};
    const CachePage *page = find(keyOf(station, area, wordAddress / CachePage::kWords));
    if (!page) return CacheWord{false, false, 0};
    const int k = wordAddress % CachePage::kWords;
    return CacheWord{(page->exists >> k & 1) != 0, (page->emptied >> k & 1) != 0, page->values[k]};
}

size_t BlockCache::size() const {
    size_t entries = 0;
    for (const Slot &slot : slots_)
        if (slot.page) entries += size_t(__builtin_popcountll(slot.page->exists));
    return entries;
}

void BlockCache::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    mask_ = 0;
    shift_ = 64;
    chunks_.clear();
    chunkSize_ = chunkFree_ = 0;
    pages_ = 0;
}

}  // namespace tarvik
