// SPDX-License-Identifier: Apache-2.0
// The driver object's contents: the request lists, the packet queue, both
// register stores, the callbacks and the scheduler's counters. The public
// class Tarvik holds one of these in its opaque bytes; the library and our
// own tests work on it directly.
#ifndef TARVIK_CORE_DRIVER_STATE_H
#define TARVIK_CORE_DRIVER_STATE_H

#include <tarvik/tarvik.h>

#include <QtCore/QMutex>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace tarvik {
// The packet queue. Each packet lives in a slot of its own that stays where
// it is (the host holds its address) and is reused once its reply is
// handled, so a request costs no allocation once the loop runs.
class PacketQueue {
public:
    PacketQueue() = default;
    PacketQueue(const PacketQueue &) = delete;
    PacketQueue &operator=(const PacketQueue &) = delete;

    bool isEmpty() const { return count_ == 0; }
    int size() const { return count_; }
    RequestPacket &first() { return *slots_[head_]; }
    const RequestPacket &first() const { return *slots_[head_]; }
    // The slot the next packet is built in, holding whatever it held last;
    // append() puts it at the end of the queue.
    RequestPacket &spare() {
        if (size_t(count_) == slots_.size()) {
            slots_.insert(slots_.begin() + std::ptrdiff_t(head_), std::make_unique<RequestPacket>());
            if (count_ > 0) ++head_;
        }
        return *slots_[(head_ + size_t(count_)) % slots_.size()];
    }
    void append() { ++count_; }
    void removeFirst() {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    void clear() { count_ = 0; }

private:
    std::vector<std::unique_ptr<RequestPacket>> slots_;
    size_t head_ = 0;
    int count_ = 0;
};

// The cyclic read list, read in list order from its head. Moving the head
// to the end (the step every finished block takes) only advances an index,
// however long the list is.
class CyclicList {
public:
    int size() const { return int(items_.size()); }
    bool isEmpty() const { return items_.empty(); }
    VarItem &operator[](int i) { return items_[slot(i)]; }
    const VarItem &operator[](int i) const { return items_[slot(i)]; }
    VarItem &first() { return items_[head_]; }
    const VarItem &first() const { return items_[head_]; }
    VarItem &last() { return (*this)[size() - 1]; }
    void moveFirstToEnd() { head_ = head_ + 1 == items_.size() ? 0 : head_ + 1; }
    void append(const VarItem &item) {
        straighten();
        items_.push_back(item);
    }
    void removeFirst() {
        items_.erase(items_.begin() + std::ptrdiff_t(head_));
        if (head_ == items_.size()) head_ = 0;
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    // Storage kept for the next rebuild.
    void reserve(int n) { items_.reserve(size_t(n)); }

    class const_iterator {
    public:
        const_iterator(const CyclicList *list, int i) : list_(list), i_(i) {}
        const VarItem &operator*() const { return (*list_)[i_]; }
        const_iterator &operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const const_iterator &o) const { return i_ != o.i_; }

    private:
        const CyclicList *list_;
        int i_;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

private:
    size_t slot(int i) const {
        const size_t s = head_ + size_t(i);
        return s < items_.size() ? s : s - items_.size();
    }
    // List order in storage order again, so the end of the list is the end
    // of the storage.
    void straighten() {
        std::rotate(items_.begin(), items_.begin() + std::ptrdiff_t(head_), items_.end());
        head_ = 0;
    }
    std::vector<VarItem> items_;
    size_t head_ = 0;
};
}  // namespace tarvik

// The single-station store: four areas of 65536 words.
struct RegisterImage {
    uint16_t area[4][tarvik::kAreaWords];
};

namespace tarvik {
// The multi-station store. Per station and area the words lie in pages of
// 64, found by one probe of a flat open-addressing table, so a read or a
// reply touches a page per 64 words rather than an entry per word. A word
// has an entry once anything stored, read or wrote it; an entry emptied by
// a short reply holds 0 and is skipped by bit writes. Nothing is removed.
struct CachePage {
    static constexpr int kWords = 64;
    uint16_t values[kWords];  // the register values; 0 while emptied
    uint64_t exists;          // bit k: word k has an entry
    uint64_t emptied;         // bit k: word k was emptied by a short reply
};

// One word as the cache holds it, for inspection (making no entry).
struct CacheWord {
    bool exists, emptied;
    uint16_t value;
};

class BlockCache {
public:
    BlockCache() = default;
    BlockCache(const BlockCache &) = delete;
    BlockCache &operator=(const BlockCache &) = delete;

    // Page `page` (words page * 64 ..) of (station, area), zeroed when new.
    // Pages never move once made.
    CachePage &findOrAddPage(int32_t station, int32_t area, int32_t page) {
        const uint64_t key = keyOf(station, area, page);
        if (CachePage *found = find(key)) return *found;
        return addPage(key);
    }
    // Gives the words of `mask` in `p` their entries.
    static void addEntries(CachePage &p, uint64_t mask) { p.exists |= mask; }
    CacheWord word(int32_t station, int32_t area, int32_t wordAddress) const;
    size_t size() const;  // words that have an entry
    bool isEmpty() const { return size() == 0; }
    size_t pageCount() const { return pages_; }
    void clear();

private:
    struct Slot {
        uint64_t key;     // station, then area * 1024 + page
        CachePage *page;  // null: empty slot
    };
    static uint64_t keyOf(int32_t station, int32_t area, int32_t page) {
        return uint64_t(uint32_t(station)) << 32 | uint32_t(area * 1024 + page);
    }
    // Multiplicative hashing: the top bits of key times 2^64 / phi.
    size_t slotOf(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    CachePage *find(uint64_t key) const {
        if (mask_ == 0) return nullptr;
        const Slot *table = slots_.data();
        for (size_t i = slotOf(key);; i = (i + 1) & mask_) {
            if (!table[i].page || table[i].key == key) return table[i].page;
        }
    }
    CachePage &addPage(uint64_t key);
    CachePage *newPage();
    void grow();
    std::vector<Slot> slots_;
    size_t mask_ = 0;  // slots_.size() - 1; 0 while there is no table
    unsigned shift_ = 64;
    // Pages live in chunks that double up to a fixed size, so a small
    // cache stays small and a large one wastes little.
    std::vector<std::unique_ptr<CachePage[]>> chunks_;
    size_t chunkSize_ = 0, chunkFree_ = 0;
    size_t pages_ = 0;
};
}  // namespace tarvik

namespace tarvik {
// Members in the order the object has always had them, so the bytes of the
// library's instance stay where they were.
struct DriverState {
    DriverState();
    // For storage known to be zero already (the library's own instance, in
    // static storage): the register image is left as it is, so its 512 kB
    // cost memory only where a controller uses them. A process with a
    // private copy of the library per controller pays for each untouched.
    struct ImageZeroed {};
    explicit DriverState(ImageZeroed);
    ~DriverState() = default;
    DriverState(const DriverState &) = delete;
    DriverState &operator=(const DriverState &) = delete;

    // Host configuration (not owned).
    ComInfo *comInfo;

    // Request lists, guarded by listMutex.
    tarvik::CyclicList cyclicReadList;
    QList<VarItem> writeList;
    QList<VarItem> onceReadList;

    // Built requests awaiting replies; communication thread only.
    tarvik::PacketQueue packetQueue;

    // Multi-station store, guarded by imageMutex. Entries are never removed.
    tarvik::BlockCache blockCache;

    // Host callbacks (not owned).
    ItemCallback itemCallback;
    FailCallback failCallback;

    QMutex listMutex;   // lists, result, streaks
    QMutex imageMutex;  // image, blockCache

    // currentItem then sourceList: the record DataCom returns.
    ResultRecord result;

    // Scheduler and reply-handling state.
    int32_t writeStreak;
    int32_t onceReadStreak;
    std::atomic<int32_t> cycleCount;
    std::atomic<uint8_t> commFailed;  // read by SetRegisterData on any thread

    // Single-station store, guarded by imageMutex.
    RegisterImage image;

    // Stored by FlashLocalRegister; read by nothing.
    int32_t flashValues[3];
};

static_assert(sizeof(DriverState) == Tarvik::kObjectBytes && alignof(DriverState) == sizeof(void *),
              "Tarvik's opaque bytes hold exactly one DriverState");

// The state inside the library's (or a test's) Tarvik.
DriverState &stateOf(Tarvik &t);
}  // namespace tarvik

#endif
