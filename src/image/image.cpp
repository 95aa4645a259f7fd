// SPDX-License-Identifier: Apache-2.0
#include "image/image.h"

#include "image/store.h"

#include "core/cominfo.h"
#include "core/lock.h"

namespace tarvik {

namespace {

inline bool multiStation(const DriverState &t) { return comInfoWord(t, tarvik::ComInfoWord::multiStation) != 0; }

}  // namespace

void storeReplyData(DriverState &t, const QByteArray &reply) {
    if (t.packetQueue.isEmpty()) return;
    const RequestPacket &packet = t.packetQueue.first();
    const int type = packet.item.regType;
    if (areaOf(type) < 0) return;
    const int64_t s = packet.item.startAddress;
    const int64_t off = packet.dataOffset;
    // Words outside the register space have no place. Of the rest, words
    // [first, end) have both bytes in the reply: the image keeps the others
    // as they were, the cache empties them. Both views store the reply's
    // order, low byte first.
    const int64_t from = std::max<int64_t>(0, -s);
    const int64_t to = std::min<int64_t>(packet.dataBytes / 2, kWordSpace - s);
    const int64_t first = std::max<int64_t>(from, off < 0 ? (-off + 1) / 2 : 0);
    const int64_t end = std::min<int64_t>(to, (reply.size() - off) / 2);
    const auto *r = reinterpret_cast<const unsigned char *>(reply.constData());
    withStore(t, multiStation(t), packet.item.station, areaOf(type),
              [&](auto &store) { storeReplyWords(store, s, from, to, first, end, r, off); });
}

void writeThrough(DriverState &t, const VarItem &item) {
    Lock lock(t.imageMutex);
    const int type = item.regType;
    if (areaOf(type) < 0) return;
    withStore(t, multiStation(t), item.station, areaOf(type), [&](auto &store) {
        if (isBitView(type)) {
            writeBits(store, item.startAddress, item.count, item.data);
        } else {
            writeWords(store, item.startAddress, item.count, item.data);
        }
    });
}

}  // namespace tarvik
