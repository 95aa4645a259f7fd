// SPDX-License-Identifier: Apache-2.0
// The host's value access: GetRegisterData and SetRegisterData, over the
// store and, for writes the controller is to get, the write list.
#include "driver/driver.h"
#include "image/image.h"
#include "image/store.h"
#include "vars/address.h"
#include "vars/lists.h"

#include "core/cominfo.h"
#include "core/lock.h"

#include <algorithm>
#include <cstring>

namespace tarvik {

// The caller's array is written in place: bytes past those the values need
// keep theirs, and nothing else is copied.
int getRegisterData(DriverState &t, int regType, const QString *addressText, int station, QByteArray *out, int count) {
    if (!t.comInfo || !addressText || !out) return 0;
    const int start = parseAddress(unsigned(regType), *addressText);
    if (start < 0) return 0;
    const bool bits = isBitView(regType);
    if (areaOf(regType) < 0) return 1;
    Lock lock(t.imageMutex);
    const bool multi = comInfoWord(t, ComInfoWord::multiStation) != 0;
    withStore(t, multi, station, areaOf(regType), [&](auto &store) {
        if (bits) {
            packBits(store, *out, start, count);
        } else {
            packWords(store, *out, start, count);
        }
    });
    return 1;
}

namespace {

// writeMode other than 2: the values change the local copy and nothing is
// queued. Only units inside the register space that the values cover
// change; when there are none the result is 0, as it is for a queued write
// that queues nothing.
int writeLocally(DriverState &t, VarItem &item, int start, int count, const QByteArray &v) {
    const bool bits = isBitView(item.regType);
    const int64_t inSpace = unitsInSpace(start, count, bits ? kBitSpace : kWordSpace);
    if (std::min<int64_t>(inSpace, bits ? v.size() : v.size() / 2) == 0) return 0;
    item.startAddress = start;
    item.count = count;
    item.data = v;
    writeThrough(t, item);
    return 1;
}

}  // namespace

int setRegisterData(DriverState &t, const QString *label, int regType, const QString *addressText, int station,
                    const QByteArray *values, int count, int requestKind, int requestId) {
    if (!t.comInfo || !addressText) return 0;
    const int start = parseAddress(unsigned(regType), *addressText);
    if (start < 0) return 0;
    // Nothing to change: the result says so in every write mode.
    if (areaOf(regType) < 0 || count <= 0) return 0;
    const bool multi = comInfoWord(t, ComInfoWord::multiStation) != 0;
    if (multi && !stationFitsByte(station)) return 0;

    VarItem item;
    item.requestKind = requestKind;
    item.requestId = requestId;
    item.isWrite = 1;
    item.formatStamp = comInfoWord(t, ComInfoWord::frameFormat);
    item.configStamp = comInfoWord(t, ComInfoWord::configTag);
    if (label) item.label = *label;
    item.addressText = *addressText;
    item.regType = regType;
    item.station = multi ? station : comInfoWord(t, ComInfoWord::defaultStation);
    const QByteArray v = values ? *values : QByteArray();

    if (comInfoWord(t, ComInfoWord::writeMode) != 2) return writeLocally(t, item, start, count, v);

    // Ranges stop at the end of the register space; nothing beyond it is
    // queued.
    int result = 0;
    if (isBitView(regType)) {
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
    forEachPiece(start, n, comInfoWord(t, ComInfoWord::maxBlockWords), [&](int64_t pieceStart, int64_t pieceWords) {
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
