// SPDX-License-Identifier: Apache-2.0
// The host's value access: GetRegisterData and SetRegisterData.
#include "image/image.h"

#include "core/cominfo.h"
#include "vars/address.h"
#include "vars/lists.h"

#include "core/lock.h"

#include <cstring>

namespace tarvik {

namespace {

// Lengthens `out` to at least `size` bytes; later bytes keep their values.
char *reserveOutput(QByteArray &out, int64_t size) {
    if (out.size() < size) out.resize(int(size));
    return out.data();
}

void packCacheBits(Tarvik &t, QByteArray &out, int station, int area, int start, int count) {
    const int64_t units = unitsInSpace(start, count, kBitSpace);
    char *o = reserveOutput(out, units);
    for (int64_t i = 0; i < units; ++i) {
        const int64_t b = start + i;
        const int j = int(b % 16);
        const QByteArray &bytes = t.blockCache[findOrAddCacheEntry(t, station, area, int(b / 16))].bytes;
        o[i] = j / 8 < bytes.size() ? char((uint8_t(bytes[j / 8]) >> (j % 8)) & 1) : char(0);
    }
}

void packCacheWords(Tarvik &t, QByteArray &out, int station, int area, int start, int count) {
    const int64_t units = unitsInSpace(start, count, kWordSpace);
    char *o = reserveOutput(out, 2 * units);
    for (int64_t k = 0; k < units; ++k) {
        const QByteArray &bytes = t.blockCache[findOrAddCacheEntry(t, station, area, int(start + k))].bytes;
        const bool stored = bytes.size() >= 2;
        o[2 * k] = stored ? bytes[0] : char(0);
        o[2 * k + 1] = stored ? bytes[1] : char(0);
    }
}

}  // namespace

// Reads stop at the end of the register space: units beyond it produce no
// output bytes.
void packBits(QByteArray &out, const uint16_t *area, int start, int count) {
    const int64_t units = unitsInSpace(start, count, kBitSpace);
    char *o = reserveOutput(out, units);
    for (int64_t i = 0; i < units; ++i) {
        const int64_t b = start + i;
        o[i] = char((area[b / 16] >> (b % 16)) & 1);
    }
}

void packWords(QByteArray &out, const uint16_t *area, int start, int count) {
    const int64_t units = unitsInSpace(start, count, kWordSpace);
    char *o = reserveOutput(out, 2 * units);
    for (int64_t k = 0; k < units; ++k) {
        const uint16_t w = area[start + k];
        o[2 * k] = char(w & 0xFF);
        o[2 * k + 1] = char(w >> 8);
    }
}

int getRegisterData(Tarvik &t, int regType, const QString *addressText, int station, QByteArray *out, int count) {
    if (!t.comInfo || !addressText || !out) return 0;
    const int start = parseAddress(unsigned(regType), *addressText);
    if (start < 0) return 0;
    Lock lock(t.imageMutex);
    QByteArray work = *out;
    const bool bits = regType >= 0 && regType <= 3, words = regType >= 4 && regType <= 7;
    if (comInfoWord(t, tarvik::ComInfoWord::multiStation) == 0) {
        if (bits) packBits(work, t.image.area[regType], start, count);
        if (words) packWords(work, t.image.area[regType - 4], start, count);
    } else {
        if (bits) packCacheBits(t, work, station, regType, start, count);
        if (words) packCacheWords(t, work, station, regType - 4, start, count);
    }
    *out = work;
    return 1;
}

int setRegisterData(Tarvik &t, const QString *label, int regType, const QString *addressText, int station,
                    const QByteArray *values, int count, int requestKind, int requestId) {
    if (!t.comInfo || !addressText) return 0;
    const int start = parseAddress(unsigned(regType), *addressText);
    if (start < 0) return 0;
    // Nothing to change: the result says so in every write mode.
    if (regType < 0 || regType > 7 || count <= 0) return 0;
    const bool multi = comInfoWord(t, tarvik::ComInfoWord::multiStation) != 0;
    if (multi && !stationFitsByte(station)) return 0;

    VarItem item;
    item.requestKind = requestKind;
    item.requestId = requestId;
    item.isWrite = 1;
    item.formatStamp = comInfoWord(t, tarvik::ComInfoWord::frameFormat);
    item.configStamp = comInfoWord(t, tarvik::ComInfoWord::configTag);
    if (label) item.label = *label;
    item.addressText = *addressText;
    item.regType = regType;
    item.station = multi ? station : comInfoWord(t, tarvik::ComInfoWord::defaultStation);
    const QByteArray v = values ? *values : QByteArray();

    if (comInfoWord(t, tarvik::ComInfoWord::writeMode) != 2) {
        item.startAddress = start;
        item.count = count;
        item.data = v;
        writeThrough(t, item);
        return 1;
    }

    // Ranges stop at the end of the register space; nothing beyond it is
    // queued.
    int result = 0;
    if (regType <= 3) {
        const int64_t n = unitsInSpace(start, count, kBitSpace);
        for (int64_t i = 0; i < n; ++i) {
            item.startAddress = int(start + i);  // a bit number
            item.count = 1;
            item.data = QByteArray(1, i < v.size() ? v[int(i)] : char(0));
            result = addListWriteVar(t, item, 0);
            if (t.commFailed.load()) writeThrough(t, item);
        }
        return result;
    }
    const int64_t n = unitsInSpace(start, count, kWordSpace);
    forEachPiece(start, n, comInfoWord(t, tarvik::ComInfoWord::maxBlockWords), [&](int64_t pieceStart, int64_t pieceWords) {
        item.startAddress = int(pieceStart);
        item.count = int(pieceWords);
        // Missing values go out as zeros.
        const int64_t from = 2 * (pieceStart - start);
        item.data = QByteArray(int(2 * pieceWords), '\0');
        const int64_t have = std::max<int64_t>(0, std::min<int64_t>(2 * pieceWords, v.size() - from));
        if (have > 0) std::memcpy(item.data.data(), v.constData() + from, size_t(have));
        result = addListWriteVar(t, item, 0);
        if (t.commFailed.load()) writeThrough(t, item);
    });
    return result;
}

}  // namespace tarvik
