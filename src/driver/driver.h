// SPDX-License-Identifier: Apache-2.0
// Internal operations of the driver core. Every operation works on the
// Tarvik object it is given; the exported functions pass the library's one
// static instance.
#ifndef TARVIK_DRIVER_DRIVER_H
#define TARVIK_DRIVER_DRIVER_H

#include "core/cominfo.h"

#include <tarvik/tarvik.h>

namespace tarvik {

void setComInfo(Tarvik &t, ComInfo *info);
void registerCallbacks(Tarvik &t, ItemCallback item, FailCallback fail);
void flashLocalRegister(Tarvik &t, int a, int b, int c);

// The communication loop.
RequestPacket *comCommunication(Tarvik &t);
ResultRecord *dataCom(Tarvik &t, const QByteArray *reply, int length);

// Value access for the host.
int getRegisterData(Tarvik &t, int regType, const QString *addressText, int station, QByteArray *out, int count);
int setRegisterData(Tarvik &t, const QString *label, int regType, const QString *addressText, int station,
                    const QByteArray *values, int count, int requestKind, int requestId);

// A failure code's offset by the item's requestKind.
int kindOffset(int requestKind);

}  // namespace tarvik

#endif
