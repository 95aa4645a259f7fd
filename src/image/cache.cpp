// SPDX-License-Identifier: Apache-2.0
// The block cache's page table: open addressing over one flat array of
// slots, at most half full, so a lookup is usually one probe.
#include <tarvik/tarvik.h>

#include <algorithm>

namespace {

constexpr size_t kFirstChunkPages = 4;
constexpr size_t kLastChunkPages = 256;  // 36 KiB
constexpr int32_t kPagesPerArea = tarvik::kAreaWords / tarvik::CachePage::kWords;

size_t slotOf(int32_t station, int32_t areaPage, size_t mask) {
    uint64_t h = uint64_t(uint32_t(station)) << 32 | uint32_t(areaPage);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return size_t(h) & mask;
}

}  // namespace

namespace tarvik {

const BlockCache::Slot *BlockCache::find(int32_t station, int32_t areaPage) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(station, areaPage, mask);; i = (i + 1) & mask) {
        const Slot &slot = slots_[i];
        if (!slot.page) return nullptr;
        if (slot.station == station && slot.areaPage == areaPage) return &slot;
    }
}

CachePage &BlockCache::findOrAddPage(int32_t station, int32_t area, int32_t page) {
    const int32_t areaPage = area * kPagesPerArea + page;
    if (const Slot *slot = find(station, areaPage)) return *slot->page;
    if (2 * (pages_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = slotOf(station, areaPage, mask);
    while (slots_[i].page) i = (i + 1) & mask;
    slots_[i] = Slot{station, areaPage, newPage()};
    ++pages_;
    return *slots_[i].page;
}

CachePage *BlockCache::newPage() {
    if (chunkFree_ == 0) {
        const size_t pages = chunks_.empty() ? kFirstChunkPages : std::min(kLastChunkPages, 2 * chunkSize_);
        // Value-initialised: every word 0, no entries, nothing emptied.
        chunks_.push_back(std::unique_ptr<CachePage[]>(new CachePage[pages]()));
        chunkFree_ = pages;
        chunkSize_ = pages;
    }
    return &chunks_.back()[chunkSize_ - chunkFree_--];
}

void BlockCache::grow() {
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()), Slot{0, 0, nullptr});
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot &slot : old) {
        if (!slot.page) continue;
        size_t i = slotOf(slot.station, slot.areaPage, mask);
        while (slots_[i].page) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

CacheWord BlockCache::word(int32_t station, int32_t area, int32_t wordAddress) const {
    if (wordAddress < 0 || wordAddress >= kAreaWords) return CacheWord{false, false, 0};
    const Slot *slot = find(station, area * kPagesPerArea + wordAddress / CachePage::kWords);
    if (!slot) return CacheWord{false, false, 0};
    const int k = wordAddress % CachePage::kWords;
    return CacheWord{(slot->page->exists >> k & 1) != 0, (slot->page->emptied >> k & 1) != 0, slot->page->values[k]};
}

void BlockCache::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    chunks_.clear();
    chunkFree_ = chunkSize_ = 0;
    pages_ = entries_ = 0;
}

}  // namespace tarvik
