// SPDX-License-Identifier: Apache-2.0
// The local copy of the controller registers: the four-area image of
// single-station mode and the per-word block cache of multi-station mode.
#ifndef TARVIK_IMAGE_IMAGE_H
#define TARVIK_IMAGE_IMAGE_H

#include <tarvik/tarvik.h>

namespace tarvik {

// Position of the entry for (station, area, wordAddress) in blockCache,
// appended with four zero bytes when new. imageMutex held by the caller.
int findOrAddCacheEntry(Tarvik &t, int station, int area, int wordAddress);

// Stores the register data of a reply for the head packet of the queue.
// imageMutex held by the caller.
void storeReplyData(Tarvik &t, const QByteArray &reply);
// The image half: words of the reply into one area.
void copyReplyWords(const RequestPacket &packet, const QByteArray &reply, uint16_t *area);

// Applies a write item's data to the current store; takes imageMutex.
void writeThrough(Tarvik &t, const VarItem &item);
void writeBitsToArea(int start, uint16_t *area, const QByteArray &data, int count);
void writeWordsToArea(int start, uint16_t *area, const QByteArray &data, int count);

// Value access for the host.
int getRegisterData(Tarvik &t, int regType, const QString *addressText, int station, QByteArray *out, int count);
void packBits(QByteArray &out, const uint16_t *area, int start, int count);
void packWords(QByteArray &out, const uint16_t *area, int start, int count);
int setRegisterData(Tarvik &t, const QString *label, int regType, const QString *addressText, int station,
                    const QByteArray *values, int count, int requestKind, int requestId);

}  // namespace tarvik

#endif
