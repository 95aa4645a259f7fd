// SPDX-License-Identifier: Apache-2.0
// The two stores behind one set of operations. The register image (one
// station) and the block cache (several stations) both hand out runs of
// consecutive words; the operations below (store reply words, read bits and
// words, write bits and words) are written once over those runs. A store
// says only where its words are and what it does with words a reply left
// incomplete or a bit write must skip.
#ifndef TARVIK_IMAGE_STORE_H
#define TARVIK_IMAGE_STORE_H

#include "core/regspace.h"

#include "core/driver_state.h"

#include <cstring>

namespace tarvik {

// Consecutive words of one store: run[k] is word first + k. In the block
// cache a run stays inside one page, whose masks start at bit `shift`.
struct WordRun {
    uint16_t *values;
    int64_t length;
    CachePage *page;
    int shift;
};

// One area of the register image: a run is the whole range asked for.
struct ImageStore {
    uint16_t *area;

    // Every byte of a bit write's data applies: 1 sets, anything else clears.
    static constexpr bool kBitsWithoutData = false;
    static uint16_t applyBit(uint16_t word, uint16_t mask, char value) {
        return value == 1 ? uint16_t(word | mask) : uint16_t(word & ~mask);
    }

    WordRun run(int64_t first, int64_t words) { return WordRun{area + first, words, nullptr, 0}; }
    // A word a reply did not complete keeps its value.
    void lose(const WordRun &, int64_t, int64_t) {}
    void fill(const WordRun &, int64_t, int64_t) {}
    bool skipsBits(const WordRun &, int64_t) const { return false; }
};

// A page's masks are one 64-bit word.
static_assert(CachePage::kWords == 64, "a page holds 64 words");

// One station and area of the block cache. Every word a call covers gets
// an entry, as reading or writing an entry makes it.
struct CacheStore {
    BlockCache &cache;
    int32_t station, area;

    // A bit write takes the entry of every bit it covers, data or not. Its
    // data apply as in the image (1 sets, anything else clears), which is
    // what the write frame makes of them in the controller.
    static constexpr bool kBitsWithoutData = true;
    static uint16_t applyBit(uint16_t word, uint16_t mask, char value) { return ImageStore::applyBit(word, mask, value); }

    static uint64_t maskOf(int shift, int64_t words) {
        return (words >= 64 ? ~uint64_t(0) : (uint64_t(1) << words) - 1) << shift;
    }
    // `first` is never negative: shifts and masks do the division.
    WordRun run(int64_t first, int64_t words) {
        const int shift = int(uint64_t(first) & (CachePage::kWords - 1));
        const int64_t length = std::min<int64_t>(words, CachePage::kWords - shift);
        CachePage &page = cache.findOrAddPage(station, area, int32_t(uint64_t(first) >> 6));
        BlockCache::addEntries(page, maskOf(shift, length));
        return WordRun{page.values + shift, length, &page, shift};
    }
    // A word a reply did not complete is emptied: it reads 0.
    void lose(const WordRun &r, int64_t from, int64_t to) {
        if (from >= to) return;
        std::memset(r.values + from, 0, size_t(2 * (to - from)));
        r.page->emptied |= maskOf(r.shift + int(from), to - from);
    }
    void fill(const WordRun &r, int64_t from, int64_t to) {
        if (from < to) r.page->emptied &= ~maskOf(r.shift + int(from), to - from);
    }
    bool skipsBits(const WordRun &r, int64_t k) const { return (r.page->emptied >> (r.shift + k) & 1) != 0; }
};

// Register words from bytes low byte first, and back, on any host.
inline void assembleWords(uint16_t *to, const unsigned char *from, int64_t n) {
    for (int64_t i = 0; i < n; ++i) to[i] = uint16_t(from[2 * i] | from[2 * i + 1] << 8);
}
inline void splitWords(char *to, const uint16_t *from, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        to[2 * i] = char(from[i] & 0xFF);
        to[2 * i + 1] = char(from[i] >> 8);
    }
}

// The same, as a copy where low byte first is the host's own order.
inline void wordsFromBytes(uint16_t *to, const unsigned char *from, int64_t n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n > 0) std::memcpy(to, from, size_t(2 * n));
#else
    assembleWords(to, from, n);
#endif
}
inline void bytesFromWords(char *to, const uint16_t *from, int64_t n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n > 0) std::memcpy(to, from, size_t(2 * n));
#else
    splitWords(to, from, n);
#endif
}

// Reply words i in [from, to) of a read from word `start`; those in
// [first, end) are complete, word i at reply[offset + 2 i], and the rest
// are lost.
template <class Store>
void storeReplyWords(Store &store, int64_t start, int64_t from, int64_t to, int64_t first, int64_t end,
                     const unsigned char *reply, int64_t offset) {
    for (int64_t i = from; i < to;) {
        const WordRun r = store.run(start + i, to - i);
        if (i >= first && i + r.length <= end) {  // the usual case: all complete
            wordsFromBytes(r.values, reply + (offset + 2 * i), r.length);
            store.fill(r, 0, r.length);
        } else {
            const int64_t a = std::clamp<int64_t>(first - i, 0, r.length);
            const int64_t b = std::clamp<int64_t>(end - i, a, r.length);
            store.lose(r, 0, a);
            if (a < b) wordsFromBytes(r.values + a, reply + (offset + 2 * (i + a)), b - a);
            store.fill(r, a, b);
            store.lose(r, b, r.length);
        }
        i += r.length;
    }
}

// Lengthens `out` to at least `size` bytes; later bytes keep their values.
inline char *reserveOutput(QByteArray &out, int64_t size) {
    if (out.size() < size) out.resize(int(size));
    return out.data();
}

// Bits start .. start + count - 1 into `out`, one byte each. Reads stop at
// the end of the register space: units beyond it produce no bytes.
template <class Store>
void packBits(Store &store, QByteArray &out, int start, int count) {
    const int64_t units = unitsInSpace(start, count, kBitSpace);
    if (units == 0) return;
    char *o = reserveOutput(out, units);
    const int64_t firstWord = start / 16, lastWord = (start + units - 1) / 16;
    for (int64_t i = 0, w = firstWord; w <= lastWord;) {
        const WordRun r = store.run(w, lastWord - w + 1);
        for (const int64_t end = std::min(units, (w + r.length) * 16 - start); i < end; ++i) {
            const int64_t b = start + i;
            o[i] = char(r.values[b / 16 - w] >> (b % 16) & 1);
        }
        w += r.length;
    }
}

// Words start .. start + count - 1 into `out`, two bytes each, low first.
template <class Store>
void packWords(Store &store, QByteArray &out, int start, int count) {
    const int64_t units = unitsInSpace(start, count, kWordSpace);
    if (units == 0) return;
    char *o = reserveOutput(out, 2 * units);
    for (int64_t k = 0; k < units;) {
        const WordRun r = store.run(start + k, units - k);
        bytesFromWords(o + 2 * k, r.values, r.length);
        k += r.length;
    }
}

// A bit write of `count` bits from bit `start`, one data byte per bit.
template <class Store>
void writeBits(Store &store, int start, int count, const QByteArray &data) {
    const int64_t from = std::max<int64_t>(0, -int64_t(start));
    const int64_t limit = Store::kBitsWithoutData ? int64_t(count) : std::min<int64_t>(count, data.size());
    const int64_t to = std::min<int64_t>(limit, kBitSpace - start);
    if (from >= to) return;
    const int64_t firstWord = (start + from) / 16, lastWord = (start + to - 1) / 16;
    for (int64_t i = from, w = firstWord; w <= lastWord;) {
        const WordRun r = store.run(w, lastWord - w + 1);
        for (const int64_t end = std::min(to, (w + r.length) * 16 - start); i < end; ++i) {
            const int64_t b = start + i, k = b / 16 - w;
            if (i >= data.size() || store.skipsBits(r, k)) continue;
            r.values[k] = Store::applyBit(r.values[k], uint16_t(1u << (b % 16)), data[int(i)]);
        }
        w += r.length;
    }
}

// A word write: word start + k from data bytes 2k, 2k + 1 (low first),
// for the words whose two bytes are both there.
template <class Store>
void writeWords(Store &store, int start, int count, const QByteArray &data) {
    const int64_t from = std::max<int64_t>(0, -int64_t(start));
    const int64_t to = std::min<int64_t>({count, data.size() / 2, kWordSpace - start});
    const auto *d = reinterpret_cast<const unsigned char *>(data.constData());
    for (int64_t k = from; k < to;) {
        const WordRun r = store.run(start + k, to - k);
        wordsFromBytes(r.values, d + 2 * k, r.length);
        store.fill(r, 0, r.length);
        k += r.length;
    }
}

// Runs `fn` on the store that the multiStation setting selects, for one
// station and area; the setting is read once by the caller.
template <class Fn>
void withStore(DriverState &t, bool multiStation, int station, int area, Fn &&fn) {
    if (!multiStation) {
        ImageStore store{t.image.area[area]};
        fn(store);
    } else {
        CacheStore store{t.blockCache, station, area};
        fn(store);
    }
}

}  // namespace tarvik

#endif
