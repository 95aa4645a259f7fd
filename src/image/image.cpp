// SPDX-License-Identifier: Apache-2.0
#include "image/image.h"

#include "core/cominfo.h"
#include "vars/address.h"

#include "core/lock.h"

namespace {

size_t slotOf(const tarvik::CacheKey &k, size_t mask) {
    uint64_t h = uint64_t(uint32_t(k.station)) << 34 ^ uint64_t(uint32_t(k.area)) << 32 ^ uint32_t(k.wordAddress);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return size_t(h) & mask;
}

}  // namespace

int tarvik::CacheIndex::find(const tarvik::CacheKey &key) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
        const Slot &slot = slots_[i];
        if (slot.position < 0) return -1;
        if (slot.key == key) return slot.position;
    }
}

void tarvik::CacheIndex::insert(const tarvik::CacheKey &key, int position) {
    if (2 * (used_ + 1) > slots_.size()) grow();  // at most half full
    const size_t mask = slots_.size() - 1;
    size_t i = slotOf(key, mask);
    while (slots_[i].position >= 0) i = (i + 1) & mask;
    slots_[i] = Slot{key, position};
    ++used_;
}

void tarvik::CacheIndex::grow() {
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()), Slot{{0, 0, 0}, -1});
    old.swap(slots_);
    used_ = 0;
    for (const Slot &slot : old)
        if (slot.position >= 0) insert(slot.key, slot.position);
}

namespace tarvik {

int findOrAddCacheEntry(Tarvik &t, int station, int area, int wordAddress) {
    const tarvik::CacheKey key{station, area, wordAddress};
    if (const int position = t.blockCacheIndex.find(key); position >= 0) return position;
    BlockCacheEntry entry;
    entry.station = station;
    entry.area = area;
    entry.wordAddress = wordAddress;
    entry.bytes = QByteArray(4, '\0');
    t.blockCache.append(entry);
    const int position = t.blockCache.size() - 1;
    t.blockCacheIndex.insert(key, position);
    return position;
}

void copyReplyWords(const RequestPacket &packet, const QByteArray &reply, uint16_t *area) {
    const int64_t s = packet.item.startAddress;
    const int64_t off = packet.dataOffset;
    const int64_t size = reply.size();
    // Words i in [first, end) have both bytes in the reply and a place in
    // the area; the rest keep their values. Bounding once keeps the copy
    // loop free of checks.
    const int64_t first = std::max<int64_t>({0, -s, off < 0 ? (-off + 1) / 2 : 0});
    const int64_t end = std::min<int64_t>({packet.dataBytes / 2, kWordSpace - s, (size - off) / 2});
    const auto *r = reinterpret_cast<const unsigned char *>(reply.constData());
    for (int64_t i = first; i < end; ++i) area[s + i] = uint16_t(r[off + 2 * i] | r[off + 2 * i + 1] << 8);
}

void storeReplyData(Tarvik &t, const QByteArray &reply) {
    if (t.packetQueue.isEmpty()) return;
    const RequestPacket &packet = t.packetQueue.first();
    const int type = packet.item.regType;
    if (type < 0 || type > 7) return;
    const int area = type % 4;
    if (comInfoWord(t, tarvik::ComInfoWord::multiStation) == 0) {
        copyReplyWords(packet, reply, t.image.area[area]);
        return;
    }
    const int64_t s = packet.item.startAddress;
    const int64_t off = packet.dataOffset;
    const auto *r = reinterpret_cast<const unsigned char *>(reply.constData());
    const int64_t size = reply.size();
    // Words outside the register space have no entry.
    const int64_t first = std::max<int64_t>(0, -s);
    const int64_t n = std::min<int64_t>(packet.dataBytes / 2, kWordSpace - s);
    for (int64_t i = first; i < n; ++i) {
        QByteArray &bytes = t.blockCache[findOrAddCacheEntry(t, packet.item.station, area, int(s + i))].bytes;
        const int64_t p = off + 2 * i;
        if (p < 0 || p + 1 >= size) {
            bytes.clear();  // missing from the reply: the entry stays empty
            continue;
        }
        // Resizing in place keeps the entry's allocation. A bit-view store
        // keeps the second byte first, which is where its bits 0..7 are
        // read from.
        bytes.resize(2);
        char *b = bytes.data();
        const bool wordView = isWordView(type);
        b[0] = char(wordView ? r[p] : r[p + 1]);
        b[1] = char(wordView ? r[p + 1] : r[p]);
    }
}

void writeBitsToArea(int start, uint16_t *area, const QByteArray &data, int count) {
    const int64_t n = std::min<int64_t>(count, data.size());
    for (int64_t i = 0; i < n; ++i) {
        const int64_t b = int64_t(start) + i;
        if (b < 0) continue;
        if (b >= kBitSpace) break;
        const uint16_t mask = uint16_t(1u << (b % 16));
        if (data[int(i)] == 1) {
            area[b / 16] |= mask;
        } else {
            area[b / 16] &= uint16_t(~mask);
        }
    }
}

void writeWordsToArea(int start, uint16_t *area, const QByteArray &data, int count) {
    const auto *d = reinterpret_cast<const unsigned char *>(data.constData());
    const int64_t n = std::min<int64_t>(count, data.size() / 2);
    for (int64_t k = 0; k < n; ++k) {
        const int64_t w = int64_t(start) + k;
        if (w < 0) continue;
        if (w >= kWordSpace) break;
        area[w] = uint16_t(d[2 * k] | d[2 * k + 1] << 8);
    }
}

namespace {

void writeBitsToCache(Tarvik &t, const VarItem &item) {
    const QByteArray &d = item.data;
    const int64_t first = std::max<int64_t>(0, -int64_t(item.startAddress));
    for (int64_t i = first; i < item.count; ++i) {
        const int64_t b = int64_t(item.startAddress) + i;
        if (b >= kBitSpace) break;
        const int j = int(b % 16);
        BlockCacheEntry &entry = t.blockCache[findOrAddCacheEntry(t, item.station, item.regType, int(b / 16))];
        if (entry.bytes.size() < 2 || i >= d.size()) continue;
        // Values other than 0 and 1 leave the cached bit as it was.
        const char value = d[int(i)];
        if (value == 1) {
            entry.bytes[j / 8] = char(entry.bytes[j / 8] | (1 << (j % 8)));
        } else if (value == 0) {
            entry.bytes[j / 8] = char(entry.bytes[j / 8] & ~(1 << (j % 8)));
        }
    }
}

void writeWordsToCache(Tarvik &t, const VarItem &item) {
    const QByteArray &d = item.data;
    const int64_t n = std::min<int64_t>(item.count, d.size() / 2);
    for (int64_t k = 0; k < n; ++k) {
        const int64_t w = int64_t(item.startAddress) + k;
        if (w < 0) continue;
        if (w >= kWordSpace) break;
        BlockCacheEntry &entry = t.blockCache[findOrAddCacheEntry(t, item.station, item.regType - 4, int(w))];
        entry.bytes = d.mid(int(2 * k), 2);
    }
}

}  // namespace

void writeThrough(Tarvik &t, const VarItem &item) {
    Lock lock(t.imageMutex);
    const int type = item.regType;
    if (comInfoWord(t, tarvik::ComInfoWord::multiStation) == 0) {
        if (isBitView(type)) writeBitsToArea(item.startAddress, t.image.area[type], item.data, item.count);
        if (isWordView(type)) writeWordsToArea(item.startAddress, t.image.area[type - 4], item.data, item.count);
        return;
    }
    if (isBitView(type)) writeBitsToCache(t, item);
    if (isWordView(type)) writeWordsToCache(t, item);
}

}  // namespace tarvik
