// SPDX-License-Identifier: Apache-2.0
#include "vars/lists.h"

#include "core/cominfo.h"
#include "vars/address.h"
#include "vars/order.h"

#include "core/lock.h"

#include <algorithm>
#include <unordered_map>

namespace tarvik {

namespace {

// One host variable as a word range, or false when it is skipped: a refused
// address, a negative count, or a start beyond the register space. Ranges
// running past the end of the space stop there.
bool entryRange(const HostVarEntry &e, int64_t &start, int64_t &words) {
    const int addr = parseAddress(e.regType, e.addressText);
    if (addr < 0 || e.count < 0) return false;
    if (isBitView(e.regType)) {
        // Bits cover whole words: a range starting or ending inside a word
        // reads all of it.
        start = addr >> 4;
        const int64_t t = int64_t(addr % 16) + e.count;
        words = t / 16 + (t % 16 != 0 ? 1 : 0);
    } else {
        start = addr;
        words = e.count;
    }
    if (start >= kWordSpace) return false;
    words = std::min(words, kWordSpace - start);
    return true;
}

VarItem blockTemplate(const DriverState &t) {
    VarItem item;
    item.requestKind = 0;
    item.requestId = -1;
    item.isWrite = 0;
    item.formatStamp = comInfoWord(t, ComInfoWord::frameFormat);
    item.configStamp = comInfoWord(t, ComInfoWord::configTag);
    item.status = 0;
    item.storeMark = 0;
    item.reserved = 0;
    return item;
}

// One piece of a host variable: a word range of at most pieceLimit words,
// the group its blocks are merged in and the entry it came from. The
// rebuild sorts and merges these, not whole items; an item is made only
// for each block.
struct Piece {
    int32_t start, count, station;
    uint32_t group;  // below 65536
    const HostVarEntry *entry;
};
using Pieces = std::vector<Piece>;

// The pieces in block order, as positions into `pieces`: by group, then
// by start, and among equal starts in the order they were cut (or,
// newestFirst, the reverse).
void sortedOrder(const Pieces &pieces, bool newestFirst, std::vector<uint32_t> &order) {
    std::vector<uint32_t> keys(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) keys[i] = pieces[i].group << 16 | uint32_t(pieces[i].start);
    stableOrder(keys, newestFirst, order);
}

void appendBlock(CyclicList &list, const VarItem &tmpl, const Piece &p) {
    list.append(tmpl);
    VarItem &block = list.last();
    block.label = p.entry->label;
    block.addressText = p.entry->addressText;
    block.regType = p.entry->regType;
    block.startAddress = p.start;
    block.count = p.count;
    block.station = p.station;
}

// Merges the pieces, group by group, into read blocks at the end of the
// cyclic list: a piece inside the current block adds nothing, one that
// fits the block together with it lengthens it, any other starts a new
// block, as does the first piece of every group.
void mergeIntoBlocks(CyclicList &list, const VarItem &tmpl, const Pieces &pieces, bool newestFirst,
                     int maxBlockWords) {
    std::vector<uint32_t> order;
    sortedOrder(pieces, newestFirst, order);
    // A block never outgrows the count field; below 1 nothing merges.
    const int64_t limit = std::min(maxBlockWords, kCountFieldMax);
    int64_t blockStart = 0, blockLength = 0;
    uint32_t group = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        const Piece &p = pieces[order[i]];
        const int64_t s = p.start, c = p.count;
        const int64_t end = blockStart + blockLength;
        if (i > 0 && p.group == group) {
            if (s < end && s + c <= end) continue;  // inside the current block
            if (s + c - blockStart <= limit) {
                blockLength = s + c - blockStart;
                list.last().count = int(blockLength);
                continue;
            }
        }
        appendBlock(list, tmpl, p);
        group = p.group;
        blockStart = s;
        blockLength = c;
    }
}

// Groups are the four areas: bit and word entries of one area share
// blocks. A range that needs no cutting is one piece, 0 words included.
int groupSingleStation(CyclicList &list, const ComInfo *info, const QList<HostVarEntry *> &vars,
                       const VarItem &tmpl) {
    const int maxBlockWords = comInfoWord(info, ComInfoWord::maxBlockWords);
    const int station = comInfoWord(info, ComInfoWord::defaultStation);
    Pieces pieces;
    pieces.reserve(size_t(vars.size()));
    for (const HostVarEntry *e : vars) {
        int64_t start, words;
        if (!e || areaOf(e->regType) < 0 || !entryRange(*e, start, words)) continue;
        const uint32_t area = uint32_t(areaOf(e->regType));
        forEachSplitPiece(start, words, maxBlockWords, [&](int64_t pieceStart, int64_t pieceWords) {
            pieces.push_back(Piece{int32_t(pieceStart), int32_t(pieceWords), station, area, e});
        });
    }
    mergeIntoBlocks(list, tmpl, pieces, false, maxBlockWords);
    return 0;
}

// Groups by (register type, station) in order of first appearance. The key
// is the pair itself, so no two pairs can share a group. Within a group
// the newest piece comes first among equal starts.
int groupMultiStation(CyclicList &list, const ComInfo *info, const QList<HostVarEntry *> &vars,
                      const VarItem &tmpl) {
    const int maxBlockWords = comInfoWord(info, ComInfoWord::maxBlockWords);
    Pieces pieces;
    pieces.reserve(size_t(vars.size()));
    std::unordered_map<int, uint32_t> groupOf;  // regType * 256 + station
    for (const HostVarEntry *e : vars) {
        int64_t start, words;
        if (!e || !entryRange(*e, start, words) || words <= 0) continue;
        const uint32_t group = groupOf.try_emplace(e->regType * 256 + e->station, uint32_t(groupOf.size()))
                                   .first->second;
        forEachPiece(start, words, maxBlockWords, [&](int64_t pieceStart, int64_t pieceWords) {
            pieces.push_back(Piece{int32_t(pieceStart), int32_t(pieceWords), e->station, group, e});
        });
    }
    mergeIntoBlocks(list, tmpl, pieces, true, maxBlockWords);
    return list.size();
}

bool sameWriteTarget(const VarItem &a, const VarItem &b) {
    return a.station == b.station && a.regType == b.regType && a.startAddress == b.startAddress &&
           a.count == b.count;
}

// The words a write touches: a bit write (codes 0..3) its bit's word, a
// word write its count words; [first, last], empty when last < first.
void writtenWords(const VarItem &w, int64_t &first, int64_t &last) {
    if (isBitView(w.regType)) {
        first = last = w.startAddress >> 4;
    } else {
        first = w.startAddress;
        last = int64_t(w.startAddress) + w.count - 1;
    }
}

// Whether two writes touch a common register: same station and area (a
// bit view and a word view of one area overlap), overlapping words.
bool writesOverlap(const VarItem &a, const VarItem &b) {
    if (a.station != b.station || areaOf(a.regType) < 0 || areaOf(a.regType) != areaOf(b.regType)) return false;
    int64_t aFirst, aLast, bFirst, bLast;
    writtenWords(a, aFirst, aLast);
    writtenWords(b, bFirst, bLast);
    return aFirst <= aLast && bFirst <= bLast && aFirst <= bLast && bFirst <= aLast;
}

bool touchedLater(const QList<VarItem> &list, int after, const VarItem &item) {
    for (int j = after + 1; j < list.size(); ++j)
        if (writesOverlap(list[j], item)) return true;
    return false;
}

bool sameOnceRead(const VarItem &a, const VarItem &b) {
    return a.requestKind == b.requestKind && a.requestId == b.requestId && a.station == b.station &&
           a.regType == b.regType && a.startAddress == b.startAddress && a.count == b.count;
}

// The write list's rule for a new write. listMutex held.
int queueWrite(QList<VarItem> &list, const VarItem &item, int rawAppend) {
    if (rawAppend == 1 || list.size() < 2) {
        list.append(item);
        return list.size();
    }
    // Entry 0 may be on the wire already, so it is never replaced. A waiting
    // write is replaced in place only when no later write touches its
    // registers; otherwise the new value would go out before an older one.
    for (int i = 1; i < list.size(); ++i) {
        if (!sameWriteTarget(list[i], item)) continue;
        if (!touchedLater(list, i, item)) {
            list[i] = item;
            return list.size();
        }
        list.removeAt(i);
        break;
    }
    if (list.size() < kListCap) list.append(item);
    return list.size();
}

}  // namespace

int reCreatReadVarList(DriverState &t, const QList<HostVarEntry *> *vars) {
    if (!t.comInfo) return 0;
    Lock lock(t.listMutex);
    t.cyclicReadList.clear();
    if (!vars || vars->isEmpty()) return 0;
    t.cycleCount = 0;
    setComInfoWord(t, ComInfoWord::cycleDone, 0);
    const VarItem tmpl = blockTemplate(t);
    if (comInfoWord(t, ComInfoWord::multiStation) == 0)
        return groupSingleStation(t.cyclicReadList, t.comInfo, *vars, tmpl);
    return groupMultiStation(t.cyclicReadList, t.comInfo, *vars, tmpl);
}

int addListReadVar(DriverState &t, const VarItem &item) {
    t.cyclicReadList.append(item);
    return t.cyclicReadList.size();
}

int addListWriteVar(DriverState &t, const VarItem &item, int rawAppend) {
    Lock lock(t.listMutex);
    return queueWrite(t.writeList, item, rawAppend);
}

int addListOnceReadVar(DriverState &t, VarItem &item, int rawAppend) {
    if (!t.comInfo) return 0;
    if (rawAppend == 1) {
        Lock lock(t.listMutex);
        t.onceReadList.append(item);
        return t.onceReadList.size();
    }
    const int addr = parseAddress(unsigned(item.regType), item.addressText);
    if (addr < 0) return 0;
    const bool multi = comInfoWord(t, ComInfoWord::multiStation) != 0;
    if (multi && !stationFitsByte(item.station)) return 0;

    item.storeMark = 0;
    item.reserved = 0;
    if (!multi) item.station = comInfoWord(t, ComInfoWord::defaultStation);
    if (isBitView(item.regType)) {
        item.startAddress = addr >> 4;
        const int64_t bits = int64_t(addr % 16) + item.count;
        item.count = int(bits / 16 + (bits % 16 != 0 ? 1 : 0));
    } else {
        item.startAddress = addr;
    }
    // A negative count reads nothing; a range past the register space stops
    // at its end.
    const int64_t start = item.startAddress;
    const int64_t words = unitsInSpace(start, item.count, kWordSpace);
    const int maxBlockWords = comInfoWord(t, ComInfoWord::maxBlockWords);

    Lock lock(t.listMutex);
    QList<VarItem> &list = t.onceReadList;
    forEachPiece(start, words, maxBlockWords, [&](int64_t pieceStart, int64_t pieceWords) {
        item.startAddress = int(pieceStart);
        item.count = int(pieceWords);
        if (!list.isEmpty()) {
            for (const VarItem &queued : list)
                if (sameOnceRead(queued, item)) return;
            if (list.size() >= kListCap) return;
        }
        list.append(item);
    });
    return list.size();
}

}  // namespace tarvik
