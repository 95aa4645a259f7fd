// SPDX-License-Identifier: Apache-2.0
// Internal operations of the driver core. Every operation works on the
// Tarvik object it is given; the exported functions pass the library's one
// static instance.
#ifndef TARVIK_DRIVER_DRIVER_H
#define TARVIK_DRIVER_DRIVER_H

#include <tarvik/tarvik.h>

namespace tarvik {

// ComInfo words are read and written from several host threads (the
// configuration by list and value calls, counters by the communication
// loop), so each access is one relaxed atomic load or store of that word.
// Without a record every word reads 0 and writes go nowhere.
inline int32_t comInfoWord(const Tarvik &t, int word) {
    return t.comInfo ? __atomic_load_n(&t.comInfo->word[word], __ATOMIC_RELAXED) : 0;
}
inline void setComInfoWord(Tarvik &t, int word, int32_t value) {
    if (t.comInfo) __atomic_store_n(&t.comInfo->word[word], value, __ATOMIC_RELAXED);
}

void setComInfo(Tarvik &t, ComInfo *info);
void registerCallbacks(Tarvik &t, ItemCallback item, FailCallback fail);
void flashLocalRegister(Tarvik &t, int a, int b, int c);

// The communication loop.
RequestPacket *comCommunication(Tarvik &t);
ResultRecord *dataCom(Tarvik &t, const QByteArray *reply, int length);

// Reply classification, exposed for tests.
int kindOffset(int requestKind);
int statusFor(int outcome, int requestKind);

// The result record's copy of an item: every field but data.
void takeIntoCurrentItem(Tarvik &t, const VarItem &item);

}  // namespace tarvik

#endif
